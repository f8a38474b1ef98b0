/*
 * Turns status codes, header fields and error codes into the text or decisions the server needs
 * outside the routing. The functions keep no state between calls.
 */
#include "http/wire.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

namespace vardelle::http::detail {
namespace {

// The cast matters: isalnum is undefined for negative values, which a plain char can hold.
bool IsTokenChar(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || kSpecials.find(c) != std::string_view::npos;
}

}  // namespace

std::string SysText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

void WriteHead(unsigned status, const Fields& fields, std::string& out) {
  out.clear();
  out.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
  const std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
  // A status without a known phrase gets a generic one, so 299 is sent as "299 status code 299".
  if (bhttp::int_to_status(status) == bhttp::status::unknown) {
    out.append("status code ").append(std::to_string(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");
  for (const auto& f : fields) {
    const std::string_view name = f.name_string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) continue;
    out.append(name).append(": ");
    const std::string_view value = f.value();
    if (value.find_first_of("\r\n") == std::string_view::npos) {
      out.append(value);
    } else {
      for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    }
    out.append("\r\n");
  }
  out.append("\r\n");
}

std::string RefusalText(unsigned status) {
  // The same text completes the status line and forms the body: 400 gives "400 Bad Request" and a
  // Content-Length of 15.
  const std::string body =
      std::to_string(status) + " " + std::string(bhttp::obsolete_reason(bhttp::int_to_status(status)));
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

net::ip::address Unmapped(const net::ip::address& a) {
  // is_v6 must come first, as to_v6 throws for an IPv4 address.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a;
}

void ReportUnhandled(const std::string& client, std::string_view what) {
  std::string text = "http: unhandled exception serving ";
  text.append(client).append(": ").append(what).append("\n");
  // A failed write is ignored, for there is nowhere left to report it.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

ReadFailure Classify(const error_code& ec) {
  // Tested first, because both belong to the parser's category and would otherwise count as a bad
  // request below.
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return ReadFailure::kHeadTooLarge;
  }
  // bad_method serves only to get at the parser's category. The two exceptions mean that the peer
  // closed, which gets no answer.
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return ReadFailure::kBadRequest;
  }
  return ReadFailure::kClose;
}

}  // namespace vardelle::http::detail
