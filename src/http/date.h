#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// HTTP dates: the Date header of every answer, Last-Modified and the conditional requests.
namespace vardelle::http {

using SysTime = std::chrono::system_clock::time_point;

// Writes `t` in the HTTP date form "Sun, 06 Nov 1994 08:49:37 GMT" (whole seconds).
std::string FormatHttpDate(SysTime t);
// Reads any of the three HTTP date forms (IMF-fixdate, RFC 850, asctime); nullopt if malformed.
std::optional<std::int64_t> ParseHttpDate(std::string_view text);

// The current time in the form of FormatHttpDate, for the Date header. Formatted once per
// second and thread, as every answer carries it; the view is valid until the thread's next call.
std::string_view HttpDateNow();

}  // namespace vardelle::http
