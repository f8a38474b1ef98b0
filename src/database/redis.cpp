#include "database/redis.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>

#include <mutex>
#include <thread>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace vardelle::database {
namespace {

constexpr std::string_view kDefaultAddr = "localhost:6379";

// hiredis writes with write(2): a server that went away must not end the process by SIGPIPE.
void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    // Only the default action is replaced: a SIGPIPE handler the program has installed itself
    // stays in place.
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      signal(SIGPIPE, SIG_IGN);
    }
  });
}

timeval ToTimeval(std::chrono::milliseconds d) {
  // A zero socket time-out means waiting without limit, and a deadline already passed gives a
  // negative duration, so anything below 1 ms becomes 1 ms. 1500 ms turns into 1 s and 500000 µs.
  if (d.count() < 1) d = std::chrono::milliseconds(1);
  return timeval{.tv_sec = static_cast<time_t>(d.count() / 1000),
                 .tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// Copies the whole reply, nested arrays by recursion, so the caller can free the hiredis original
// straight away. Nil and the reply types without a case of their own come out as kNil.
Reply Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::kError;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::kArray;
      out.elements.reserve(r->elements);
      for (std::size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = Reply::Type::kNil;
      break;
  }
  return out;
}

// Splits "host:port" ("[v6]:port" too); the port defaults to 6379.
Result<std::pair<std::string, int>> SplitAddr(std::string_view addr) {
  if (addr.empty()) addr = kDefaultAddr;
  std::string_view host = addr;
  std::string_view port_text;
  // The brackets keep the colons of an IPv6 address apart from the one before the port:
  // "[::1]:6380" gives host "::1" and port 6380, and "[::1]" alone keeps the default port.
  if (addr.front() == '[') {
    const std::size_t close = addr.find(']');
    if (close == std::string_view::npos) return Error("redis: bad address " + std::string(addr));
    host = addr.substr(1, close - 1);
    std::string_view rest = addr.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Error("redis: bad address " + std::string(addr));
      port_text = rest.substr(1);
    }
  } else if (const std::size_t colon = addr.rfind(':'); colon != std::string_view::npos) {
    host = addr.substr(0, colon);
    port_text = addr.substr(colon + 1);
  }
  int port = 6379;
  // An empty port, as in "cache:", keeps 6379; text that is not a number, or a number outside 1 to
  // 65535, is refused.
  if (!port_text.empty() &&
      (!absl::SimpleAtoi(std::string(port_text), &port) || port <= 0 || port > 65535)) {
    return Error("redis: bad port in address " + std::string(addr));
  }
  if (host.empty()) host = "localhost";
  return std::make_pair(std::string(host), port);
}

}  // namespace

// One server connection.
class RedisConn {
 public:
  explicit RedisConn(redisContext* ctx) : ctx_(ctx) {}
  // The connection owns its context, which is why it cannot be copied: a second owner would free
  // it twice.
  ~RedisConn() { redisFree(ctx_); }
  RedisConn(const RedisConn&) = delete;
  RedisConn& operator=(const RedisConn&) = delete;

  redisContext* ctx() const { return ctx_; }
  bool broken() const { return ctx_->err != 0; }

  // False when the server closed the connection while it sat idle.
  bool Alive() const {
    if (ctx_->err != 0 || ctx_->fd < 0) return false;
    // An idle connection has no reply outstanding, so nothing should be readable. The poll does
    // not wait, and any event, be it data, a hang-up or an error, makes the connection count as
    // dead.
    pollfd p{.fd = ctx_->fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) == 0;
  }

  Error IoError() const { return Error(absl::StrCat("redis: ", ctx_->errstr)); }

  // Sends one command and reads its reply; nullptr with ctx()->err set on I/O failure.
  Result<Reply> Call(const std::vector<std::string_view>& argv) {
    // Pointers and lengths travel side by side, so an argument may contain NUL bytes and needs no
    // terminator.
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    ptrs.reserve(argv.size());
    lens.reserve(argv.size());
    for (std::string_view a : argv) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    auto* raw = static_cast<redisReply*>(
        redisCommandArgv(ctx_, static_cast<int>(argv.size()), ptrs.data(), lens.data()));
    // hiredis returns null on an I/O failure and keeps the reason in the context, so broken() is
    // true from here on and Release() will not keep the connection.
    if (raw == nullptr) return IoError();
    Reply reply = Convert(raw);
    freeReplyObject(raw);
    return reply;
  }

 private:
  redisContext* ctx_;
};

// ---- Reply ----

Result<std::int64_t> Reply::AsInt() const {
  if (type == Type::kInteger) return integer;
  // Nil has its own error kind, so a caller can tell a missing value from text that does not
  // parse: "42" gives 42, while "4x" gives a parse error.
  if (type == Type::kNil) return kErrRedisNil;
  if (type == Type::kString || type == Type::kStatus) {
    std::int64_t v = 0;
    if (absl::SimpleAtoi(str, &v)) return v;
    return Error(absl::StrCat("redis: can't parse int reply: \"", str, "\""));
  }
  if (type == Type::kError) return Error(str);
  return Error("redis: reply is not an integer");
}

Result<std::string> Reply::AsString() const {
  if (type == Type::kString || type == Type::kStatus) return str;
  if (type == Type::kInteger) return std::to_string(integer);
  if (type == Type::kNil) return kErrRedisNil;
  if (type == Type::kError) return Error(str);
  return Error("redis: reply is not a string");
}

Result<std::vector<std::pair<std::string, std::string>>> Reply::AsPairs() const {
  if (type == Type::kError) return Error(str);
  // The loop below reads elements[i + 1], so an odd count must be refused first. An empty array
  // passes and gives an empty list.
  if (type != Type::kArray || elements.size() % 2 != 0) {
    return Error("redis: reply is not a list of pairs");
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(elements.size() / 2);
  for (std::size_t i = 0; i < elements.size(); i += 2) {
    out.emplace_back(elements[i].str, elements[i + 1].str);
  }
  return out;
}

// ---- Pipeline ----

Pipeline& Pipeline::Add(std::initializer_list<std::string_view> argv) {
  // The arguments are copied into owned strings, because the pipeline may be run after the
  // caller's views have ended.
  std::vector<std::string> cmd;
  cmd.reserve(argv.size());
  for (std::string_view a : argv) cmd.emplace_back(a);
  commands_.push_back(std::move(cmd));
  return *this;
}

Pipeline& Pipeline::Add(std::vector<std::string> argv) {
  commands_.push_back(std::move(argv));
  return *this;
}

// ---- Redis ----

Redis::Redis(const config::RedisConfig& cfg, std::string host, int port, std::int64_t pool_size,
             RedisOptions options)
    : cfg_(cfg), host_(std::move(host)), port_(port), pool_size_(pool_size),
      io_timeout_(options.io_timeout), breaker_(options.breaker),
      pool_(breaker_,
            {.max_open = pool_size,
             .max_idle = pool_size,
             .max_idle_time = kMaxIdleTime,
             .wait_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPoolTimeout)},
            {.closed = kErrRedisClosed,
             .unavailable = kErrRedisUnavailable,
             .timeout = kErrRedisPoolTimeout}) {}

Redis::~Redis() { Close(); }

Result<std::unique_ptr<Redis>> Redis::Open(const config::RedisConfig& cfg, RedisOptions options) {
  IgnoreSigpipe();
  VARDELLE_ASSIGN_OR_RETURN(auto addr, SplitAddr(cfg.addr));
  std::int64_t size = cfg.pool_size;
  // With 8 hardware threads the pool gets 80 connections. hardware_concurrency() may return 0 when
  // the number is unknown; that counts as one thread and gives 10.
  if (size <= 0) {
    const unsigned int threads = std::max(1u, std::thread::hardware_concurrency());
    size = 10 * static_cast<std::int64_t>(threads);
  }
  std::unique_ptr<Redis> redis(new Redis(cfg, addr.first, addr.second, size, options));

  // PING within one deadline that covers connecting too.
  const auto deadline = std::chrono::steady_clock::now() + kOpenPingTimeout;
  VARDELLE_ASSIGN_OR_RETURN(
      std::unique_ptr<RedisConn> conn,
      redis->Connect(std::chrono::duration_cast<std::chrono::milliseconds>(kOpenPingTimeout)));
  // This connection was made by Connect() directly and not by the pool's Acquire(), so the pool is
  // told of it before any of the Release() calls below.
  redis->pool_.Adopt();
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  // PING gets what is left of the deadline, but no more than the command time-out: after 4.8 s of
  // connecting, 200 ms remain. The usual time-out is set again before the connection can reach the
  // pool.
  redisSetTimeout(conn->ctx(), ToTimeval(std::min<std::chrono::milliseconds>(left, redis->io_timeout_)));
  Result<Reply> pong = conn->Call({"PING"});
  redisSetTimeout(conn->ctx(), ToTimeval(redis->io_timeout_));
  if (!pong.ok()) {
    redis->Release(std::move(conn), Reuse::kDiscard);
    return pong.error();
  }
  if (pong->type == Reply::Type::kError) {
    redis->Release(std::move(conn), Reuse::kDiscard);
    return Error(pong->str);
  }
  redis->Release(std::move(conn), Reuse::kKeep);
  return redis;
}

Result<std::unique_ptr<RedisConn>> Redis::Connect(std::chrono::milliseconds timeout) const {
  redisContext* ctx = redisConnectWithTimeout(host_.c_str(), port_, ToTimeval(timeout));
  if (ctx == nullptr) return Error("redis: cannot allocate context");
  // The wrapper takes the context over before the error check, so each early return below frees
  // it.
  auto conn = std::make_unique<RedisConn>(ctx);
  if (ctx->err != 0) {
    return Error(absl::StrCat("dial tcp ", host_, ":", port_, ": ", ctx->errstr));
  }
  // Set before AUTH and SELECT, so that their answers are already bound by the command time-out.
  redisSetTimeout(ctx, ToTimeval(io_timeout_));
  if (!cfg_.password.empty()) {
    VARDELLE_ASSIGN_OR_RETURN(Reply r, conn->Call({"AUTH", cfg_.password}));
    if (r.type == Reply::Type::kError) return Error(r.str);
  }
  // A new connection starts in database 0, so SELECT is needed only for another one.
  if (cfg_.db != 0) {
    const std::string db = std::to_string(cfg_.db);
    VARDELLE_ASSIGN_OR_RETURN(Reply r, conn->Call({"SELECT", db}));
    if (r.type == Reply::Type::kError) return Error(r.str);
  }
  return conn;
}

Result<std::unique_ptr<RedisConn>> Redis::Acquire() {
  return pool_.Acquire([](const RedisConn& conn) { return conn.Alive(); }, [this] {
    return Connect(std::chrono::duration_cast<std::chrono::milliseconds>(kConnectTimeout));
  });
}

void Redis::Release(std::unique_ptr<RedisConn> conn, Reuse reuse) {
  // A broken connection is discarded even when the caller asks to keep it, which lets Run() pass
  // kKeep without looking.
  const bool reusable = reuse == Reuse::kKeep && !conn->broken();
  pool_.Release(std::move(conn),
                reusable ? Pool<RedisConn>::Reuse::kKeep : Pool<RedisConn>::Reuse::kDiscard);
}

namespace {

// Acquire's own refusals say nothing about the server; a failed connect does.
bool AcquireReachedNothing(const Error& err) {
  return !err.Is(kErrRedisPoolTimeout) && !err.Is(kErrRedisClosed) &&
         !err.Is(kErrRedisUnavailable);
}

}  // namespace

Result<std::unique_ptr<RedisConn>> Redis::AcquireAllowed() {
  // A refusal here needs no report, but once Allow() has said yes one must follow: below if no
  // connection is obtained, otherwise in Run() or execPipeline().
  if (!breaker_.Allow()) return kErrRedisUnavailable;
  Result<std::unique_ptr<RedisConn>> conn = Acquire();
  if (!conn.ok()) {
    if (AcquireReachedNothing(conn.error())) {
      Observe(false);
    } else {
      // Waiting in vain for a pooled connection or meeting a closed pool proves nothing about the
      // server, so the breaker counts neither a success nor a failure.
      breaker_.Neutral();
    }
  }
  return conn;
}

Result<Reply> Redis::Run(const std::vector<std::string_view>& argv) {
  VARDELLE_ASSIGN_OR_RETURN(std::unique_ptr<RedisConn> conn, AcquireAllowed());
  Result<Reply> reply = conn->Call(argv);
  // This has to come before Release(), which takes the connection away. An error reply leaves the
  // context intact and so counts as reached.
  Observe(!conn->broken());
  Release(std::move(conn), Reuse::kKeep);
  VARDELLE_TRY(reply);
  if (reply->type == Reply::Type::kError) return Error(reply->str);
  return reply;
}

Result<Reply> Redis::Command(std::initializer_list<std::string_view> argv) {
  return Counted(Run(std::vector<std::string_view>(argv)));
}

Result<Reply> Redis::Command(const std::vector<std::string>& argv) {
  return Counted(Run(std::vector<std::string_view>(argv.begin(), argv.end())));
}

Result<std::vector<Result<Reply>>> Redis::Exec(const Pipeline& pipeline) {
  // A pipeline that fails as a whole adds one error here; one that succeeds adds one per command
  // the server refused. Five commands with two error replies add 2, a lost connection adds 1.
  Result<std::vector<Result<Reply>>> out = Counted(execPipeline(pipeline));
  if (out.ok()) {
    for (const Result<Reply>& r : *out) {
      if (!r.ok()) errors_.fetch_add(1, std::memory_order_relaxed);
    }
  }
  return out;
}

PoolStats Redis::Stats() const { return pool_.Stats(); }

Result<std::vector<Result<Reply>>> Redis::execPipeline(const Pipeline& pipeline) {
  VARDELLE_ASSIGN_OR_RETURN(std::unique_ptr<RedisConn> conn, AcquireAllowed());
  redisContext* ctx = conn->ctx();
  // hiredis formats each command into its output buffer, so the pointer arrays may go after each
  // round. Nothing is read until the loop of replies below, whose first redisGetReply() sends the
  // buffer.
  for (const std::vector<std::string>& cmd : pipeline.commands()) {
    std::vector<const char*> ptrs;
    std::vector<std::size_t> lens;
    for (const std::string& a : cmd) {
      ptrs.push_back(a.data());
      lens.push_back(a.size());
    }
    if (redisAppendCommandArgv(ctx, static_cast<int>(cmd.size()), ptrs.data(), lens.data()) !=
        REDIS_OK) {
      // The error text lives in the context, so it is copied before Release() takes the
      // connection.
      Error err = conn->IoError();
      Observe(false);
      Release(std::move(conn), Reuse::kDiscard);
      return err;
    }
  }
  std::vector<Result<Reply>> out;
  out.reserve(pipeline.size());
  for (std::size_t i = 0; i < pipeline.size(); ++i) {
    void* raw = nullptr;
    if (redisGetReply(ctx, &raw) != REDIS_OK || raw == nullptr) {
      Error err = conn->IoError();
      Observe(false);
      // Unread replies would be taken for the next user's: the connection goes.
      Release(std::move(conn), Reuse::kDiscard);
      return err;
    }
    Reply reply = Convert(static_cast<redisReply*>(raw));
    freeReplyObject(raw);
    // An error reply fills its own entry and the loop goes on: entry i must stay the answer to
    // command i, and the connection may be kept only once all replies have been read.
    if (reply.type == Reply::Type::kError) {
      out.emplace_back(Error(reply.str));
    } else {
      out.emplace_back(std::move(reply));
    }
  }
  Observe(true);
  Release(std::move(conn), Reuse::kKeep);
  return out;
}

void Redis::Close() { pool_.Close(); }

}  // namespace vardelle::database
