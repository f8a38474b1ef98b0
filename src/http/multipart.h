#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

// A multipart/form-data parser that takes the body in pieces of any size (MultipartParser), and
// a zero-copy wrapper over it for a body held in memory (ParseMultipart).
//
// Accepted form: the media type "multipart/form-data" in any letter case with a `boundary`
// parameter of 1 to 70 characters (token or quoted string); a preamble before the first
// delimiter and an epilogue after the close delimiter are ignored; a delimiter line may carry
// spaces or tabs after the boundary. Lines may end in CRLF or in a bare LF, as many clients
// send; a bare LF before a delimiter is taken as its line break. Header folding (a header line
// starting with a space or tab) is refused, as are a repeated Content-Disposition or
// Content-Type header and a repeated parameter. Parameter values are tokens or quoted strings
// (a backslash takes the next character literally); `filename*` is not interpreted. A line
// starting with "--boundary" followed by any character other than "-", space, tab, CR or LF is
// content, not a delimiter.
namespace vardelle::http {

// The form needs bytes beyond the available body, and more bytes did follow it.
inline constexpr ErrorKind kErrBodyTooLarge{"body exceeds 5MB", ErrorCategory::kTooLarge};

// The invalid-form family: every kind reads "invalid multipart form"; IsInvalidMultipart()
// recognises any of them.
// The Content-Type is not multipart/form-data, or is not a parsable media type.
inline constexpr ErrorKind kErrNotMultipartForm{"invalid multipart form", ErrorCategory::kInvalidInput};
// No `boundary` parameter, or one that is empty or longer than 70 characters.
inline constexpr ErrorKind kErrNoBoundary{"invalid multipart form", ErrorCategory::kInvalidInput};
// The body ends (with nothing more following) before the close delimiter.
inline constexpr ErrorKind kErrNoCloseDelimiter{"invalid multipart form", ErrorCategory::kInvalidInput};
// A delimiter line with trailing junk, or a part header that does not parse.
inline constexpr ErrorKind kErrMalformedPart{"invalid multipart form", ErrorCategory::kInvalidInput};
// A part's header section, or all header sections together, exceed their limit.
inline constexpr ErrorKind kErrPartHeadersTooLarge{"invalid multipart form", ErrorCategory::kInvalidInput};
// More parts than the limit allows.
inline constexpr ErrorKind kErrTooManyParts{"invalid multipart form", ErrorCategory::kInvalidInput};

// True for every kind of the invalid-form family (answered 400 "invalid multipart form").
bool IsInvalidMultipart(const Error& err);

struct MultipartLimits {
  // Parts counted, named or not.
  std::size_t max_parts = 1000;
  // Bytes of one part's header section, its closing blank line included.
  std::size_t max_part_header_bytes = 16 * 1024;
  // Bytes of all header sections of the form together.
  std::size_t max_header_bytes = 1024 * 1024;
};

// A part that carried a non-empty `filename` in its Content-Disposition.
struct FilePart {
  std::string name;
  std::string filename;      // as sent, quoted-string escapes undone
  std::string content_type;  // the part's Content-Type value, trimmed; empty when absent
  std::string_view content;  // points into the parsed body
};

// A parsed form. The string views point into the body given to ParseMultipart, which must
// outlive the form.
struct MultipartForm {
  // Text fields by name, the values in order of appearance.
  std::map<std::string, std::vector<std::string_view>, std::less<>> fields;
  // File parts in order of appearance.
  std::vector<FilePart> files;

  // The first value of the text field `name`, or empty when there is none.
  std::string_view Value(std::string_view name) const;
  // The first file part named `name`, or nullptr.
  const FilePart* File(std::string_view name) const;
};

// What the header section of a kept part says: a part whose disposition type is form-data and
// whose `name` is not empty. Other parts are skipped and never reported.
struct PartHead {
  std::string name;
  std::string filename;      // as sent, quoted-string escapes undone; empty: a text field
  std::string content_type;  // the part's Content-Type value, trimmed; empty when absent

  bool is_file() const { return !filename.empty(); }
};

// Takes the kept parts of a form, in order, as MultipartParser finds them. An error returned by
// any call stops the parser, whose Write and Finish then return that error.
class MultipartReceiver {
 public:
  virtual ~MultipartReceiver() = default;
  // A part begins; its content starts at byte `offset` of the body.
  virtual Status OnPartBegin(const PartHead& head, std::size_t offset) = 0;
  // The next bytes of the current part's content, in order; valid only during the call. A
  // part's content may come in any number of calls, none of them empty.
  virtual Status OnPartData(std::string_view bytes) = 0;
  // The current part's content ended; `offset` is one past its last byte in the body.
  virtual Status OnPartEnd(std::size_t offset) = 0;
};

// Parses a body fed in pieces, split anywhere, with the same outcome as the whole body would
// have. Holds back only what it cannot decide yet: a possible delimiter (at most the boundary's
// length plus 5 bytes) or the current header line (at most the header limits), never content.
class MultipartParser {
 public:
  // `content_type` is the request's Content-Type value; when it announces no usable boundary,
  // every Write and Finish fails with that error. `receiver` must outlive the parser.
  MultipartParser(std::string_view content_type, MultipartReceiver& receiver, const MultipartLimits& limits = {});
  ~MultipartParser();
  MultipartParser(const MultipartParser&) = delete;
  MultipartParser& operator=(const MultipartParser&) = delete;

  // The next bytes of the body. Fails with the first error of the form, which every later call
  // returns again. Bytes after the close delimiter (the epilogue) are ignored.
  Status Write(std::string_view bytes);
  // The body has ended. Succeeds when the close delimiter was seen; otherwise the form is cut
  // short: kErrBodyTooLarge when `more_followed` (bytes followed that were not fed), else
  // kErrNoCloseDelimiter. May be called more than once.
  Status Finish(bool more_followed);
  // True once the close delimiter has been seen: the form is complete whatever follows.
  bool complete() const;
  // Bytes of the body fed but not yet passed on or decided: a possible delimiter's, or those of
  // the header line being read.
  std::size_t held_bytes() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses `body` as the form announced by `content_type` (the request's Content-Type value).
// `body_exceeded` tells that more bytes followed `body` unread: a form whose close delimiter
// lies within `body` is complete and succeeds regardless; one that needs more bytes fails with
// kErrBodyTooLarge when `body_exceeded` is set, with kErrNoCloseDelimiter otherwise. Other
// failures are kinds of the invalid-form family. Parts without a name, or whose disposition
// type is not form-data, are skipped. Runs in time linear in the body size. Feeds `body` to a
// MultipartParser in one piece.
Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body,
                                     bool body_exceeded, const MultipartLimits& limits = {});

}  // namespace vardelle::http
