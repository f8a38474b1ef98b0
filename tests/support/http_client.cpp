/*
 * Gives tests blocking HTTP calls on top of asynchronous Asio operations, which are used because
 * they can be given a time limit. Each client or raw connection owns an io_context and runs it on
 * the calling thread until the operation at hand has completed. HttpClient builds well-formed
 * requests and keeps one connection between them, while RawConnection moves plain bytes and
 * collects what arrives in one growing string. ParseResponses can then split such a string into
 * answers.
 */
#include "support/http_client.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

namespace vardelle::testing {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

// 1 MiB, applied to answers read live and to those parsed from bytes.
constexpr std::uint32_t kHeaderLimit = 1 << 20;

ssl::context ClientTlsContext() {
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_verify_mode(ssl::verify_none);
  return ctx;
}

// Runs the io_context until the operation started by `start` has completed; returns its error.
template <typename Start>
error_code Run(net::io_context& ioc, Start start) {
  // The handler passed to `start` holds a reference to this local, which is valid because run
  // returns only after the handler has been called. Further results, such as byte counts, are
  // dropped.
  error_code result;
  start([&result](error_code ec, auto&&...) { result = ec; });
  // An io_context that has run out of work stays stopped, so without restart the second
  // operation's run would return at once.
  ioc.restart();
  ioc.run();
  return result;
}

HttpResponse Convert(bhttp::response<bhttp::string_body>&& res) {
  HttpResponse out;
  out.status = res.result_int();
  out.body = std::move(res.body());
  // The response derives from its header fields, so the cast moves just that part; status and body
  // were taken before.
  out.headers = std::move(static_cast<bhttp::fields&>(res));
  return out;
}

[[noreturn]] void Fail(std::string_view what, const error_code& ec) {
  throw std::runtime_error("http client: " + std::string(what) + ": " + ec.message());
}

// Whether a read error means the peer ended the connection, as opposed to our own time limit.
bool IsClosedByPeer(const error_code& ec) {
  // operation_aborted is what a read reports after RunFor has cancelled it. Any other error, such
  // as end of stream or a reset, counts as the peer's doing.
  return ec && ec != net::error::operation_aborted;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

bool HttpResponse::HasHeader(std::string_view name) const { return headers.find(name) != headers.end(); }

// ---------------------------------------------------------------------------------------------
// HttpClient

struct HttpClient::Impl {
  std::string host;
  std::uint16_t port;
  HttpClientOptions options;
  // Declared ahead of the streams, as is tls_ctx, so that both outlive them on destruction.
  net::io_context ioc;
  ssl::context tls_ctx = ClientTlsContext();
  // At most one of plain and secure is set; with neither, there is no connection.
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  // Holds bytes read past the end of one answer for the next read on the same connection.
  beast::flat_buffer buffer;
  // Counts finished connects, handshake included; Disconnect leaves it alone.
  int opened = 0;

  bool connected() const { return plain.has_value() || secure.has_value(); }

  // Requires an open connection, since *plain is undefined when both are empty.
  beast::tcp_stream& lowest() { return secure ? beast::get_lowest_layer(*secure) : *plain; }

  void Disconnect() {
    if (secure) {
      beast::get_lowest_layer(*secure).close();
      secure.reset();
    }
    if (plain) {
      plain->close();
      plain.reset();
    }
    // Leftover bytes would otherwise be parsed as the start of the first answer on the next
    // connection.
    buffer.clear();
  }

  // The timeout applies to connecting and then anew to the handshake, so with TLS the two can take
  // twice options.timeout. The name lookup before them blocks without that limit.
  void Connect() {
    tcp::resolver resolver(ioc);
    error_code ec;
    auto endpoints = resolver.resolve(host, std::to_string(port), ec);
    if (ec) Fail("resolve " + host, ec);
    beast::tcp_stream stream(ioc);
    stream.expires_after(options.timeout);
    ec = Run(ioc, [&](auto handler) { stream.async_connect(endpoints, std::move(handler)); });
    if (ec) Fail("connect " + host + ":" + std::to_string(port), ec);
    if (options.tls) {
      secure.emplace(std::move(stream), tls_ctx);
      beast::get_lowest_layer(*secure).expires_after(options.timeout);
      ec = Run(ioc, [&](auto handler) {
        secure->async_handshake(ssl::stream_base::client, std::move(handler));
      });
      if (ec) {
        // The stream is already in `secure` by now; leaving it there would make connected() report
        // a connection that never finished its handshake.
        Disconnect();
        Fail("tls handshake", ec);
      }
    } else {
      plain.emplace(std::move(stream));
    }
    ++opened;
  }

  template <class Stream>
  error_code Exchange(Stream& stream, bhttp::request<bhttp::string_body>& req,
                      bhttp::response_parser<bhttp::string_body>& parser, bool* got_bytes) {
    // One deadline for write and read together: with 10 s, a write that takes 4 s leaves 6 s for
    // the answer.
    lowest().expires_after(options.timeout);
    error_code ec = Run(ioc, [&](auto handler) { bhttp::async_write(stream, req, std::move(handler)); });
    // Leaves *got_bytes as the caller set it, false, so a failed write can qualify for Request's
    // retry.
    if (ec) return ec;
    ec = Run(ioc, [&](auto handler) { bhttp::async_read(stream, buffer, parser, std::move(handler)); });
    *got_bytes = parser.got_some();
    return ec;
  }
};

HttpClient::HttpClient(std::string host, std::uint16_t port, HttpClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = std::move(host);
  impl_->port = port;
  impl_->options = options;
}

HttpClient::~HttpClient() = default;

// Builds the request once and sends it at most twice. The second attempt needs a reused connection
// that failed before any byte of the answer had come.
HttpResponse HttpClient::Request(std::string_view method, std::string_view target, std::string_view body,
                                 const HttpHeaders& headers) {
  bhttp::request<bhttp::string_body> req;
  const bhttp::verb verb = bhttp::string_to_verb(method);
  if (verb == bhttp::verb::unknown) {
    // Beast rejects verb::unknown, so a method it does not know is passed on as text; tests can
    // send invented ones.
    req.method_string(method);
  } else {
    req.method(verb);
  }
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, impl_->host + ":" + std::to_string(impl_->port));
  req.body() = std::string(body);
  if (!body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put || verb == bhttp::verb::patch) {
    req.content_length(body.size());
  }
  // set replaces earlier fields of that name, so a name listed twice in `headers` goes out with
  // its last value only.
  for (const auto& [name, value] : headers) req.set(name, value);

  for (int attempt = 0;; ++attempt) {
    const bool reused = impl_->connected();
    if (!reused) impl_->Connect();
    // A parser serves a single message, so each attempt gets a new one.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(kHeaderLimit);
    // An answer to HEAD may state a Content-Length with no body behind it; without skip the read
    // would wait for those bytes.
    if (verb == bhttp::verb::head) parser.skip(true);
    bool got_bytes = false;
    const error_code ec = impl_->secure ? impl_->Exchange(*impl_->secure, req, parser, &got_bytes)
                                        : impl_->Exchange(*impl_->plain, req, parser, &got_bytes);
    if (!ec) {
      bhttp::response<bhttp::string_body> res = parser.release();
      // False for "Connection: close" and for a body that ends with the connection; either way the
      // next request needs a new one.
      if (!res.keep_alive()) impl_->Disconnect();
      return Convert(std::move(res));
    }
    // Done before deciding on a retry: the loop then finds no connection and opens one, and a
    // throw leaves none half read.
    impl_->Disconnect();
    // A kept connection that the server had closed meanwhile: once more on a new one.
    if (!reused || got_bytes || attempt > 0) Fail(std::string(method) + " " + std::string(target), ec);
  }
}

RawResult HttpClient::Raw(std::string_view bytes, std::chrono::milliseconds wait) const {
  RawConnection conn(impl_->host, impl_->port, impl_->options);
  // The result is ignored because a server may answer and close before it has taken all the bytes;
  // that answer is still worth reading.
  conn.Send(bytes);
  conn.ReadAll(wait);
  return RawResult{conn.received(), conn.closed()};
}

int HttpClient::connections_opened() const { return impl_->opened; }

bool HttpClient::connected() const { return impl_->connected(); }

void HttpClient::Close() { impl_->Disconnect(); }

// ---------------------------------------------------------------------------------------------
// RawConnection

struct RawConnection::Impl {
  net::io_context ioc;
  ssl::context tls_ctx = ClientTlsContext();
  std::optional<tcp::socket> plain;
  std::optional<ssl::stream<tcp::socket>> secure;
  std::string received;
  bool closed = false;

  tcp::socket& socket() { return secure ? secure->next_layer() : *plain; }

  // Runs one operation, cancelling it when `wait` passes (the connection stays usable).
  template <typename Start>
  error_code RunFor(std::chrono::milliseconds wait, Start start) {
    // Timer and operation share the io_context, and run returns once both handlers have run, so
    // the references to locals stay valid.
    net::steady_timer timer(ioc);
    timer.expires_after(wait);
    bool done = false;
    error_code result;
    timer.async_wait([&](error_code ec) {
      // The timer can expire just as the operation completes, and its handler then still runs
      // without an error; `done` keeps it from cancelling.
      if (!ec && !done) {
        error_code ignored;
        socket().cancel(ignored);
      }
    });
    start([&](error_code ec, auto&&...) {
      done = true;
      result = ec;
      // Otherwise run would last until the full wait had passed, even for an operation that
      // finished at once.
      timer.cancel();
    });
    ioc.restart();
    ioc.run();
    return result;
  }

  // Reads once; false when nothing more will come (closed, or the time ran out).
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    const auto now = std::chrono::steady_clock::now();
    if (closed || now >= deadline) return false;
    char chunk[4096];
    std::size_t got = 0;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const error_code ec = RunFor(wait, [&](auto handler) {
      // RunFor's handler drops the byte count, so this wrapper stores it first.
      auto on_read = [&got, handler](error_code e, std::size_t n) mutable {
        got = n;
        handler(e);
      };
      if (secure) {
        secure->async_read_some(net::buffer(chunk), on_read);
      } else {
        plain->async_read_some(net::buffer(chunk), on_read);
      }
    });
    // Appended before the error is looked at, so bytes that came with one are kept; `got` stays 0
    // if none did.
    received.append(chunk, got);
    // A timeout leaves `closed` false, so a later call can go on reading.
    if (IsClosedByPeer(ec)) closed = true;
    return !ec;
  }
};

RawConnection::RawConnection(const std::string& host, std::uint16_t port, HttpClientOptions options)
    : impl_(std::make_unique<Impl>()) {
  tcp::resolver resolver(impl_->ioc);
  error_code ec;
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) Fail("resolve " + host, ec);
  tcp::socket socket(impl_->ioc);
  net::connect(socket, endpoints, ec);
  if (ec) Fail("connect " + host + ":" + std::to_string(port), ec);
  if (options.tls) {
    impl_->secure.emplace(std::move(socket), impl_->tls_ctx);
    // options.timeout limits the handshake only; the lookup and connect above block for as long as
    // the system takes.
    ec = impl_->RunFor(options.timeout, [&](auto handler) {
      impl_->secure->async_handshake(ssl::stream_base::client, handler);
    });
    if (ec) Fail("tls handshake", ec);
  } else {
    impl_->plain.emplace(std::move(socket));
  }
}

RawConnection::~RawConnection() = default;

bool RawConnection::Send(std::string_view bytes) {
  // Has a fixed limit of 10 s; running out of time also gives false.
  const error_code ec = impl_->RunFor(std::chrono::seconds(10), [&](auto handler) {
    if (impl_->secure) {
      net::async_write(*impl_->secure, net::buffer(bytes.data(), bytes.size()), handler);
    } else {
      net::async_write(*impl_->plain, net::buffer(bytes.data(), bytes.size()), handler);
    }
  });
  return !ec;
}

void RawConnection::ShutdownSend() {
  error_code ignored;
  // Acts on the TCP socket even under TLS, with no TLS closing message first. Receiving still
  // works.
  impl_->socket().shutdown(tcp::socket::shutdown_send, ignored);
}

const std::string& RawConnection::ReadUntil(std::string_view text, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // Searches everything received, so text split over two reads is found, and text that arrived
  // earlier returns without reading.
  while (impl_->received.find(text) == std::string::npos && impl_->ReadSome(deadline)) {
  }
  return impl_->received;
}

const std::string& RawConnection::ReadAll(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (impl_->ReadSome(deadline)) {
  }
  return impl_->received;
}

const std::string& RawConnection::received() const { return impl_->received; }

bool RawConnection::closed() const { return impl_->closed; }

// ---------------------------------------------------------------------------------------------

std::vector<HttpResponse> ParseResponses(std::string_view bytes, bool head_request) {
  std::vector<HttpResponse> out;
  while (!bytes.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    // Without eager, put would stop after the header and leave the body for another call.
    parser.eager(true);
    parser.body_limit(boost::none);
    parser.header_limit(kHeaderLimit);
    if (head_request) parser.skip(true);
    error_code ec;
    std::size_t used = 0;
    while (!parser.is_done()) {
      const std::size_t n = parser.put(net::buffer(bytes.data() + used, bytes.size() - used), ec);
      used += n;
      if (ec == bhttp::error::need_more && used == bytes.size()) {
        // Only an answer delimited by the end of the connection may end here.
        if (!parser.got_some()) return out;
        // put_eof reports an error when a Content-Length or chunked body is still short, so such
        // an answer is left out.
        parser.put_eof(ec);
        if (ec || !parser.is_done()) return out;
        break;
      }
      if (ec && ec != bhttp::error::need_more) return out;
      // No progress on an unfinished answer would repeat forever.
      if (n == 0 && !parser.is_done()) return out;
    }
    out.push_back(Convert(parser.release()));
    // The next answer starts right after the bytes this one used.
    bytes.remove_prefix(used);
  }
  return out;
}

std::string Chunked(const std::string& body, std::size_t piece) {
  std::string out;
  char size[32];
  // `piece` must be at least 1, or `at` would never advance. Ten bytes in pieces of 4 give chunks
  // of 4, 4 and 2; an empty body gives just the last chunk.
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    // Chunk sizes are hexadecimal: 26 bytes are announced as 1a.
    std::snprintf(size, sizeof size, "%zx\r\n", n);
    out += size;
    out += body.substr(at, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

}  // namespace vardelle::testing
