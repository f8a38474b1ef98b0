#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "http/context.h"
#include "http/transport.h"

// What the server itself reads and writes on the wire, apart from the router: the request
// target, the answer's head, refusals, read failures.
namespace vardelle::http::detail {

// The error text of a system call, worded like common servers do ("address already in use").
std::string SysText(const error_code& ec);

// Serialises a response head into `out`. Fields with names that are not tokens are dropped and
// line breaks inside values become spaces, so a handler cannot split the answer.
void WriteHead(unsigned status, const Fields& fields, std::string& out);

// A complete answer for requests refused before the router saw them.
std::string RefusalText(unsigned status);

// IPv4 clients of a dual-stack socket arrive as ::ffff:a.b.c.d.
net::ip::address Unmapped(const net::ip::address& a);

// A short report of a failure that escaped the router, written in one piece.
void ReportUnhandled(const std::string& client, std::string_view what);

enum class ReadFailure { kClose, kBadRequest, kHeadTooLarge };

// How a failed read ends the connection: quietly for the peer's end or a time-out, with an
// answer for what the parser refused.
ReadFailure Classify(const error_code& ec);

}  // namespace vardelle::http::detail
