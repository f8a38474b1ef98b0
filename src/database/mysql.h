#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "common/result.h"
#include "config/config.h"
#include "database/breaker.h"
#include "database/mysql_row.h"
#include "database/mysql_value.h"
#include "database/pool.h"
#include "database/statement_log.h"

// MySQL connection pool over prepared statements. Values always travel as bound parameters.
namespace vardelle::database {

// True when `err` reports a duplicate key (server error 1062).
bool IsDuplicateKey(const Error& err);

// The server or client error number of `err` ("Error 1062 (23000): ..."), 0 for other errors.
unsigned int ErrorCode(const Error& err);

// The last calls found the server unreachable or hung: calls fail at once for a few seconds.
inline constexpr ErrorKind kErrMySQLUnavailable{"sql: server unavailable, failing fast", ErrorCategory::kUnavailable};
// A named lock stayed taken by another connection for the whole wait.
inline constexpr ErrorKind kErrLockTimeout{"sql: named lock still held by another connection", ErrorCategory::kUnavailable};

struct MySQLOptions {
  BreakerOptions breaker;
  // A caller that has waited this long for a free connection while no statement finished
  // checks the server on a fresh connection; when that fails too the breaker opens at once.
  std::chrono::milliseconds stall_check{std::chrono::seconds(1)};
};

// A server-wide lock name for `purpose` on `database`: named locks are not scoped to a
// database, and names longer than 64 characters are refused by MySQL, so a long database name
// is replaced by a stable hash.
std::string LockName(std::string_view purpose, std::string_view database);

class Conn;
class MySQL;

// The isolation level of one transaction; kSession leaves the session's own.
enum class Isolation { kSession, kReadCommitted, kRepeatableRead };

// A named lock of the server (GET_LOCK), held on a connection of its own until Release or
// destruction. The server frees it when that connection ends, so a holder that dies never
// keeps it. Not for concurrent use.
class NamedLock {
 public:
  NamedLock(NamedLock&& other) noexcept;
  NamedLock& operator=(NamedLock&&) = delete;
  ~NamedLock();

  // Releases the lock and closes its connection; later calls do nothing.
  void Release();

 private:
  friend class MySQL;
  NamedLock(std::string name, std::unique_ptr<Conn> conn);

  std::string name_;
  std::unique_ptr<Conn> conn_;
};

// A transaction holding one connection of the pool until Commit or Rollback. Destroying an open
// transaction rolls it back. Not for concurrent use; the pool must outlive it. Statements are
// never retried inside a transaction.
class Tx {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Result<ExecResult> Exec(std::string_view sql, const Params& params = {},
                          std::source_location loc = std::source_location::current());
  Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {},
                                 std::source_location loc = std::source_location::current());
  Result<std::optional<Row>> QueryRow(std::string_view sql, const Params& params = {},
                                      std::source_location loc = std::source_location::current());

  // Ends the transaction; the connection goes back to the pool either way.
  Status Commit();
  Status Rollback();

 private:
  friend class MySQL;
  Tx(MySQL& db, std::unique_ptr<Conn> conn);
  Status Run(std::string_view sql, const Params& params, std::vector<Row>* rows,
             ExecResult* result);
  Status Finish(std::string_view verb);

  MySQL* db_;
  std::unique_ptr<Conn> conn_;
};

// A pool of connections to one database, safe for concurrent use. Every connection speaks
// utf8mb4 over TCP; prepared statements are cached per connection by their text.
class MySQL {
 public:
  // Connects once to verify that the server answers, then keeps that connection (when idle
  // connections are allowed). `log_level` chooses the statement log (StatementLogFor).
  //
  // Statements pass a breaker: after `breaker.failures_to_open` consecutive calls that could
  // not reach the server (refused or lost connections, time-outs), and at once when callers
  // waiting for a connection find the server hung (MySQLOptions::stall_check), every call fails
  // with kErrMySQLUnavailable for `breaker.open_for`, waiting callers included; then one call
  // probes the server. Server errors count as reaching it.
  static Result<std::unique_ptr<MySQL>> Open(const config::MySQLConfig& cfg,
                                             std::string_view log_level,
                                             MySQLOptions options = {});

  ~MySQL();
  MySQL(const MySQL&) = delete;
  MySQL& operator=(const MySQL&) = delete;

  // Runs one statement without a result set.
  Result<ExecResult> Exec(std::string_view sql, const Params& params = {},
                          std::source_location loc = std::source_location::current());
  // Runs one statement and returns all its rows.
  Result<std::vector<Row>> Query(std::string_view sql, const Params& params = {},
                                 std::source_location loc = std::source_location::current());
  // The first row of the result, or nullopt when there is none (logged as a failure).
  Result<std::optional<Row>> QueryRow(std::string_view sql, const Params& params = {},
                                      std::source_location loc = std::source_location::current());

  // Checks the server on a connection of its own, outside the pool limits, within `timeout`
  // (whole seconds, at least one).
  Status Ping(std::chrono::milliseconds timeout);

  // Takes the named lock `name` on a connection of its own, outside the pool limits, waiting
  // up to `wait` (whole seconds; 0: not at all) while another connection holds it. Errors:
  // kErrLockTimeout, the server's.
  Result<NamedLock> Lock(std::string_view name, std::chrono::seconds wait);

  // Starts a transaction on a connection of its own, at `isolation` for this transaction only.
  Result<Tx> Begin(Isolation isolation = Isolation::kSession);
  // Like Begin, but only on a connection that is idle in the pool: never opens one and never
  // waits. Nothing when none is idle, the breaker refuses or the start failed (counted as usual).
  std::optional<Tx> TryBegin(Isolation isolation = Isolation::kSession);
  // Runs `fn` in a transaction: committed when it returns ok, rolled back otherwise (its error
  // is returned).
  Status WithTx(const std::function<Status(Tx&)>& fn);

  // Per-handle switch of the statement log; schema migration turns it off meanwhile.
  void set_statement_log(StatementLog mode) { log_mode_.store(mode); }
  StatementLog statement_log() const { return log_mode_.load(); }

  PoolStats Stats() const;
  Breaker::State breaker_state() const { return breaker_.state(); }
  // Statements, transaction starts and ends that failed so far, server errors included.
  std::uint64_t errors() const { return errors_.load(std::memory_order_relaxed); }
  // The configured database name.
  const std::string& database() const { return cfg_.database; }

  // Closes the idle connections; connections in use close when they come back. Later
  // statements fail.
  void Close();

  // Connections older than this are not reused.
  static constexpr std::chrono::hours kMaxLifetime{1};
  // Idle connections not taken again for this long are closed: the pool keeps what the load
  // of the last minutes needed (periodic work such as the overview's recount every minute
  // included), not every connection a stall once made it open.
  static constexpr std::chrono::minutes kMaxIdleTime{5};

 private:
  friend class Tx;
  MySQL(const config::MySQLConfig& cfg, StatementLog mode, MySQLOptions options);

  enum class Reuse { kKeep, kDiscard };
  Result<std::unique_ptr<Conn>> Acquire();
  // An idle connection, or null (see Pool::TryAcquire).
  std::unique_ptr<Conn> TryAcquire();
  // Begin, on a connection from Acquire, or with `idle_only` from TryAcquire (failing when
  // none is idle).
  Result<Tx> Start(Isolation isolation, bool idle_only);
  void Release(std::unique_ptr<Conn> conn, Reuse reuse);
  // `read_timeout` of zero keeps the usual one.
  Result<std::unique_ptr<Conn>> Connect(std::chrono::seconds timeout,
                                        std::chrono::seconds read_timeout = {}) const;
  // Reports to the breaker whether a call reached the server.
  void Observe(bool reached) { pool_.Observe(reached); }
  void countError() { errors_.fetch_add(1, std::memory_order_relaxed); }
  // The outcome of a call that failed with `err` before or without a connection.
  void ObserveError(const Error& err);
  // A fresh connection and a ping within the probe time-out.
  Status ProbeServer() const;

  // Runs one statement on a pooled connection, retried once on a fresh connection when the
  // old one turned out dead before the statement reached the server.
  Status RunPooled(std::string_view sql, const Params& params, std::vector<Row>* rows,
                   ExecResult* result);

  config::MySQLConfig cfg_;
  std::atomic<StatementLog> log_mode_;
  MySQLOptions options_;
  Breaker breaker_;
  Pool<Conn> pool_;  // after the breaker it reports to
  std::atomic<std::uint64_t> errors_{0};
};

}  // namespace vardelle::database
