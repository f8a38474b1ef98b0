#include "http/server.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <openssl/ssl.h>

#include "http/request_head.h"

namespace vardelle::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;
using beast::error_code;
// Concrete executors: a connection never leaves the io_context of its network thread.
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Stream = beast::basic_stream<tcp, Executor, beast::unlimited_rate_policy>;
using TlsStream = beast::ssl_stream<Stream>;

// An idle connection reads this much when its next request starts; heads usually fit.
constexpr std::size_t kIdleReadBytes = 512;
// Bodies are read in pieces of this size.
constexpr std::size_t kBodyReadBytes = 16 * 1024;
// A read buffer above this size is given back between requests, so that idle connections
// stay small.
constexpr std::size_t kRetainedBufferBytes = 4 * 1024;
// Body storage reserved up front: a declared length is not trusted beyond this.
constexpr std::size_t kInitialBodyReserve = 64 * 1024;
// How long a closing connection waits for the client to stop sending, so that unread bytes do
// not turn the close into a reset that could destroy the answer in flight.
constexpr auto kLingerTimeout = std::chrono::milliseconds(500);
// Answers go out in pieces of this size, each under its own write deadline.
constexpr std::size_t kWritePieceBytes = 64 * 1024;
// Chunked bodies take their share of the body memory in steps of this size.
constexpr std::size_t kBudgetStep = 64 * 1024;
// After a body of this size the allocator is asked to give free memory back to the system.
constexpr std::size_t kTrimAfterBytes = 1 << 20;
constexpr auto kTrimInterval = std::chrono::seconds(1);
// Sent with 503 when the body memory is taken: a few seconds free most of it.
constexpr std::string_view kRetryAfterSeconds = "5";
constexpr std::size_t kMaxIoThreads = 4;
constexpr std::size_t kDefaultWorkerThreads = 64;

// ---------------------------------------------------------------------------------------------
// Helpers

// What the bodies of all requests being read may hold together. Lock-free; shared by the
// network threads.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t cap) : cap_(cap) {}

  // Takes `n` bytes; false, taking nothing, when that would go over the cap.
  bool TryReserve(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held > cap_ || n > cap_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void Release(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> held_{0};
};

// Makes a request's share of the budget (`reserved`) equal to the `held` bytes of its sink:
// growth is taken, shrinkage given back. False, leaving the share as it was, when the growth
// does not fit.
bool MatchShare(BodyBudget& budget, std::size_t& reserved, std::size_t held) {
  if (held < reserved) {
    budget.Release(reserved - held);
  } else if (held > reserved && !budget.TryReserve(held - reserved)) {
    return false;
  }
  reserved = held;
  return true;
}

// The body of a request read into a string of at most `limit` bytes, or handed to a sink. One
// byte more stops the parser with error::body_limit and sets `exceeded`; a body ending exactly
// at the limit is complete. A string body grows only within its share of the body budget
// (`reserved`, taken in steps when the length was not declared); a sink's share follows what
// the sink says it keeps in memory after each piece. Running out stops the parser the same way
// and sets `over_budget`. A sink refusing bytes sets `refused`.
struct LimitedBody {
  struct value_type {
    std::string data;
    std::size_t limit = 0;
    bool exceeded = false;
    BodySink* sink = nullptr;
    std::size_t streamed = 0;  // bytes given to the sink
    bool refused = false;
    BodyBudget* budget = nullptr;
    std::size_t* reserved = nullptr;
    bool over_budget = false;
  };

  class reader {
   public:
    template <bool isRequest, class FieldsT>
    reader(bhttp::header<isRequest, FieldsT>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      if (length) {
        body_.data.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>({*length, body_.limit, kInitialBodyReserve})));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const std::size_t have = body_.sink != nullptr ? body_.streamed : body_.data.size();
        const std::size_t n = std::min(body_.limit - have, b.size());
        const std::string_view bytes(static_cast<const char*>(b.data()), n);
        if (n > 0 && body_.sink != nullptr) {
          const bool accepted = body_.sink->Write(bytes);
          if (body_.budget != nullptr &&
              !MatchShare(*body_.budget, *body_.reserved, body_.sink->memory_bytes())) {
            body_.over_budget = true;
            ec = bhttp::error::body_limit;
            break;
          }
          if (!accepted) {
            body_.refused = true;
            ec = bhttp::error::body_limit;
            break;
          }
          body_.streamed += n;
        } else if (n > 0) {
          if (!Grow(n)) {
            body_.over_budget = true;
            ec = bhttp::error::body_limit;
            break;
          }
          body_.data.append(bytes);
        }
        taken += n;
        if (n < b.size()) {
          body_.exceeded = true;
          ec = bhttp::error::body_limit;
          break;
        }
      }
      return taken;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    // Makes room in the budget for `n` more bytes of the string.
    bool Grow(std::size_t n) {
      if (body_.budget == nullptr) return true;
      std::size_t& reserved = *body_.reserved;
      const std::size_t needed = body_.data.size() + n;
      if (needed <= reserved) return true;
      const std::size_t step = std::max(needed - reserved, std::min(kBudgetStep, body_.limit - reserved));
      if (!body_.budget->TryReserve(step)) return false;
      reserved += step;
      return true;
    }

    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<LimitedBody>;

// The error text of a system call, worded like common servers do ("address already in use").
std::string SysText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

// An IMF-fixdate for the Date header, formatted once per second and thread.
std::string_view HttpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local char text[32];
  thread_local std::size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                                kDays[tm.tm_wday % 7], tm.tm_mday, kMonths[tm.tm_mon % 12],
                                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    size = n > 0 ? std::min<std::size_t>(static_cast<std::size_t>(n), sizeof text - 1) : 0;
    cached = now;
  }
  return {text, size};
}

bool IsTokenChar(char c) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::isalnum(static_cast<unsigned char>(c)) || kSpecials.find(c) != std::string_view::npos;
}

// Serialises a response head into `out`. Fields with names that are not tokens are dropped and
// line breaks inside values become spaces, so a handler cannot split the answer.
void WriteHead(unsigned status, const Fields& fields, std::string& out) {
  out.clear();
  out.append("HTTP/1.1 ").append(std::to_string(status)).push_back(' ');
  const std::string_view reason = bhttp::obsolete_reason(bhttp::int_to_status(status));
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

// A complete answer for requests refused before the router saw them.
std::string RefusalText(unsigned status) {
  const std::string body =
      std::to_string(status) + " " + std::string(bhttp::obsolete_reason(bhttp::int_to_status(status)));
  return "HTTP/1.1 " + body + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// IPv4 clients of a dual-stack socket arrive as ::ffff:a.b.c.d.
net::ip::address Unmapped(const net::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, a.to_v6());
  }
  return a;
}

// A short report of a failure that escaped the router, written in one piece.
void ReportUnhandled(const std::string& client, std::string_view what) {
  std::string text = "http: unhandled exception serving ";
  text.append(client).append(": ").append(what).append("\n");
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

enum class ReadFailure { kClose, kBadRequest, kHeadTooLarge };

// How a failed read ends the connection: quietly for the peer's end or a time-out, with an
// answer for what the parser refused.
ReadFailure Classify(const error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
    return ReadFailure::kHeadTooLarge;
  }
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return ReadFailure::kBadRequest;
  }
  return ReadFailure::kClose;
}

// ---------------------------------------------------------------------------------------------
// State shared by the listener and the sessions

// What Shutdown needs from a live connection. Both calls return at once; the work happens on
// the connection's own thread.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the connection if it waits for a request; otherwise it closes after its answer.
  virtual void CloseIfIdle() = 0;
  // Closes the connection whatever it is doing.
  virtual void Cut() = 0;
};

// Long-lived pieces every session uses, and the registry of live connections.
class ServerState {
 public:
  ServerState(const Router& router, ServerOptions options)
      : router_(router),
        options_(std::move(options)),
        budget_(options_.max_body_memory),
        contexts_(IoThreads()) {
    // One single-threaded io_context per network thread: no locks shared between threads, and
    // each connection's handlers are serialised as by a strand.
    for (auto& c : contexts_) c = std::make_unique<net::io_context>(1);
  }

  const Router& router() const { return router_; }
  const ServerOptions& options() const { return options_; }
  std::size_t context_count() const { return contexts_.size(); }
  net::io_context& context(std::size_t i) { return *contexts_[i]; }
  // The io_context for the next accepted connection (round robin; the acceptor's thread only).
  net::io_context& NextContext() { return *contexts_[next_context_++ % contexts_.size()]; }
  net::thread_pool& workers() { return *workers_; }
  ssl::context* tls() { return tls_ ? &*tls_ : nullptr; }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }
  BodyBudget& budget() { return budget_; }

  // Gives back a body's share of the budget once the body is freed. After a large body the
  // allocator returns free memory to the system (at most once a second, and whenever no body
  // is held any more), so that a burst of uploads does not leave the process large.
  void ReleaseBody(std::size_t n) {
    budget_.Release(n);
    if (n < kTrimAfterBytes) return;
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_trim_.load(std::memory_order_relaxed);
    if (budget_.held() != 0 && now - last < std::chrono::steady_clock::duration(kTrimInterval).count()) return;
    if (!last_trim_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
    malloc_trim(0);
  }

  std::size_t IoThreads() const {
    if (options_.io_threads > 0) return options_.io_threads;
    return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kMaxIoThreads);
  }

  void StartWorkers() {
    workers_.emplace(options_.worker_threads > 0 ? options_.worker_threads : kDefaultWorkerThreads);
  }

  // Stops the worker threads once the running handlers have returned.
  void JoinWorkers() {
    if (!workers_) return;
    workers_->stop();
    workers_->join();
  }

  // Loads the certificate chain and key (PEM); the error names the file that failed.
  Status LoadTls(const std::string& cert, const std::string& key) {
    ssl::context ctx(ssl::context::tls_server);
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::single_dh_use);
    error_code ec;
    ctx.use_certificate_chain_file(cert, ec);
    if (ec) return Error("tls: load certificate " + cert + ": " + ec.message());
    ctx.use_private_key_file(key, ssl::context::pem, ec);
    if (ec) return Error("tls: load private key " + key + ": " + ec.message());
    if (SSL_CTX_check_private_key(ctx.native_handle()) != 1) {
      return Error("tls: private key " + key + " does not match certificate " + cert);
    }
    tls_.emplace(std::move(ctx));
    return Status::Ok();
  }

  void BeginShutdown() { shutting_down_.store(true, std::memory_order_release); }

  // Adds a connection; false once shutting down (the connection should close at once).
  bool Register(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu_);
    if (shutting_down()) return false;
    connections_.emplace(c.get(), c);
    return true;
  }

  void Unregister(const Connection* c) {
    std::lock_guard lock(mu_);
    connections_.erase(c);
    if (connections_.empty()) drained_.notify_all();
  }

  template <typename F>
  void ForEachConnection(F f) {
    std::vector<std::weak_ptr<Connection>> all;
    {
      std::lock_guard lock(mu_);
      all.reserve(connections_.size());
      for (const auto& [_, weak] : connections_) all.push_back(weak);
    }
    for (const auto& weak : all) {
      if (auto c = weak.lock()) f(*c);
    }
  }

  // True when every connection has gone before `deadline`.
  bool WaitDrained(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    return drained_.wait_until(lock, deadline, [&] { return connections_.empty(); });
  }

 private:
  const Router& router_;
  const ServerOptions options_;
  std::atomic<bool> shutting_down_{false};
  BodyBudget budget_;
  std::atomic<std::chrono::steady_clock::rep> last_trim_{0};

  // Declared before the io_context and the workers: sessions destroyed with their pending
  // handlers still unregister here and still use the TLS context.
  std::mutex mu_;
  std::condition_variable drained_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> connections_;
  std::optional<ssl::context> tls_;
  std::vector<std::unique_ptr<net::io_context>> contexts_;
  std::size_t next_context_ = 0;
  std::optional<net::thread_pool> workers_;
};

// ---------------------------------------------------------------------------------------------
// Sessions: one request at a time per connection, so pipelined requests are answered in order.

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
    // first, and a refusal is answered before a byte of the body is read.
    const bool arrived = length && buffer_.size() >= *length;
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
    if (body.sink == nullptr) {
      const boost::optional<std::uint64_t> length = parser_->content_length();
      const std::size_t declared =
          length ? static_cast<std::size_t>(std::min<std::uint64_t>(*length, body.limit)) : 0;
      if (!state_.budget().TryReserve(declared)) return answer_busy();
      body_reserved_ = declared;
    } else if (!MatchShare(state_.budget(), body_reserved_, body.sink->memory_bytes())) {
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
    if (h.count(bhttp::field::date) == 0) h.set(bhttp::field::date, HttpDate());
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

// ---------------------------------------------------------------------------------------------
// Listener

// Accepts connections and starts a session for each.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(ServerState& state)
      : state_(state), acceptor_(state.context(0)), retry_(state.context(0)) {}

  // Binds and listens; an empty host means all interfaces (IPv6 dual-stack, else IPv4).
  Status Open(const std::string& host, std::uint16_t port) {
    std::string shown_host = host;
    if (shown_host.find(':') != std::string::npos && shown_host.front() != '[') {
      shown_host = "[" + shown_host + "]";
    }
    const std::string address = shown_host + ":" + std::to_string(port);
    const auto fail = [&](std::string_view op, const error_code& ec) {
      return Error("listen tcp " + address + ": " + std::string(op) + ": " + SysText(ec));
    };

    std::string bare = host;
    if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') {
      bare = bare.substr(1, bare.size() - 2);
    }
    std::vector<tcp::endpoint> candidates;
    if (bare.empty()) {
      candidates = {tcp::endpoint(tcp::v6(), port), tcp::endpoint(tcp::v4(), port)};
    } else {
      error_code ec;
      const net::ip::address literal = net::ip::make_address(bare, ec);
      if (!ec) {
        candidates = {tcp::endpoint(literal, port)};
      } else {
        tcp::resolver resolver(state_.context(0));
        auto results = resolver.resolve(bare, std::to_string(port), ec);
        if (ec) return Error("listen tcp " + address + ": lookup " + bare + ": " + SysText(ec));
        // IPv4 first, as other servers do for names like "localhost".
        for (const auto& r : results) {
          if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
        }
        for (const auto& r : results) {
          if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
        }
        if (candidates.empty()) return Error("listen tcp " + address + ": lookup " + bare + ": no address");
      }
    }

    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const tcp::endpoint& ep = candidates[i];
      const bool last = i + 1 == candidates.size();
      // Only the wildcard IPv6 attempt may fall back when the host lacks IPv6.
      const auto unavailable = [&](const error_code& ec) {
        return !last && bare.empty() &&
               (ec == net::error::address_family_not_supported ||
                ec == boost::system::errc::address_not_available);
      };
      error_code ec;
      acceptor_.open(ep.protocol(), ec);
      if (ec) {
        if (unavailable(ec)) continue;
        return fail("socket", ec);
      }
      if (ep.address().is_v6() && bare.empty()) {
        error_code ignored;
        acceptor_.set_option(net::ip::v6_only(false), ignored);
      }
      acceptor_.set_option(net::socket_base::reuse_address(true), ec);
      if (ec) return fail("setsockopt", ec);
      acceptor_.bind(ep, ec);
      if (ec) {
        error_code ignored;
        acceptor_.close(ignored);
        if (unavailable(ec)) continue;
        return fail("bind", ec);
      }
      acceptor_.listen(net::socket_base::max_listen_connections, ec);
      if (ec) {
        error_code ignored;
        acceptor_.close(ignored);
        return fail("listen", ec);
      }
      port_ = acceptor_.local_endpoint(ec).port();
      return Status::Ok();
    }
    return Error("listen tcp " + address + ": no usable address");
  }

  std::uint16_t port() const { return port_; }

  void Run() { do_accept(); }

  void Stop() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

 private:
  void do_accept() {
    acceptor_.async_accept(state_.NextContext(),
                           beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
  }

  void on_accept(error_code ec, Socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      backoff_ = backoff_.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff_ * 2, std::chrono::milliseconds(1000));
      retry_.expires_after(backoff_);
      retry_.async_wait([self = shared_from_this()](error_code e) {
        if (!e && self->acceptor_.is_open()) self->do_accept();
      });
      return;
    }
    backoff_ = std::chrono::milliseconds(0);
    error_code peer_ec;
    const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (!peer_ec) {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      if (state_.tls() != nullptr) {
        std::make_shared<TlsSession>(std::move(socket), peer.address(), state_)->Run();
      } else {
        std::make_shared<PlainSession>(std::move(socket), peer.address(), state_)->Run();
      }
    }
    do_accept();
  }

  ServerState& state_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  std::chrono::milliseconds backoff_{0};
  std::uint16_t port_ = 0;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Server

class Server::Impl {
 public:
  Impl(const Router& router, ServerOptions options) : state_(router, std::move(options)) {}

  ~Impl() {
    bool serving;
    {
      std::lock_guard lock(mu_);
      serving = serving_;
    }
    if (serving) [[maybe_unused]] Status s = Shutdown(std::chrono::steady_clock::now());
    for (std::size_t i = 0; i < state_.context_count(); ++i) state_.context(i).stop();
    for (auto& t : io_threads_) t.join();
    state_.JoinWorkers();
  }

  Status ListenAndServe() {
    std::unique_lock lock(mu_);
    if (closed_) return kErrServerClosed;
    if (serving_) return Error("http: server already serving");
    const ServerOptions& o = state_.options();
    if (!o.tls_cert.empty() && !o.tls_key.empty()) {
      if (Status s = state_.LoadTls(o.tls_cert, o.tls_key); !s.ok()) return s;
    }
    auto listener = std::make_shared<Listener>(state_);
    if (Status s = listener->Open(o.host, o.port); !s.ok()) return s;
    listener_ = listener;
    port_.store(listener->port());
    state_.StartWorkers();
    listener->Run();
    for (std::size_t i = 0; i < state_.context_count(); ++i) {
      // Threads without connections yet must not run out of work.
      keep_running_.push_back(net::make_work_guard(state_.context(i)));
      io_threads_.emplace_back([this, i] { state_.context(i).run(); });
    }
    serving_ = true;
    const auto on_listening = on_listening_;
    lock.unlock();
    if (on_listening) on_listening(port_.load());
    lock.lock();
    closed_cv_.wait(lock, [&] { return closed_; });
    return kErrServerClosed;
  }

  std::uint16_t port() const { return port_.load(); }

  void OnListening(std::function<void(std::uint16_t)> f) {
    std::unique_lock lock(mu_);
    if (serving_) {
      lock.unlock();
      f(port_.load());
      return;
    }
    on_listening_ = std::move(f);
  }

  Status Shutdown(std::chrono::steady_clock::time_point deadline) {
    std::shared_ptr<Listener> listener;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      state_.BeginShutdown();
      listener = listener_;
    }
    closed_cv_.notify_all();
    if (!listener) return Status::Ok();
    listener->Stop();
    state_.ForEachConnection([](Connection& c) { c.CloseIfIdle(); });
    if (state_.WaitDrained(deadline)) return Status::Ok();
    state_.ForEachConnection([](Connection& c) { c.Cut(); });
    return kErrShutdownTimeout;
  }

 private:
  ServerState state_;
  std::mutex mu_;
  std::condition_variable closed_cv_;
  bool serving_ = false;
  bool closed_ = false;
  std::shared_ptr<Listener> listener_;
  std::function<void(std::uint16_t)> on_listening_;
  std::atomic<std::uint16_t> port_{0};
  std::vector<net::executor_work_guard<Executor>> keep_running_;
  std::vector<std::thread> io_threads_;
};

Server::Server(const Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

Server::~Server() = default;

Status Server::ListenAndServe() { return impl_->ListenAndServe(); }

std::uint16_t Server::port() const { return impl_->port(); }

void Server::OnListening(std::function<void(std::uint16_t)> f) { impl_->OnListening(std::move(f)); }

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  return impl_->Shutdown(deadline);
}

}  // namespace vardelle::http
