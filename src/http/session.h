#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>

#include "http/body_limit.h"
#include "http/context.h"
#include "http/date.h"
#include "http/request_head.h"
#include "http/router.h"
#include "http/server_state.h"
#include "http/transport.h"
#include "http/wire.h"

// Sessions: one request at a time per connection, so pipelined requests are answered in order.
namespace vardelle::http::detail {

// An idle connection reads this much when its next request starts; heads usually fit.
constexpr std::size_t kIdleReadBytes = 512;
// Bodies are read in pieces of this size.
constexpr std::size_t kBodyReadBytes = 16 * 1024;
// A read buffer above this size is given back between requests, so that idle connections
// stay small.
constexpr std::size_t kRetainedBufferBytes = 4 * 1024;
// How long a closing connection waits for the client to stop sending, so that unread bytes do
// not turn the close into a reset that could destroy the answer in flight.
constexpr auto kLingerTimeout = std::chrono::milliseconds(500);
// Answers go out in pieces of this size, each under its own write deadline.
constexpr std::size_t kWritePieceBytes = 64 * 1024;
// Sent with 415 as the codings an inflating route takes.
constexpr std::string_view kInflatedCodings = "gzip, deflate";
// Sent with 503 when the body memory is taken: a few seconds free most of it.
constexpr std::string_view kRetryAfterSeconds = "5";

template <class Derived>
class HttpSession : public Connection {
 public:
  HttpSession(ServerState& state, net::ip::address peer, bool tls)
      : state_(state),
        peer_(Unmapped(peer)),
        peer_text_(peer_.to_string()),
        tls_(tls),
        buffer_(std::max(state.options().header_limit, kBodyReadBytes)) {}

  ~HttpSession() override {
    parser_.reset();
    ctx_.reset();
    release_body();
    state_.Unregister(this);
  }

  void CloseIfIdle() override {
    net::post(derived().stream().get_executor(), [self = derived().shared_from_this()] {
      self->close_after_answer_ = true;
      if (self->phase_ != Phase::kActive) self->close_now();
    });
  }

  void Cut() override {
    net::post(derived().stream().get_executor(), [self = derived().shared_from_this()] {
      self->cut_ = true;
      self->close_now();
    });
  }

 protected:
  enum class Phase { kIdle, kActive, kClosing };

  Derived& derived() { return static_cast<Derived&>(*this); }
  auto& lowest() { return beast::get_lowest_layer(derived().stream()); }

  // Registers with the server; a connection accepted during shutdown closes at once.
  bool Register() {
    if (state_.Register(derived().shared_from_this())) return true;
    close_now();
    return false;
  }

  // Waits for the next request.
  void do_read() {
    parser_.reset();
    ctx_.reset();
    release_body();
    inflater_.reset();
    body_error_.reset();
    match_ = Match{};
    two_runs_ = false;
    head_passed_ = false;
    body_unread_ = false;
    expect_continue_ = false;
    if (buffer_.capacity() > kRetainedBufferBytes) buffer_.shrink_to_fit();
    // Shutdown came while the last answer was going out (after it was promised keep-alive):
    // CloseIfIdle found the connection active and left the close to us. Waiting for another
    // request now would hold the drain until the idle time-out; pipelined bytes are left
    // unanswered, as behind any answer that closes.
    if (close_after_answer_ || state_.shutting_down()) return close_between_requests();
    // Pipelined bytes already hold the start of the next request.
    if (buffer_.size() > 0) {
      ++pipelined_;
      return start_request();
    }
    pipelined_ = 0;
    phase_ = Phase::kIdle;
    lowest().expires_after(state_.options().idle_timeout);
    derived().stream().async_read_some(
        buffer_.prepare(kIdleReadBytes),
        beast::bind_front_handler(&HttpSession::on_idle_read, derived().shared_from_this()));
  }

  void on_idle_read(error_code ec, std::size_t n) {
    buffer_.commit(n);
    if (ec || n == 0 || close_after_answer_) return close_now();
    start_request();
  }

  void start_request() {
    phase_ = Phase::kActive;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(state_.options().header_limit, UINT32_MAX)));
    // The route decides the body limit; LimitedBody enforces it.
    parser_->body_limit(boost::none);
    lowest().expires_after(state_.options().head_timeout);
    bhttp::async_read_header(
        derived().stream(), buffer_, *parser_,
        beast::bind_front_handler(&HttpSession::on_read_header, derived().shared_from_this()));
  }

  void on_read_header(error_code ec, std::size_t) {
    if (ec) return on_read_failure(ec);
    auto& msg = parser_->get();

    CheckedHead head = CheckHead(msg, parser_->chunked());
    if (head.refusal != 0) return do_refuse(head.refusal);
    const unsigned version = msg.version();

    keep_alive_ = msg.keep_alive();
    expect_continue_ = version == 11 && beast::iequals(msg[bhttp::field::expect], "100-continue");

    Request req;
    req.method = msg.method();
    req.method_text = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.path = std::move(head.target.path);
    req.raw_query = std::move(head.target.raw_query);
    req.version = version;
    req.peer = peer_;
    req.tls = tls_;
    try {
      match_ = state_.router().Find(req.method, req.path);
    } catch (const std::exception& e) {
      ReportUnhandled(peer_text_, e.what());
      return do_refuse(500);
    }
    req.headers = std::move(static_cast<Fields&>(msg));
    ctx_ = std::make_unique<Context>(std::move(req));

    if (match_.kind == Match::Kind::kRoute && match_.options.decode_body.inflate) {
      Result<Coding> coding = ParseContentEncoding(ctx_->request().headers);
      if (!coding.ok()) {
        body_error_ = coding.error();
      } else if (*coding != Coding::kIdentity && !parser_->is_done()) {
        inflater_.emplace(*coding);
      }
    }
    if (body_error_) {
      // Refused without reading the body; the guards still answer first.
      if (!state_.router().HasGuards(match_)) return answer_body_error();
      two_runs_ = true;
      return run_head();
    }
    if (parser_->is_done()) return handle_request();
    auto& body = msg.body();
    body.limit = match_.options.body_limit;
    const boost::optional<std::uint64_t> length = parser_->content_length();
    // Nothing fits: no need to ask for or wait on the body.
    if (body.limit == 0 && length && *length > 0) {
      ctx_->request().body_exceeded = true;
      return handle_request();
    }
    // A body that came with its head (the usual small request) costs nothing more to hold, so
    // the chain runs once after it; so does a route without guards. Otherwise the guards run
    // first, and a refusal is answered before a byte of the body is read. A compressed body
    // costs its inflating, which the guards spare too.
    const bool arrived = length && buffer_.size() >= *length && !inflater_;
    if (!match_.options.body_sink && (arrived || !state_.router().HasGuards(match_))) {
      return start_body();
    }
    two_runs_ = true;
    run_head();
  }

  // The chain up to the handler, inline for routes that never wait on storage, else on a worker
  // thread (a rate limit asks Redis).
  void run_head() {
    if (!match_.options.blocking || match_.kind == Match::Kind::kRedirect) {
      serve_head();
      return after_head();
    }
    net::post(state_.workers(),
              [self = derived().shared_from_this(),
               guard = net::make_work_guard(derived().stream().get_executor())] {
                self->serve_head();
                net::post(self->derived().stream().get_executor(), [self] { self->after_head(); });
              });
  }

  void serve_head() {
    try {
      set_client_ip();
      head_passed_ = state_.router().ServeHead(*ctx_, match_);
    } catch (const std::exception& e) {
      head_passed_ = false;
      answer_unhandled(e.what());
    } catch (...) {
      head_passed_ = false;
      answer_unhandled("unknown exception");
    }
  }

  void after_head() {
    if (cut_) return close_now();
    if (!head_passed_) {
      // Answered by a guard: the body stays unread, so the connection cannot carry another request.
      body_unread_ = true;
      return do_write();
    }
    if (body_error_) return answer_body_error();
    if (match_.options.body_sink) {
      try {
        ctx_->request().sink = match_.options.body_sink(*ctx_);
      } catch (const std::exception& e) {
        ReportUnhandled(peer_text_, e.what());
        return answer_without_body(500, {});
      }
      parser_->get().body().sink = ctx_->request().sink.get();
    }
    start_body();
  }

  // Takes the body's share of the memory budget, then reads the body. A sink's share starts at
  // what it holds already and follows it piece by piece.
  void start_body() {
    auto& body = parser_->get().body();
    if (inflater_) {
      body.inflater = &*inflater_;
      body.overhead = kInflaterMemoryBytes;
      body.inflated = &state_.inflated();
    }
    if (body.sink == nullptr) {
      const boost::optional<std::uint64_t> length = parser_->content_length();
      // A compressed length says nothing of the inflated one: the share grows as it inflates.
      const std::size_t declared =
          inflater_ ? body.overhead
          : length  ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, body.limit))
                    : 0;
      if (!state_.budget().TryReserve(declared)) return answer_busy();
      body_reserved_ = declared;
    } else if (!MatchShare(state_.budget(), body_reserved_, body.sink->memory_bytes() + body.overhead)) {
      return answer_busy();
    }
    body.budget = &state_.budget();
    body.reserved = &body_reserved_;
    lowest().expires_after(state_.options().body_timeout);
    if (expect_continue_) return do_continue();
    do_read_body();
  }

  void do_continue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    net::async_write(
        derived().stream(), net::buffer(kContinue.data(), kContinue.size()),
        beast::bind_front_handler(&HttpSession::on_continue, derived().shared_from_this()));
  }

  void on_continue(error_code ec, std::size_t) {
    if (ec) return close_now();
    do_read_body();
  }

  void do_read_body() {
    const boost::optional<std::uint64_t> length = parser_->content_length();
    if ((!length || *length > buffer_.capacity()) && buffer_.capacity() < kBodyReadBytes) {
      buffer_.reserve(kBodyReadBytes);
    }
    bhttp::async_read(
        derived().stream(), buffer_, *parser_,
        beast::bind_front_handler(&HttpSession::on_read_body, derived().shared_from_this()));
  }

  void on_read_body(error_code ec, std::size_t) {
    auto& body = parser_->get().body();
    if (ec == bhttp::error::body_limit && body.over_budget) {
      body.data = std::string();
      // What the sink kept (and any file it began) goes now, not after the answer.
      body.sink = nullptr;
      ctx_->request().sink.reset();
      return answer_busy();
    }
    if (ec == bhttp::error::body_limit && inflater_ && (body.decode_error || body.exceeded)) {
      body_error_ = body.decode_error ? *body.decode_error : Error(kErrInflatedTooLarge);
      body.data = std::string();
      body.sink = nullptr;
      ctx_->request().sink.reset();
      return answer_body_error();
    }
    if (ec == bhttp::error::body_limit && (body.exceeded || body.refused)) {
      ctx_->request().body_exceeded = body.exceeded;
      body_unread_ = true;
    } else if (ec) {
      return on_read_failure(ec);
    } else if (body.sink != nullptr) {
      body.sink->Finish();
    }
    ctx_->request().body = std::move(body.data);
    handle_request();
  }

  void on_read_failure(const error_code& ec) {
    switch (Classify(ec)) {
      case ReadFailure::kHeadTooLarge:
        return do_refuse(431);
      case ReadFailure::kBadRequest:
        return do_refuse(400);
      case ReadFailure::kClose:
        return close_now();
    }
  }

  // The body memory is taken: 503 through the middleware (logged, with the CORS headers), the
  // body unread.
  void answer_busy() {
    static const HandlerFunc kBusy = [](Context& ctx) {
      ctx.response().headers().set(bhttp::field::retry_after, kRetryAfterSeconds);
      ctx.Data(503, "text/plain; charset=utf-8", "503 Service Unavailable");
    };
    answer_without_body(503, kBusy);
  }

  // A body that could not be decoded (body_error_): the route's refusal in the handler's place,
  // then the connection closes (the stream's end, if read at all, is not to be trusted).
  void answer_body_error() {
    const Error error = *body_error_;
    // A refused coding comes with the codings the route takes.
    const bool unsupported = error.Is(kErrUnsupportedEncoding);
    const auto& refuse = match_.options.decode_body.refuse;
    if (!refuse) {
      body_unread_ = true;
      Response& res = ctx_->response();
      res.Reset();
      res.set_status(StatusForBodyError(error));
      if (unsupported) res.headers().set(bhttp::field::accept_encoding, kInflatedCodings);
      res.MarkWritten();
      return do_write();
    }
    answer_without_body(0, [refuse, error, unsupported](Context& ctx) {
      if (unsupported) ctx.response().headers().set(bhttp::field::accept_encoding, kInflatedCodings);
      refuse(ctx, error);
    });
  }

  static unsigned StatusForBodyError(const Error& error) {
    if (error.Is(kErrUnsupportedEncoding)) return 415;
    if (error.category() == ErrorCategory::kTooLarge) return 413;
    if (error.category() == ErrorCategory::kInvalidInput) return 400;
    return 500;
  }

  // Answers in place of the handler and closes after the answer. Without `instead`, the status
  // alone, written by the server.
  void answer_without_body(unsigned status, const HandlerFunc& instead) {
    body_unread_ = true;
    if (!instead) {
      Response& res = ctx_->response();
      res.Reset();
      res.set_status(status);
      res.MarkWritten();
      return do_write();
    }
    handle_request(instead);
  }

  // Runs the chain (its second run when the guards ran before the body), inline for routes
  // that never wait on storage, else on a worker thread.
  void handle_request(HandlerFunc instead = {}) {
    const bool blocking = match_.kind != Match::Kind::kRedirect && match_.options.blocking;
    if (!blocking) {
      serve(std::move(instead));
      return do_write();
    }
    net::post(state_.workers(),
              [self = derived().shared_from_this(), instead = std::move(instead),
               // Keeps the network thread running while the handler works elsewhere.
               guard = net::make_work_guard(derived().stream().get_executor())]() mutable {
                self->serve(std::move(instead));
                net::post(self->derived().stream().get_executor(), [self] { self->do_write(); });
              });
  }

  void set_client_ip() {
    if (state_.options().client_ip) {
      ctx_->SetClientIP(state_.options().client_ip(ctx_->request()));
    } else {
      ctx_->SetClientIP(peer_text_);
    }
  }

  void serve(HandlerFunc instead) {
    try {
      if (two_runs_) {
        state_.router().ServeBody(*ctx_, std::move(instead));
      } else {
        set_client_ip();
        state_.router().Serve(*ctx_, match_, std::move(instead));
      }
    } catch (const std::exception& e) {
      answer_unhandled(e.what());
    } catch (...) {
      answer_unhandled("unknown exception");
    }
  }

  void answer_unhandled(std::string_view what) {
    ReportUnhandled(peer_text_, what);
    Response& res = ctx_->response();
    res.Reset();
    res.set_status(500);
    res.MarkWritten();
  }

  void do_write() {
    Response& out = ctx_->response();
    const Request& req = ctx_->request();
    unsigned status = out.status();
    if (status < 100 || status > 999) {
      answer_unhandled("invalid status " + std::to_string(status));
      status = 500;
    }

    bool keep = keep_alive_ && !out.close && !req.body_exceeded && !body_unread_ &&
                !close_after_answer_ && !state_.shutting_down();
    // Enough answers queued behind each other from bytes the client sent ahead.
    if (keep && buffer_.size() > 0 && pipelined_ + 1 >= state_.options().pipeline_limit) keep = false;
    if (keep) {
      const bhttp::token_list connection{out.headers()[bhttp::field::connection]};
      keep = !std::any_of(connection.begin(), connection.end(),
                          [](std::string_view t) { return beast::iequals(t, "close"); });
    }
    close_after_write_ = !keep;

    Fields& h = out.headers();
    const std::string_view body = out.body();
    h.erase(bhttp::field::transfer_encoding);
    if (status < 200 || status == 204) {
      h.erase(bhttp::field::content_length);
    } else if (status != 304) {
      // Describes the whole body also when only the head is sent.
      h.set(bhttp::field::content_length, std::to_string(body.size()));
    }
    if (h.count(bhttp::field::date) == 0) h.set(bhttp::field::date, HttpDateNow());
    if (!keep) {
      h.set(bhttp::field::connection, "close");
    } else if (req.version == 10) {
      h.set(bhttp::field::connection, "keep-alive");
    }
    WriteHead(status, h, head_);
    const bool no_body_status = status < 200 || status == 204 || status == 304;
    const bool send_body = !no_body_status && !out.head_only && req.method != Verb::head;
    // The body goes out from where the handler left it (static bodies included), uncopied.
    write_body_ = send_body ? body : std::string_view();
    write_head_pending_ = true;
    write_offset_ = 0;
    do_write_piece();
  }

  // One piece of the answer (the head with the first piece of the body), under a fresh deadline:
  // a client that reads, however slowly, keeps its connection; one that stopped is cut.
  void do_write_piece() {
    const std::size_t n = std::min(kWritePieceBytes, write_body_.size() - write_offset_);
    const std::array<net::const_buffer, 2> buffers{
        write_head_pending_ ? net::buffer(head_) : net::const_buffer(),
        net::buffer(write_body_.data() + write_offset_, n)};
    write_piece_ = n;
    lowest().expires_after(state_.options().write_timeout);
    net::async_write(
        derived().stream(), buffers,
        beast::bind_front_handler(&HttpSession::on_write_piece, derived().shared_from_this()));
  }

  void on_write_piece(error_code ec, std::size_t) {
    if (ec) return close_now();
    write_head_pending_ = false;
    write_offset_ += write_piece_;
    if (write_offset_ < write_body_.size()) return do_write_piece();
    write_body_ = {};
    lowest().expires_never();
    if (close_after_write_) return do_close();
    do_read();
  }

  // Gives the request body's share of the memory budget back (the body itself is freed).
  void release_body() {
    if (body_reserved_ == 0) return;
    const std::size_t n = body_reserved_;
    body_reserved_ = 0;
    state_.ReleaseBody(n);
  }

  // Answers a request refused before routing, then closes.
  void do_refuse(unsigned status) {
    phase_ = Phase::kActive;
    refusal_ = RefusalText(status);
    lowest().expires_after(state_.options().head_timeout);
    net::async_write(
        derived().stream(), net::buffer(refusal_),
        beast::bind_front_handler(&HttpSession::on_refuse, derived().shared_from_this()));
  }

  void on_refuse(error_code ec, std::size_t) {
    if (ec) return close_now();
    do_close();
  }

  // Ends the connection after an answer: the stream's own goodbye, then a short drain.
  void do_close() {
    if (cut_) return close_now();
    phase_ = Phase::kClosing;
    parser_.reset();
    ctx_.reset();
    release_body();
    lowest().expires_after(kLingerTimeout);
    derived().do_eof();
  }

  // Stops sending and discards what the client still sends until it closes or the linger time
  // ends (the deadline was set by do_close).
  void do_linger() {
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    lowest().async_read_some(
        buffer_.prepare(kIdleReadBytes),
        beast::bind_front_handler(&HttpSession::on_linger, derived().shared_from_this()));
  }

  void on_linger(error_code ec, std::size_t) {
    buffer_.clear();
    if (ec || cut_) return close_now();
    lowest().async_read_some(
        buffer_.prepare(kIdleReadBytes),
        beast::bind_front_handler(&HttpSession::on_linger, derived().shared_from_this()));
  }

  // Closes a connection that has no request in progress. With nothing left unread it closes at
  // once, as an idle one does; unread bytes would turn the close into a reset that could destroy
  // the answer just sent, so then it lingers.
  void close_between_requests() {
    error_code ec;
    const std::size_t unread = lowest().socket().available(ec);
    if (buffer_.size() == 0 && !ec && unread == 0) return close_now();
    do_close();
  }

  void close_now() {
    phase_ = Phase::kClosing;
    lowest().close();
  }

  ServerState& state_;
  const net::ip::address peer_;
  const std::string peer_text_;
  const bool tls_;
  beast::flat_buffer buffer_;
  Phase phase_ = Phase::kIdle;

 private:
  std::optional<RequestParser> parser_;
  std::unique_ptr<Context> ctx_;
  Match match_;
  std::string head_;  // the serialised head of the answer being written
  std::string refusal_;
  bool keep_alive_ = false;
  bool expect_continue_ = false;
  // The guards ran before the body was read; the chain's second run follows it.
  bool two_runs_ = false;
  bool head_passed_ = false;
  // The answer leaves body bytes unread: the connection closes after it.
  bool body_unread_ = false;
  // The request's share of the body budget.
  std::size_t body_reserved_ = 0;
  // The route inflates this request's body.
  std::optional<Inflater> inflater_;
  // Why the body cannot be taken, once known; answered through the route's refusal.
  std::optional<Error> body_error_;
  // Requests started in a row from bytes already buffered.
  std::size_t pipelined_ = 0;
  std::string_view write_body_;
  std::size_t write_offset_ = 0;
  std::size_t write_piece_ = 0;
  bool write_head_pending_ = false;
  bool close_after_write_ = false;
  // Set on the connection's thread when the server shuts down or cuts this connection.
  bool close_after_answer_ = false;
  bool cut_ = false;
};

class PlainSession : public HttpSession<PlainSession>,
                     public std::enable_shared_from_this<PlainSession> {
 public:
  PlainSession(Socket&& socket, const net::ip::address& peer, ServerState& state)
      : HttpSession(state, peer, false), stream_(std::move(socket)) {}

  Stream& stream() { return stream_; }

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&PlainSession::on_run, shared_from_this()));
  }

  void do_eof() { do_linger(); }

 private:
  void on_run() {
    if (Register()) do_read();
  }

  Stream stream_;
};

class TlsSession : public HttpSession<TlsSession>, public std::enable_shared_from_this<TlsSession> {
 public:
  TlsSession(Socket&& socket, const net::ip::address& peer, ServerState& state)
      : HttpSession(state, peer, true), stream_(std::move(socket), *state.tls()) {}

  TlsStream& stream() { return stream_; }

  void Run() {
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&TlsSession::on_run, shared_from_this()));
  }

  // Sends close_notify; the peer's reply (or its close) ends the linger.
  void do_eof() {
    stream_.async_shutdown(beast::bind_front_handler(&TlsSession::on_shutdown, shared_from_this()));
  }

 private:
  void on_run() {
    if (!Register()) return;
    beast::get_lowest_layer(stream_).expires_after(state_.options().head_timeout);
    stream_.async_handshake(ssl::stream_base::server,
                            beast::bind_front_handler(&TlsSession::on_handshake, shared_from_this()));
  }

  void on_handshake(error_code ec) {
    if (ec) return close_now();
    do_read();
  }

  void on_shutdown(error_code) { close_now(); }

  TlsStream stream_;
};

}  // namespace vardelle::http::detail
