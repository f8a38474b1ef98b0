#pragma once

#include <string>
#include <string_view>

// URL and file paths as the responders see them: which names are safe to look up, and how a
// path is written back into a header.
namespace vardelle::http {

// Whether `path` is clean: relative, "/"-separated segments, none of them empty, "." or "..",
// so no leading or trailing "/". The empty path is not clean.
bool IsCleanPath(std::string_view path);

// Whether `name` is one bare path segment: non-empty, neither "." nor "..", without "/", "\"
// or NUL.
bool IsBareName(std::string_view name);

// A decoded path percent-encoded for a Location header (unreserved characters, sub-delims,
// ':', '@' and '/' stay as they are).
std::string EscapePath(std::string_view path);

}  // namespace vardelle::http
