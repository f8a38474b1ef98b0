#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/message.hpp>

#include "http/context.h"

// What the server makes of a parsed request head before it asks the router for a route.
namespace vardelle::http {

struct Target {
  std::string path;       // decoded, "/" when the target had none
  std::string raw_query;  // as sent, without the '?'
};

// Splits a request target (origin-form, absolute-form, or "*" for OPTIONS) into its decoded
// path and raw query; nullopt for anything else or a bad percent-encoding.
std::optional<Target> ParseTarget(std::string_view target, Verb method);

// The outcome of CheckHead: `refusal` is the status to answer with, the connection closing
// after it, or 0 when the head may go on to routing with `target`.
struct CheckedHead {
  unsigned refusal = 0;
  Target target;
};

// Checks a head that the parser accepted, in order: exactly one Host header (none allowed in
// HTTP/1.0), else 400; a target that ParseTarget takes, else 400; no Transfer-Encoding or
// exactly one whose whole value is "chunked" (`chunked` is the parser's view of it), else 501.
CheckedHead CheckHead(const boost::beast::http::request_header<Fields>& head, bool chunked);

}  // namespace vardelle::http
