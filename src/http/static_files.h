#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/embedded_files.h"
#include "common/result.h"
#include "http/context.h"
#include "http/date.h"
#include "http/paths.h"

// A static file responder: content type by extension, validators and conditional requests,
// byte ranges (single and multipart), HEAD, over bytes in memory, a built-in tree, or a file.
namespace vardelle::http {

// ServeFile was given something other than one bare file name.
inline constexpr ErrorKind kErrNotBareName{"not a bare file name"};

// The bytes of a file to serve: a view of storage that outlives the request (built-in files,
// sent without a copy), or an owned string.
class Content {
 public:
  static Content View(std::string_view bytes) { return Content(bytes); }
  static Content Owned(std::string bytes) { return Content(std::move(bytes)); }

  std::string_view bytes() const {
    if (const auto* v = std::get_if<std::string_view>(&data_)) return *v;
    return std::get<std::string>(data_);
  }
  bool is_view() const { return std::holds_alternative<std::string_view>(data_); }
  // The owned string (empty for a view), moved out.
  std::string TakeOwned() { return is_view() ? std::string() : std::move(std::get<std::string>(data_)); }

 private:
  explicit Content(std::string_view v) : data_(v) {}
  explicit Content(std::string s) : data_(std::move(s)) {}
  std::variant<std::string_view, std::string> data_;
};

// The media type for a file name by its extension (letter case ignored);
// "application/octet-stream" when unknown.
std::string_view ContentTypeFor(std::string_view name);

// Answers the request with `content` under the file name `name` (content type from its
// extension unless the caller set Content-Type). `modified`, when given, is sent as
// Last-Modified and drives If-Modified-Since / If-Unmodified-Since / If-Range at one-second
// resolution; an ETag header set by the caller drives If-Match / If-None-Match / If-Range.
// GET Range requests get 206 (multipart/byteranges for several ranges) or 416; HEAD gets the
// head only; 304 and 412 carry no body.
void ServeContent(Context& ctx, std::string_view name, Content content,
                  std::optional<SysTime> modified);

// Serves the built-in tree at the URL path `path` ("/" is the root; "." and ".." segments are
// resolved lexically, never above the root): ".../index.html" is redirected (301) to "./", a
// directory without trailing slash to the same with a slash, a file with one to the name
// without it; a directory with the slash gets its index.html. A missing name, or a directory
// without index.html (no listing ever), answers 404 "404 page not found". No Last-Modified.
void ServeEmbedded(Context& ctx, const common::EmbeddedTree& tree, std::string_view path);

// Serves the regular file `dir`/`name` read whole, with its modification time. A missing file,
// a symbolic link (never followed, wherever it points) or anything but a regular file answers
// 404 "404 page not found", an unreadable one 403 "403 Forbidden". Returns kErrNotBareName and writes nothing when `name` is not IsBareName.
Status ServeFile(Context& ctx, const std::string& dir, std::string_view name);

}  // namespace vardelle::http
