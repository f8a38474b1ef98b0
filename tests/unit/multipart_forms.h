#pragma once

// Forms of the boundary "XyZ" and readable results, for the multipart parser's tests.

#include <string>
#include <string_view>

#include "http/multipart.h"

namespace vardelle::http {

inline constexpr std::string_view kBoundary = "XyZ";
inline constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// A text part of the boundary "XyZ", CRLF line endings, without the closing delimiter.
inline std::string TextPart(std::string_view name, std::string_view value) {
  return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// The parser's error kind by name, for failure messages.
inline const char* KindName(const Error& err) {
  if (err.Is(kErrBodyTooLarge)) return "BodyTooLarge";
  if (err.Is(kErrNotMultipartForm)) return "NotMultipartForm";
  if (err.Is(kErrNoBoundary)) return "NoBoundary";
  if (err.Is(kErrNoCloseDelimiter)) return "NoCloseDelimiter";
  if (err.Is(kErrMalformedPart)) return "MalformedPart";
  if (err.Is(kErrPartHeadersTooLarge)) return "PartHeadersTooLarge";
  if (err.Is(kErrTooManyParts)) return "TooManyParts";
  return "other";
}

inline const char* KindName(const Result<MultipartForm>& r) { return r.ok() ? "ok" : KindName(r.error()); }

// True when `inner` is a view into `outer`: the parser does not copy.
inline bool Within(std::string_view inner, std::string_view outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

}  // namespace vardelle::http
