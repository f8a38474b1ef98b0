#include "database/mysql.h"

#include <errmsg.h>
#include <mysql.h>

#include <charconv>
#include <cstdio>
#include <optional>

#include "absl/time/clock.h"
#include "database/mysql_bind.h"
#include "database/mysql_conn.h"

namespace vardelle::database {
namespace {

constexpr std::string_view kErrClosed = "sql: database is closed";
constexpr std::string_view kErrTxDone =
    "sql: transaction has already been committed or rolled back";
constexpr std::string_view kErrNoRow = "record not found";
// TryBegin found no idle connection; never reaches a caller.
constexpr std::string_view kErrNoIdle = "sql: no idle connection";

}  // namespace

// Matches on the message text, so it depends on errors being worded "Error <number> ...". The
// trailing space keeps a longer number such as 10620 from matching.
bool IsDuplicateKey(const Error& err) { return err.message().starts_with("Error 1062 "); }

// Parses the number back out of the message: "Error 1062 (23000): ..." loses its first 6
// characters, from_chars reads 1062 and stops at the space. Text without a number, a number too
// large for the type, or one not followed by a space gives 0, which callers treat as "no server or
// client code".
unsigned int ErrorCode(const Error& err) {
  std::string_view m = err.message();
  if (!m.starts_with("Error ")) return 0;
  m.remove_prefix(6);
  unsigned int code = 0;
  const auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), code);
  if (ec != std::errc() || end == m.data() + m.size() || *end != ' ') return 0;
  return code;
}

// The prefix and separator take 10 characters, so with a 7-character purpose a database name of up
// to 47 is kept as it is. A longer one becomes "#" and 16 hex digits, 34 characters in all. The
// purpose is never shortened, so it has to be short itself.
std::string LockName(std::string_view purpose, std::string_view database) {
  std::string name = "vardelle:" + std::string(purpose) + ":" + std::string(database);
  if (name.size() <= 64) return name;
  // FNV-1a: the same in every build, so all instances agree on the name.
  std::uint64_t h = 14695981039346656037ull;
  for (char c : database) {
    // Without the cast a byte above 127 would be sign-extended where char is signed, and instances
    // on different platforms would compute different lock names.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  // 16 hex digits and the terminating NUL; %016llx pads with zeros, so the length is fixed.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "vardelle:" + std::string(purpose) + ":#" + hex;
}

// ---- MySQL ----

MySQL::MySQL(const config::MySQLConfig& cfg, StatementLog mode, MySQLOptions options)
    : cfg_(cfg),
      log_mode_(mode),
      options_(options),
      breaker_(options.breaker),
      pool_(breaker_,
            {.max_open = cfg.max_open_conns,
             .max_idle = cfg.max_idle_conns,
             .max_idle_time = MySQL::kMaxIdleTime,
             .stall_check = options.stall_check},
            {.closed = Error(std::string(kErrClosed)), .unavailable = kErrMySQLUnavailable},
            [this] { return ProbeServer(); }) {}

MySQL::~MySQL() { Close(); }

// The first connection is taken without asking the breaker, since no earlier call could have
// opened it. It goes back through Release on both paths before the handle is returned or
// destroyed.
Result<std::unique_ptr<MySQL>> MySQL::Open(const config::MySQLConfig& cfg,
                                           std::string_view log_level, MySQLOptions options) {
  LibraryInit();
  std::unique_ptr<MySQL> db(new MySQL(cfg, StatementLogFor(log_level), options));
  VARDELLE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, db->Acquire());
  if (mysql_ping(conn->mysql()) != 0) {
    Error err = ServerError(mysql_errno(conn->mysql()), mysql_sqlstate(conn->mysql()),
                            mysql_error(conn->mysql()));
    db->Release(std::move(conn), Reuse::kDiscard);
    return err;
  }
  db->Release(std::move(conn), Reuse::kKeep);
  return db;
}

// Gives the pool a test for reusing a connection and a way to make a new one. Age is tested first,
// so an expired connection is turned down without the liveness check.
Result<std::unique_ptr<Conn>> MySQL::Acquire() {
  return pool_.Acquire(
      [](const Conn& conn) { return !conn.Expired(std::chrono::steady_clock::now()) && conn.Alive(); },
      [this] { return Connect(kConnectTimeout); });
}

std::unique_ptr<Conn> MySQL::TryAcquire() {
  return pool_.TryAcquire(
      [](const Conn& conn) { return !conn.Expired(std::chrono::steady_clock::now()) && conn.Alive(); });
}

// Separates failures that say something about the server from those that do not: a numbered error
// counts as reaching it unless the number means a lost connection.
void MySQL::ObserveError(const Error& err) {
  const unsigned int code = ErrorCode(err);
  if (code != 0) {
    Observe(!ConnectionLost(code));
  } else {
    // Closed pool, open breaker: nothing was learnt about the server.
    breaker_.Neutral();
  }
}

// Reuse::kKeep is a request, not a promise: a broken or expired connection is discarded anyway.
// RunPooled relies on this and passes kKeep even after a failure.
void MySQL::Release(std::unique_ptr<Conn> conn, Reuse reuse) {
  const bool reusable =
      reuse == Reuse::kKeep && !conn->broken() && !conn->Expired(std::chrono::steady_clock::now());
  pool_.Release(std::move(conn), reusable ? Pool<Conn>::Reuse::kKeep : Pool<Conn>::Reuse::kDiscard);
}

PoolStats MySQL::Stats() const { return pool_.Stats(); }

void MySQL::Close() { pool_.Close(); }

// Callers pass either `rows` or `result` and null for the other. The breaker is asked once for the
// whole call, so the second attempt does not need its permission again.
Status MySQL::RunPooled(std::string_view sql, const Params& params, std::vector<Row>* rows,
                        ExecResult* result) {
  if (!breaker_.Allow()) {
    countError();
    return kErrMySQLUnavailable;
  }
  Status status;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::unique_ptr<Conn>> conn = Acquire();
    if (!conn.ok()) {
      ObserveError(conn.error());
      countError();
      return conn.error();
    }
    bool retry_safe = false;
    // Drops anything a failed first attempt may have left, so that a retry cannot return rows
    // twice.
    if (rows != nullptr) rows->clear();
    status = Execute(**conn, sql, params, rows, result, &retry_safe);
    // Must come before Release, which takes the connection away.
    Observe(!(*conn)->broken());
    Release(std::move(*conn), Reuse::kKeep);
    // A second attempt happens only if Execute reported that repeating is harmless; otherwise a
    // statement that may have taken effect could run twice.
    if (status.ok() || !retry_safe) break;
  }
  if (!status.ok()) countError();
  return status;
}

namespace {

// Fills either the rows (a query) or the result (a statement).
using Runner = std::function<Status(std::vector<Row>* rows, ExecResult* result)>;

// The time covers all of `run`, which for pooled calls includes waiting for a connection and a
// possible retry. A failure is logged with -1 rows, to tell it from a statement that affected
// none.
Result<ExecResult> TimedExec(StatementLog mode, std::source_location loc, std::string_view sql,
                             const Params& params, const Runner& run) {
  const auto start = std::chrono::steady_clock::now();
  ExecResult result;
  Status s = run(nullptr, &result);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!s.ok()) {
    LogStatement(mode, loc, sql, params, took, -1, &s.error());
    return s.error();
  }
  LogStatement(mode, loc, sql, params, took, static_cast<std::int64_t>(result.affected_rows),
               nullptr);
  return result;
}

Result<std::vector<Row>> TimedQuery(StatementLog mode, std::source_location loc,
                                    std::string_view sql, const Params& params, const Runner& run) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Row> rows;
  Status s = run(&rows, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!s.ok()) {
    LogStatement(mode, loc, sql, params, took, -1, &s.error());
    return s.error();
  }
  LogStatement(mode, loc, sql, params, took, static_cast<std::int64_t>(rows.size()), nullptr);
  return rows;
}

// The whole result is fetched and only its first row kept, so a query that can match many rows
// should limit itself. An empty result is logged with an error but returned as success with no
// row.
Result<std::optional<Row>> TimedQueryRow(StatementLog mode, std::source_location loc,
                                         std::string_view sql, const Params& params,
                                         const Runner& run) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<Row> rows;
  Status s = run(&rows, nullptr);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!s.ok()) {
    LogStatement(mode, loc, sql, params, took, -1, &s.error());
    return s.error();
  }
  if (rows.empty()) {
    const Error none{std::string(kErrNoRow)};
    LogStatement(mode, loc, sql, params, took, 0, &none);
    return std::optional<Row>();
  }
  LogStatement(mode, loc, sql, params, took, 1, nullptr);
  return std::optional<Row>(std::move(rows.front()));
}

}  // namespace

Result<ExecResult> MySQL::Exec(std::string_view sql, const Params& params,
                               std::source_location loc) {
  return TimedExec(statement_log(), loc, sql, params, [&](std::vector<Row>*, ExecResult* r) {
    return RunPooled(sql, params, nullptr, r);
  });
}

Result<std::vector<Row>> MySQL::Query(std::string_view sql, const Params& params,
                                      std::source_location loc) {
  return TimedQuery(statement_log(), loc, sql, params, [&](std::vector<Row>* rows, ExecResult*) {
    return RunPooled(sql, params, rows, nullptr);
  });
}

Result<std::optional<Row>> MySQL::QueryRow(std::string_view sql, const Params& params,
                                           std::source_location loc) {
  return TimedQueryRow(statement_log(), loc, sql, params, [&](std::vector<Row>* rows, ExecResult*) {
    return RunPooled(sql, params, rows, nullptr);
  });
}

// Rounds the time-out up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 0 ms is
// raised to 1. The breaker is neither asked nor told, and the connection closes on return.
Status MySQL::Ping(std::chrono::milliseconds timeout) {
  LibraryInit();
  const auto seconds = std::max<std::int64_t>(1, (timeout.count() + 999) / 1000);
  VARDELLE_ASSIGN_OR_RETURN(std::unique_ptr<Conn> conn, Connect(std::chrono::seconds(seconds)));
  MYSQL* m = conn->mysql();
  if (mysql_ping(m) != 0) return ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
  return Status::Ok();
}

Result<Tx> MySQL::Begin(Isolation isolation) { return Start(isolation, false); }

std::optional<Tx> MySQL::TryBegin(Isolation isolation) {
  Result<Tx> tx = Start(isolation, true);
  if (!tx.ok()) return std::nullopt;
  return std::optional<Tx>(std::move(*tx));
}

Result<Tx> MySQL::Start(Isolation isolation, bool idle_only) {
  // SET TRANSACTION applies to the next transaction only, so the pooled session keeps its level.
  constexpr std::string_view kStart = "START TRANSACTION";
  constexpr std::string_view kReadCommitted = "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
  constexpr std::string_view kRepeatableRead = "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ";
  if (!breaker_.Allow()) {
    countError();
    return kErrMySQLUnavailable;
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::unique_ptr<Conn>> conn = idle_only ? Result<std::unique_ptr<Conn>>(TryAcquire()) : Acquire();
    if (!conn.ok()) {
      ObserveError(conn.error());
      countError();
      return conn.error();
    }
    if (*conn == nullptr) return Error(std::string(kErrNoIdle));
    MYSQL* m = (*conn)->mysql();
    const std::string_view level = isolation == Isolation::kReadCommitted    ? kReadCommitted
                                   : isolation == Isolation::kRepeatableRead ? kRepeatableRead
                                                                             : std::string_view();
    const bool level_set = level.empty() || mysql_real_query(m, level.data(), level.size()) == 0;
    if (level_set && mysql_real_query(m, kStart.data(), kStart.size()) == 0) {
      Observe(true);
      return Tx(*this, std::move(*conn));
    }
    const unsigned int code = mysql_errno(m);
    Observe(!ConnectionLost(code));
    Error err = ServerError(code, mysql_sqlstate(m), mysql_error(m));
    Release(std::move(*conn), ConnectionLost(code) ? Reuse::kDiscard : Reuse::kKeep);
    if (code != CR_SERVER_GONE_ERROR || attempt == 1) {
      countError();
      return err;
    }
  }
  return Error("sql: begin failed");  // not reached
}

// The error of `fn` wins over that of the rollback. `fn` must not end the transaction itself and
// return ok: the Commit here would then report it as already finished.
Status MySQL::WithTx(const std::function<Status(Tx&)>& fn) {
  VARDELLE_ASSIGN_OR_RETURN(Tx tx, Begin());
  Status s = fn(tx);
  if (!s.ok()) {
    (void)tx.Rollback();
    return s;
  }
  return tx.Commit();
}

Result<NamedLock> MySQL::Lock(std::string_view name, std::chrono::seconds wait) {
  constexpr std::string_view kGetLock = "SELECT GET_LOCK(?, ?)";
  LibraryInit();
  if (!breaker_.Allow()) return kErrMySQLUnavailable;
  // The read time-out has to outlast the wait, or the client would give up on GET_LOCK while the
  // server is still legitimately waiting.
  Result<std::unique_ptr<Conn>> conn = Connect(kConnectTimeout, wait + kLockReadMargin);
  if (!conn.ok()) {
    ObserveError(conn.error());
    return conn.error();
  }
  std::vector<Row> rows;
  bool retry_safe = false;
  const Status s = Execute(**conn, kGetLock, {name, static_cast<std::int64_t>(wait.count())},
                           &rows, nullptr, &retry_safe);
  Observe(!(*conn)->broken());
  // On this and the later error returns the connection is destroyed, so no lock can stay behind.
  VARDELLE_TRY(s);
  // 1 taken, 0 the wait ran out, NULL an error of the server (killed, out of memory).
  if (rows.empty() || rows.front().IsNull(0)) {
    return Error("sql: GET_LOCK failed for " + std::string(name));
  }
  if (rows.front().Int64(0) != 1) return kErrLockTimeout;
  return NamedLock(std::string(name), std::move(*conn));
}

// ---- NamedLock ----

NamedLock::NamedLock(std::string name, std::unique_ptr<Conn> conn)
    : name_(std::move(name)), conn_(std::move(conn)) {}

// Leaves the source without a connection, so its destructor releases nothing and the lock has one
// owner.
NamedLock::NamedLock(NamedLock&& other) noexcept
    : name_(std::move(other.name_)), conn_(std::move(other.conn_)) {}

NamedLock::~NamedLock() { Release(); }

// Also called by the destructor; the null check makes a repeated release harmless.
void NamedLock::Release() {
  if (!conn_) return;
  constexpr std::string_view kReleaseLock = "SELECT RELEASE_LOCK(?)";
  std::vector<Row> rows;
  bool retry_safe = false;
  // Closing the connection frees the lock as well, should the statement fail.
  (void)Execute(*conn_, kReleaseLock, {name_}, &rows, nullptr, &retry_safe);
  conn_.reset();
}

// ---- Tx ----

Tx::Tx(MySQL& db, std::unique_ptr<Conn> conn) : db_(&db), conn_(std::move(conn)) {}

// The moved-from transaction has no connection: its destructor does not roll back and its
// statements report it as finished.
Tx::Tx(Tx&& other) noexcept : db_(other.db_), conn_(std::move(other.conn_)) {}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

// A failed statement does not end the transaction; the connection stays here until Commit,
// Rollback or destruction.
Status Tx::Run(std::string_view sql, const Params& params, std::vector<Row>* rows,
               ExecResult* result) {
  if (!conn_) return Error(std::string(kErrTxDone));
  // Inside a transaction nothing is retried: the earlier statements went with the connection.
  bool retry_safe = false;
  Status s = Execute(*conn_, sql, params, rows, result, &retry_safe);
  db_->Observe(!conn_->broken());
  if (!s.ok()) db_->countError();
  return s;
}

Result<ExecResult> Tx::Exec(std::string_view sql, const Params& params, std::source_location loc) {
  return TimedExec(db_->statement_log(), loc, sql, params,
                   [&](std::vector<Row>*, ExecResult* r) { return Run(sql, params, nullptr, r); });
}

Result<std::vector<Row>> Tx::Query(std::string_view sql, const Params& params,
                                   std::source_location loc) {
  return TimedQuery(
      db_->statement_log(), loc, sql, params,
      [&](std::vector<Row>* rows, ExecResult*) { return Run(sql, params, rows, nullptr); });
}

Result<std::optional<Row>> Tx::QueryRow(std::string_view sql, const Params& params,
                                        std::source_location loc) {
  return TimedQueryRow(
      db_->statement_log(), loc, sql, params,
      [&](std::vector<Row>* rows, ExecResult*) { return Run(sql, params, rows, nullptr); });
}

// Any verb other than "COMMIT" rolls back. Error details are read before Release gives the
// connection away, which also leaves `conn_` empty, so a second Commit or Rollback gets kErrTxDone
// even if the first one failed.
Status Tx::Finish(std::string_view verb) {
  if (!conn_) return Error(std::string(kErrTxDone));
  MYSQL* m = conn_->mysql();
  const bool ok = verb == "COMMIT" ? mysql_commit(m) == 0 : mysql_rollback(m) == 0;
  Status s;
  if (!ok) {
    s = ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    db_->Observe(!ConnectionLost(mysql_errno(m)));
    db_->countError();
  }
  // A connection whose transaction end failed is in an unknown state: never reuse it.
  db_->Release(std::move(conn_), ok ? MySQL::Reuse::kKeep : MySQL::Reuse::kDiscard);
  return s;
}

Status Tx::Commit() { return Finish("COMMIT"); }

Status Tx::Rollback() { return Finish("ROLLBACK"); }

}  // namespace vardelle::database
