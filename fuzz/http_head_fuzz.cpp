// A request head read as the server reads one: Beast's request parser with the server's head
// limit fed through a read buffer of the server's size, then the server's own head checks,
// the request it builds from the head, and the router's lookup of its path.
//
// Input: a byte that seeds the read sizes, then the bytes of the connection.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "check.h"
#include "http/context.h"
#include "http/request_head.h"
#include "http/router.h"
#include "http/server.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = vardelle::http;

// The server reads bodies in pieces of this size; its read buffer holds the larger of that and
// the head limit.
constexpr std::size_t kBodyReadBytes = 16 * 1024;

const http::Router& Routes() {
  static const http::Router* router = [] {
    auto* r = new http::Router();
    const http::HandlerFunc none = [](http::Context&) {};
    const http::Group api = r->NewGroup("/api/v1");
    api.POST("/events", none);
    api.POST("/heartbeat", none);
    api.POST("/feedback", none);
    const http::Group admin = api.SubGroup("/admin");
    admin.POST("/login", none);
    admin.GET("/feedbacks", none);
    admin.GET("/feedbacks/:id", none);
    admin.POST("/feedbacks/:id/reply", none);
    admin.PUT("/admins/:id/role", none);
    r->NoRoute(none);
    return r;
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint32_t seed = data[0];
  std::string_view wire(reinterpret_cast<const char*>(data) + 1, size - 1);

  const http::ServerOptions options;
  bhttp::request_parser<bhttp::empty_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.header_limit, UINT32_MAX)));
  parser.body_limit(boost::none);
  beast::flat_buffer buffer(std::max(options.header_limit, kBodyReadBytes));

  // What read_header does: read some, parse what is there, keep what is left.
  beast::error_code ec;
  while (!parser.is_header_done()) {
    if (wire.empty()) {
      // The peer closed: as read_some does, the parser hears of it only after some bytes.
      if (parser.got_some()) {
        parser.put_eof(ec);
      } else {
        ec = bhttp::error::end_of_stream;
      }
      if (!ec) ec = bhttp::error::partial_message;
      break;
    }
    seed = seed * 1103515245u + 12345u;
    std::size_t n = std::min<std::size_t>(wire.size(), 1 + (seed >> 16) % 512);
    n = std::min(n, buffer.max_size() - buffer.size());
    if (n == 0) {
      ec = bhttp::error::buffer_overflow;
      break;
    }
    auto room = buffer.prepare(n);
    std::memcpy(room.data(), wire.data(), n);
    buffer.commit(n);
    wire.remove_prefix(n);
    const std::size_t used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == bhttp::error::need_more) ec = {};
    if (ec) break;
  }
  if (ec) return 0;

  auto& msg = parser.get();
  http::CheckedHead head = http::CheckHead(msg, parser.chunked());
  if (head.refusal != 0) {
    FUZZ_CHECK(head.refusal == 400 || head.refusal == 501);
    return 0;
  }
  FUZZ_CHECK(msg.version() == 10 || msg.version() == 11);
  FUZZ_CHECK(head.target.path == "*" || head.target.path.starts_with('/'));

  // What the server keeps of the head before the route runs.
  [[maybe_unused]] const bool keep_alive = msg.keep_alive();
  [[maybe_unused]] const bool expect_continue =
      msg.version() == 11 && beast::iequals(msg[bhttp::field::expect], "100-continue");
  http::Request req;
  req.method = msg.method();
  req.method_text = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.path = std::move(head.target.path);
  req.raw_query = std::move(head.target.raw_query);
  req.version = msg.version();
  const http::Match match = Routes().Find(req.method, req.path);
  if (match.kind == http::Match::Kind::kRedirect) {
    FUZZ_CHECK(match.redirect_status == 301 || match.redirect_status == 307);
    FUZZ_CHECK(!match.location.starts_with("//") && !match.location.starts_with("/\\"));
  }
  req.headers = std::move(static_cast<http::Fields&>(msg));
  http::Context ctx(std::move(req));
  [[maybe_unused]] const auto host = ctx.Header("Host");
  return 0;
}
