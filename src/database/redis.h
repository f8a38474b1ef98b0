#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/config.h"
#include "database/breaker.h"
#include "database/pool.h"

struct redisContext;

// Redis client with a connection pool over hiredis.
namespace vardelle::database {

// Reading a nil reply as a value.
inline constexpr ErrorKind kErrRedisNil{"redis: nil"};
// No connection of the pool became free in time.
inline constexpr ErrorKind kErrRedisPoolTimeout{"redis: connection pool timeout", ErrorCategory::kUnavailable};
inline constexpr ErrorKind kErrRedisClosed{"redis: client is closed", ErrorCategory::kUnavailable};
// The last calls found the server unreachable or hung: calls fail at once for a few seconds.
inline constexpr ErrorKind kErrRedisUnavailable{"redis: server unavailable, failing fast", ErrorCategory::kUnavailable};

struct RedisOptions {
  BreakerOptions breaker{};
  // Longest wait for the server's answer to one command (or to send it). Redis answers in well
  // under a millisecond and every caller fails open, so a hung server must cost each call
  // little: the breaker opens only after a few calls have waited this long.
  std::chrono::milliseconds io_timeout{1000};
};

// One reply of the server. Error replies only appear inside a pipeline's results; a single
// command turns them into an Error.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };

  Type type = Type::kNil;
  std::int64_t integer = 0;
  // The text of status, error and string replies (binary safe).
  std::string str;
  std::vector<Reply> elements;

  bool is_nil() const { return type == Type::kNil; }
  // An integer reply, or a string reply holding a decimal integer.
  Result<std::int64_t> AsInt() const;
  // A string or status reply; nil gives kErrRedisNil.
  Result<std::string> AsString() const;
  // An array reply of field/value pairs (HGETALL), in the server's order.
  Result<std::vector<std::pair<std::string, std::string>>> AsPairs() const;
};

// Several commands sent together on one connection.
class Pipeline {
 public:
  Pipeline& Add(std::initializer_list<std::string_view> argv);
  Pipeline& Add(std::vector<std::string> argv);
  std::size_t size() const { return commands_.size(); }
  const std::vector<std::vector<std::string>>& commands() const { return commands_; }

 private:
  std::vector<std::vector<std::string>> commands_;
};

class RedisConn;

// A pool of connections to one Redis server, safe for concurrent use.
class Redis {
 public:
  // Builds the pool and checks the server with PING within 5 seconds. An empty `addr` means
  // localhost:6379; a `pool_size` of 0 or less means ten per hardware thread.
  //
  // Commands pass a breaker: after `breaker.failures_to_open` consecutive calls that could not
  // reach the server (refused or lost connections, time-outs), every call fails at once with
  // kErrRedisUnavailable for `breaker.open_for`, callers waiting for a connection included; then
  // one call probes the server and its outcome closes or reopens the breaker. Error replies of
  // the server count as reaching it.
  static Result<std::unique_ptr<Redis>> Open(const config::RedisConfig& cfg,
                                             RedisOptions options = {});

  ~Redis();
  Redis(const Redis&) = delete;
  Redis& operator=(const Redis&) = delete;

  // Runs one command. An error reply of the server is returned as an Error with its text.
  Result<Reply> Command(std::initializer_list<std::string_view> argv);
  Result<Reply> Command(const std::vector<std::string>& argv);

  // Runs all commands of `pipeline` on one connection. The outer error is a connection failure;
  // each command's own error reply is its entry's error.
  Result<std::vector<Result<Reply>>> Exec(const Pipeline& pipeline);

  // Closes the idle connections; later commands fail with kErrRedisClosed.
  void Close();

  std::int64_t pool_size() const { return pool_size_; }
  Breaker::State breaker_state() const { return breaker_.state(); }
  PoolStats Stats() const;
  // Commands that failed so far: error replies and connection failures alike.
  std::uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }

  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::chrono::seconds kPoolTimeout{4};
  static constexpr std::chrono::seconds kOpenPingTimeout{5};
  // Idle connections not taken again for this long are closed, as in the MySQL pool.
  static constexpr std::chrono::minutes kMaxIdleTime{5};

 private:
  Redis(const config::RedisConfig& cfg, std::string host, int port, std::int64_t pool_size,
        RedisOptions options);

  enum class Reuse { kKeep, kDiscard };
  Result<std::unique_ptr<RedisConn>> Acquire();
  // A connection once the breaker lets the call through; a failed connect counts against it.
  Result<std::unique_ptr<RedisConn>> AcquireAllowed();
  void Release(std::unique_ptr<RedisConn> conn, Reuse reuse);
  Result<std::unique_ptr<RedisConn>> Connect(std::chrono::milliseconds timeout) const;
  Result<Reply> Run(const std::vector<std::string_view>& argv);
  Result<std::vector<Result<Reply>>> execPipeline(const Pipeline& pipeline);
  template <class T>
  T Counted(T result) {
    if (!result.ok()) errors_.fetch_add(1, std::memory_order_relaxed);
    return result;
  }
  // Reports a call's outcome to the breaker; `reached` false for a connection failure.
  void Observe(bool reached) { pool_.Observe(reached); }

  config::RedisConfig cfg_;
  std::string host_;
  int port_;
  std::int64_t pool_size_;
  std::chrono::milliseconds io_timeout_;
  Breaker breaker_;
  Pool<RedisConn> pool_;  // after the breaker it reports to
  std::atomic<std::uint64_t> errors_{0};
};

}  // namespace vardelle::database
