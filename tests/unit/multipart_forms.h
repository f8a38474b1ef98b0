#pragma once

// Forms of the boundary "XyZ" and readable results, for the multipart parser's tests.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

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

// What a MultipartParser reported, as text, for comparing runs over the same body: each kept
// part's head, offsets and the bytes delivered, and whether those bytes are the body's bytes
// between the offsets.
class PartLog : public MultipartReceiver {
 public:
  explicit PartLog(std::string_view body) : body_(body) {}

  Status OnPartBegin(const PartHead& head, std::size_t offset) override {
    text_ += "part " + head.name + " file=" + head.filename + " type=" + head.content_type + " from " +
             std::to_string(offset);
    begin_ = offset;
    data_.clear();
    return Status::Ok();
  }
  Status OnPartData(std::string_view bytes) override {
    EXPECT_FALSE(bytes.empty()) << "empty delivery";
    data_.append(bytes);
    return Status::Ok();
  }
  Status OnPartEnd(std::size_t offset) override {
    const bool matches = offset >= begin_ && body_.substr(begin_, offset - begin_) == data_;
    text_ += " to " + std::to_string(offset) + (matches ? " data=" : " MISMATCHED data=") + data_ + "\n";
    data_.clear();
    return Status::Ok();
  }

  const std::string& text() const { return text_; }
  // The bytes delivered so far of the part not yet ended.
  const std::string& pending() const { return data_; }

 private:
  std::string_view body_;
  std::string text_;
  std::string data_;
  std::size_t begin_ = 0;
};

// Feeds `body` to a parser in the pieces that `cuts` (offsets, ascending) make, then finishes
// it, and returns the parts reported and the outcome. Once a piece fails, every later call must
// fail in the same way.
inline std::string FeedInPieces(std::string_view content_type, std::string_view body,
                                const std::vector<std::size_t>& cuts, bool exceeded,
                                const MultipartLimits& limits = {}) {
  PartLog log(body);
  MultipartParser parser(content_type, log, limits);
  std::optional<Error> failed;
  std::size_t from = 0;
  auto feed = [&](std::size_t to) {
    Status s = parser.Write(body.substr(from, to - from));
    from = to;
    if (failed) {
      EXPECT_FALSE(s.ok());
      if (!s.ok()) {
        EXPECT_EQ(s.error().kind(), failed->kind()) << KindName(s.error());
      }
    } else if (!s.ok()) {
      failed = s.error();
    }
  };
  for (std::size_t cut : cuts) feed(cut);
  feed(body.size());
  const bool complete = parser.complete();
  Status end = parser.Finish(exceeded);
  if (failed) {
    EXPECT_FALSE(end.ok());
  }
  EXPECT_EQ(end.ok(), complete);
  return log.text() + "outcome " + (end.ok() ? "ok" : KindName(end.error()));
}

}  // namespace vardelle::http
