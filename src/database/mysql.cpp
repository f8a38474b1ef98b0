#include "database/mysql.h"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"

namespace vardelle::database {
namespace {

constexpr std::chrono::seconds kConnectTimeout{5};
// A stall check must tell a hung server from a busy one quickly.
constexpr std::chrono::seconds kProbeTimeout{2};
// A connection blocked in GET_LOCK reads nothing until the wait ends.
constexpr std::chrono::seconds kLockReadMargin{10};
constexpr unsigned int kReadTimeoutSeconds = 60;
constexpr unsigned int kWriteTimeoutSeconds = 30;
// Bounds the server-side statements a connection holds (multi-row inserts vary in length).
constexpr std::size_t kStatementCacheSize = 256;
constexpr std::size_t kMaxLoggedValue = 256;
// Result columns start with this much room; longer values are fetched again in full.
constexpr unsigned long kInitialColumnBuffer = 64;

constexpr std::string_view kErrClosed = "sql: database is closed";
constexpr std::string_view kErrTxDone =
    "sql: transaction has already been committed or rolled back";
constexpr std::string_view kErrNoRow = "record not found";

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
      throw std::runtime_error("mysql_library_init failed");
    }
  });
}

Error ServerError(unsigned int code, const char* state, const char* message) {
  return Error(absl::StrCat("Error ", code, " (", state, "): ", message));
}

// Errors after which the connection cannot be used again.
bool ConnectionLost(unsigned int code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case 1053:  // server shutdown in progress
    case 1927:  // connection killed
    case 4031:  // disconnected for inactivity
      return true;
    default:
      return false;
  }
}

std::string FormatLocal(absl::Time t, const char* layout) {
  return absl::FormatTime(layout, t, absl::LocalTimeZone());
}

Result<MYSQL_TIME> ToMySQLTime(absl::Time t) {
  const absl::TimeZone::CivilInfo ci = absl::LocalTimeZone().At(t);
  if (ci.cs.year() < 0 || ci.cs.year() > 9999) {
    return Error("sql: time out of DATETIME range: " + absl::FormatTime(t));
  }
  MYSQL_TIME mt{};
  mt.year = static_cast<unsigned int>(ci.cs.year());
  mt.month = static_cast<unsigned int>(ci.cs.month());
  mt.day = static_cast<unsigned int>(ci.cs.day());
  mt.hour = static_cast<unsigned int>(ci.cs.hour());
  mt.minute = static_cast<unsigned int>(ci.cs.minute());
  mt.second = static_cast<unsigned int>(ci.cs.second());
  // DATETIME(3) keeps milliseconds; cut here so MariaDB and MySQL store the same value.
  mt.second_part = static_cast<unsigned long>(absl::ToInt64Milliseconds(ci.subsecond) * 1000);
  mt.time_type = MYSQL_TIMESTAMP_DATETIME;
  return mt;
}

Row::Cell FromMySQLTime(const MYSQL_TIME& mt) {
  if (mt.year == 0 && mt.month == 0 && mt.day == 0) return std::monostate{};
  const absl::CivilSecond cs(mt.year, mt.month, mt.day, mt.hour, mt.minute, mt.second);
  return absl::FromCivil(cs, absl::LocalTimeZone()) +
         absl::Microseconds(static_cast<std::int64_t>(mt.second_part));
}

}  // namespace

// One server connection with its prepared statements.
class Conn {
 public:
  explicit Conn(MYSQL* mysql) : mysql_(mysql), created_(std::chrono::steady_clock::now()) {}
  ~Conn() {
    for (auto& [sql, stmt] : lru_) mysql_stmt_close(stmt);
    mysql_close(mysql_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  MYSQL* mysql() const { return mysql_; }
  bool broken() const { return broken_; }
  void MarkBroken() { broken_ = true; }

  bool Expired(std::chrono::steady_clock::time_point now) const {
    return now - created_ >= MySQL::kMaxLifetime;
  }

  // False when the server has closed the connection (or sent something unasked, such as an
  // inactivity notice) while it sat idle; checked without a round trip.
  bool Alive() const {
    const my_socket fd = mysql_get_socket(mysql_);
    if (fd < 0) return false;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    return poll(&p, 1, 0) == 0;
  }

  // The cached statement for `sql`, prepared on first use. `retry_safe` tells whether a
  // failure happened before anything could have run on the server.
  Result<MYSQL_STMT*> Prepare(std::string_view sql, bool* retry_safe) {
    const std::string key(sql);
    if (auto it = index_.find(key); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
    MYSQL_STMT* stmt = mysql_stmt_init(mysql_);
    if (stmt == nullptr) {
      return ServerError(mysql_errno(mysql_), mysql_sqlstate(mysql_), mysql_error(mysql_));
    }
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
      const unsigned int code = mysql_stmt_errno(stmt);
      Error err = ServerError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
      mysql_stmt_close(stmt);
      if (ConnectionLost(code)) {
        MarkBroken();
        // A prepare has no effect of its own, so running it again elsewhere is harmless.
        *retry_safe = true;
      }
      return err;
    }
    if (lru_.size() >= kStatementCacheSize) {
      index_.erase(lru_.back().first);
      mysql_stmt_close(lru_.back().second);
      lru_.pop_back();
    }
    lru_.emplace_front(key, stmt);
    index_[key] = lru_.begin();
    return stmt;
  }

 private:
  MYSQL* mysql_;
  std::chrono::steady_clock::time_point created_;
  bool broken_ = false;
  std::list<std::pair<std::string, MYSQL_STMT*>> lru_;
  std::unordered_map<std::string, std::list<std::pair<std::string, MYSQL_STMT*>>::iterator> index_;
};

namespace {

struct ParamSlot {
  long long i = 0;
  unsigned long long u = 0;
  double d = 0;
  MYSQL_TIME t{};
  unsigned long length = 0;
};

// The client library only reads input buffers, whatever the pointer type says.
void bindText(MYSQL_BIND& b, ParamSlot& s, enum_field_types type, std::string_view data) {
  s.length = data.size();
  b.buffer_type = type;
  b.buffer = const_cast<char*>(data.data());
  b.buffer_length = s.length;
  b.length = &s.length;
}

Status BindParams(MYSQL_STMT* stmt, const Params& params, std::vector<ParamSlot>& slots,
                  std::vector<MYSQL_BIND>& binds) {
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return Error(absl::StrCat("sql: expected ", expected, " arguments, got ", params.size()));
  }
  slots.assign(params.size(), ParamSlot{});
  binds.assign(params.size(), MYSQL_BIND{});
  for (std::size_t n = 0; n < params.size(); ++n) {
    MYSQL_BIND& b = binds[n];
    ParamSlot& s = slots[n];
    const Value::Variant& v = params[n].get();
    if (std::holds_alternative<std::monostate>(v)) {
      b.buffer_type = MYSQL_TYPE_NULL;
    } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
      s.i = *i;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &s.i;
    } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
      s.u = *u;
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &s.u;
      b.is_unsigned = 1;
    } else if (const auto* d = std::get_if<double>(&v)) {
      s.d = *d;
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &s.d;
    } else if (const auto* text = std::get_if<std::string>(&v)) {
      bindText(b, s, MYSQL_TYPE_STRING, *text);
    } else if (const auto* secret = std::get_if<Secret>(&v)) {
      bindText(b, s, MYSQL_TYPE_STRING, secret->text);
    } else if (const auto* bytes = std::get_if<Bytes>(&v)) {
      bindText(b, s, MYSQL_TYPE_BLOB, bytes->data);
    } else if (const auto* t = std::get_if<absl::Time>(&v)) {
      Result<MYSQL_TIME> mt = ToMySQLTime(*t);
      if (!mt.ok()) return mt.error();
      s.t = *mt;
      b.buffer_type = MYSQL_TYPE_DATETIME;
      b.buffer = &s.t;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) {
    return ServerError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
  }
  return Status::Ok();
}

enum class ColumnKind { kSigned, kUnsigned, kDouble, kTime, kBytes };

struct ColumnSlot {
  ColumnKind kind = ColumnKind::kBytes;
  long long i = 0;
  double d = 0;
  MYSQL_TIME t{};
  std::string buf;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

Error StmtError(MYSQL_STMT* stmt) {
  return ServerError(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

// Reads the whole result set of an executed statement.
Status FetchRows(MYSQL_STMT* stmt, std::vector<Row>* rows) {
  MYSQL_RES* meta = mysql_stmt_result_metadata(stmt);
  if (meta == nullptr) return StmtError(stmt);
  const unsigned int n = mysql_num_fields(meta);
  std::vector<ColumnSlot> slots(n);
  std::vector<MYSQL_BIND> binds(n, MYSQL_BIND{});
  for (unsigned int c = 0; c < n; ++c) {
    const MYSQL_FIELD* f = mysql_fetch_field_direct(meta, c);
    ColumnSlot& s = slots[c];
    MYSQL_BIND& b = binds[c];
    switch (f->type) {
      case MYSQL_TYPE_TINY:
      case MYSQL_TYPE_SHORT:
      case MYSQL_TYPE_INT24:
      case MYSQL_TYPE_LONG:
      case MYSQL_TYPE_LONGLONG:
      case MYSQL_TYPE_YEAR:
        s.kind = (f->flags & UNSIGNED_FLAG) != 0 ? ColumnKind::kUnsigned : ColumnKind::kSigned;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &s.i;
        b.is_unsigned = s.kind == ColumnKind::kUnsigned ? 1 : 0;
        break;
      case MYSQL_TYPE_FLOAT:
      case MYSQL_TYPE_DOUBLE:
        s.kind = ColumnKind::kDouble;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &s.d;
        break;
      case MYSQL_TYPE_DATE:
      case MYSQL_TYPE_DATETIME:
      case MYSQL_TYPE_TIMESTAMP:
        s.kind = ColumnKind::kTime;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &s.t;
        break;
      default:
        s.kind = ColumnKind::kBytes;
        s.buf.resize(kInitialColumnBuffer);
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = s.buf.data();
        b.buffer_length = kInitialColumnBuffer;
        break;
    }
    b.length = &s.length;
    b.is_null = &s.is_null;
    b.error = &s.error;
  }
  mysql_free_result(meta);

  if (mysql_stmt_bind_result(stmt, binds.data()) != 0 || mysql_stmt_store_result(stmt) != 0) {
    Error err = StmtError(stmt);
    mysql_stmt_free_result(stmt);
    return err;
  }
  Status status;
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      status = StmtError(stmt);
      break;
    }
    std::vector<Row::Cell> cells(n);
    for (unsigned int c = 0; c < n; ++c) {
      ColumnSlot& s = slots[c];
      if (s.is_null) continue;
      switch (s.kind) {
        case ColumnKind::kSigned:
          cells[c] = static_cast<std::int64_t>(s.i);
          break;
        case ColumnKind::kUnsigned:
          cells[c] = static_cast<std::uint64_t>(s.i);
          break;
        case ColumnKind::kDouble:
          cells[c] = s.d;
          break;
        case ColumnKind::kTime:
          cells[c] = FromMySQLTime(s.t);
          break;
        case ColumnKind::kBytes:
          if (s.length <= kInitialColumnBuffer) {
            cells[c] = std::string(s.buf.data(), s.length);
          } else {
            std::string full(s.length, '\0');
            unsigned long got = 0;
            MYSQL_BIND b{};
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = full.data();
            b.buffer_length = s.length;
            b.length = &got;
            if (mysql_stmt_fetch_column(stmt, &b, c, 0) != 0) {
              status = StmtError(stmt);
              break;
            }
            cells[c] = std::move(full);
          }
          break;
      }
    }
    if (!status.ok()) break;
    rows->emplace_back(std::move(cells));
  }
  mysql_stmt_free_result(stmt);
  return status;
}

// Runs `sql` on `conn`. Exactly one of `rows` (a query) and `result` (a statement) is set.
Status Execute(Conn& conn, std::string_view sql, const Params& params, std::vector<Row>* rows,
               ExecResult* result, bool* retry_safe) {
  *retry_safe = false;
  Result<MYSQL_STMT*> prepared = conn.Prepare(sql, retry_safe);
  if (!prepared.ok()) return prepared.error();
  MYSQL_STMT* stmt = *prepared;

  std::vector<ParamSlot> slots;
  std::vector<MYSQL_BIND> binds;
  if (Status s = BindParams(stmt, params, slots, binds); !s.ok()) return s;

  if (mysql_stmt_execute(stmt) != 0) {
    const unsigned int code = mysql_stmt_errno(stmt);
    if (ConnectionLost(code)) {
      conn.MarkBroken();
      // "Gone" means the command could not be written, so the server never ran it; "lost"
      // during the statement leaves its effect unknown.
      *retry_safe = code == CR_SERVER_GONE_ERROR;
    }
    return StmtError(stmt);
  }
  if (rows != nullptr) {
    if (mysql_stmt_field_count(stmt) == 0) return Status::Ok();
    Status s = FetchRows(stmt, rows);
    if (!s.ok() && ConnectionLost(mysql_stmt_errno(stmt))) conn.MarkBroken();
    return s;
  }
  if (mysql_stmt_field_count(stmt) > 0) {
    // A statement with a result set run through Exec: drain it so the connection stays usable.
    std::vector<Row> ignored;
    if (Status s = FetchRows(stmt, &ignored); !s.ok()) return s;
    result->affected_rows = ignored.size();
    return Status::Ok();
  }
  result->affected_rows = mysql_stmt_affected_rows(stmt);
  result->last_insert_id = mysql_stmt_insert_id(stmt);
  return Status::Ok();
}

std::string QuoteForLog(std::string_view text) {
  std::string out = "'";
  std::size_t limit = text.size();
  bool cut = false;
  if (limit > kMaxLoggedValue) {
    limit = kMaxLoggedValue;
    // Do not split a UTF-8 sequence.
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    cut = true;
  }
  for (char c : text.substr(0, limit)) {
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += "'";
  if (cut) absl::StrAppend(&out, "...(", text.size(), " bytes)");
  return out;
}

std::string RenderValue(const Value& value) {
  const Value::Variant& v = value.get();
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (const auto* d = std::get_if<double>(&v)) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    return ec == std::errc() ? std::string(buf, end) : "NaN";
  }
  if (const auto* text = std::get_if<std::string>(&v)) return QuoteForLog(*text);
  if (std::holds_alternative<Secret>(v)) return "'***'";
  if (const auto* bytes = std::get_if<Bytes>(&v)) {
    return absl::StrCat("<binary ", bytes->data.size(), " bytes>");
  }
  const absl::Time t = std::get<absl::Time>(v);
  return "'" + FormatLocal(t, "%Y-%m-%d %H:%M:%E3S") + "'";
}

}  // namespace

// ---- Row ----

bool Row::IsNull(std::size_t i) const {
  return std::holds_alternative<std::monostate>(cells_.at(i));
}

std::int64_t Row::Int64(std::size_t i) const {
  const Cell& c = cells_.at(i);
  if (const auto* v = std::get_if<std::int64_t>(&c)) return *v;
  if (const auto* v = std::get_if<std::uint64_t>(&c)) return static_cast<std::int64_t>(*v);
  if (const auto* v = std::get_if<double>(&c)) return static_cast<std::int64_t>(*v);
  if (const auto* v = std::get_if<std::string>(&c)) {
    std::int64_t out = 0;
    if (absl::SimpleAtoi(*v, &out)) return out;
    double d = 0;
    if (absl::SimpleAtod(*v, &d)) return static_cast<std::int64_t>(d);
    return 0;
  }
  if (const auto* v = std::get_if<absl::Time>(&c)) return absl::ToUnixSeconds(*v);
  return 0;
}

std::uint64_t Row::Uint64(std::size_t i) const {
  const Cell& c = cells_.at(i);
  if (const auto* v = std::get_if<std::uint64_t>(&c)) return *v;
  if (const auto* v = std::get_if<std::string>(&c)) {
    std::uint64_t out = 0;
    if (absl::SimpleAtoi(*v, &out)) return out;
  }
  return static_cast<std::uint64_t>(Int64(i));
}

double Row::Double(std::size_t i) const {
  const Cell& c = cells_.at(i);
  if (const auto* v = std::get_if<double>(&c)) return *v;
  if (const auto* v = std::get_if<std::int64_t>(&c)) return static_cast<double>(*v);
  if (const auto* v = std::get_if<std::uint64_t>(&c)) return static_cast<double>(*v);
  if (const auto* v = std::get_if<std::string>(&c)) {
    double out = 0;
    return absl::SimpleAtod(*v, &out) ? out : 0;
  }
  return 0;
}

std::string Row::String(std::size_t i) const {
  const Cell& c = cells_.at(i);
  if (const auto* v = std::get_if<std::string>(&c)) return *v;
  if (const auto* v = std::get_if<std::int64_t>(&c)) return std::to_string(*v);
  if (const auto* v = std::get_if<std::uint64_t>(&c)) return std::to_string(*v);
  if (const auto* v = std::get_if<double>(&c)) return RenderValue(Value(*v));
  if (const auto* v = std::get_if<absl::Time>(&c)) return FormatLocal(*v, "%Y-%m-%d %H:%M:%E3S");
  return "";
}

absl::Time Row::Time(std::size_t i) const {
  const Cell& c = cells_.at(i);
  if (const auto* v = std::get_if<absl::Time>(&c)) return *v;
  return absl::UnixEpoch();
}

std::optional<std::int64_t> Row::OptInt64(std::size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int64(i);
}

std::optional<std::string> Row::OptString(std::size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return String(i);
}

std::optional<absl::Time> Row::OptTime(std::size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Time(i);
}

// ---- statement log ----

StatementLog StatementLogFor(std::string_view log_level) {
  return log_level == "debug" ? StatementLog::kAll : StatementLog::kErrorsAndSlow;
}

bool IsDuplicateKey(const Error& err) { return err.message().starts_with("Error 1062 "); }

unsigned int ErrorCode(const Error& err) {
  std::string_view m = err.message();
  if (!m.starts_with("Error ")) return 0;
  m.remove_prefix(6);
  unsigned int code = 0;
  const auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), code);
  if (ec != std::errc() || end == m.data() + m.size() || *end != ' ') return 0;
  return code;
}

std::string LockName(std::string_view purpose, std::string_view database) {
  std::string name = "vardelle:" + std::string(purpose) + ":" + std::string(database);
  if (name.size() <= 64) return name;
  // FNV-1a: the same in every build, so all instances agree on the name.
  std::uint64_t h = 14695981039346656037ull;
  for (char c : database) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return "vardelle:" + std::string(purpose) + ":#" + hex;
}

std::string RenderStatement(std::string_view sql, const Params& params) {
  std::string out;
  out.reserve(sql.size() + params.size() * 8);
  std::size_t next = 0;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      out += c;
      if (c == '\\' && quote != '`' && i + 1 < sql.size()) {
        out += sql[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (c == '?' && next < params.size()) {
      out += RenderValue(params[next++]);
    } else {
      out += c;
    }
  }
  return out;
}

// Failed statements that repeat: an outage fails the same statement of every request the same
// way, and each line can hold a whole batch of values. Of failures at the same place with the
// same error, one is written per interval; the next one written says how many were left out.
class FailureGate {
 public:
  // The number of failures left out since the last one written, or nullopt to leave this one
  // out too.
  std::optional<std::int64_t> Admit(std::string key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(key);
    if (it == seen_.end()) {
      // Bounded: past the limit the oldest memory is dropped, and failures are written again.
      if (seen_.size() >= kMaxTracked) seen_.clear();
      seen_.emplace(std::move(key), Seen{.written = now});
      return 0;
    }
    if (now - it->second.written < kStatementRepeatInterval) {
      ++it->second.left_out;
      return std::nullopt;
    }
    const std::int64_t left_out = it->second.left_out;
    it->second = Seen{.written = now};
    return left_out;
  }

 private:
  static constexpr std::size_t kMaxTracked = 1024;
  struct Seen {
    std::chrono::steady_clock::time_point written;
    std::int64_t left_out = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
};

FailureGate& Failures() {
  static FailureGate gate;
  return gate;
}

void LogStatement(StatementLog mode, std::source_location loc, std::string_view sql,
                  const Params& params, std::chrono::nanoseconds took, std::int64_t rows,
                  const Error* error) {
  if (mode == StatementLog::kOff) return;
  const bool slow = took >= kSlowThreshold;
  if (mode == StatementLog::kErrorsAndSlow && error == nullptr && !slow) return;

  std::int64_t left_out = 0;
  if (mode == StatementLog::kErrorsAndSlow && error != nullptr) {
    std::string key = absl::StrCat(loc.file_name(), ":", loc.line(), "\n", error->message(), "\n");
    key.append(sql);
    const std::optional<std::int64_t> admitted = Failures().Admit(std::move(key), std::chrono::steady_clock::now());
    if (!admitted) return;
    left_out = *admitted;
  }

  std::string line = FormatLocal(absl::Now(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += std::filesystem::path(loc.file_name()).filename().string();
  line += ':';
  line += std::to_string(loc.line());
  if (error != nullptr) {
    line += ' ';
    line += error->message();
  } else if (slow) {
    absl::StrAppend(&line, " SLOW SQL >= ", kSlowThreshold.count(), "ms");
  }
  char took_text[32];
  std::snprintf(took_text, sizeof took_text, " [%.3fms]",
                std::chrono::duration<double, std::milli>(took).count());
  line += took_text;
  line += rows < 0 ? std::string(" [rows:-] ") : absl::StrCat(" [rows:", rows, "] ");
  line += RenderStatement(sql, params);
  if (left_out > 0) absl::StrAppend(&line, " (", left_out, " more such failures since the last one shown)");
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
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
             .stall_check = options.stall_check},
            {.closed = Error(std::string(kErrClosed)), .unavailable = kErrMySQLUnavailable},
            [this] { return ProbeServer(); }) {}

MySQL::~MySQL() { Close(); }

Result<std::unique_ptr<MySQL>> MySQL::Open(const config::MySQLConfig& cfg,
                                           std::string_view log_level, MySQLOptions options) {
  LibraryInit();
  std::unique_ptr<MySQL> db(new MySQL(cfg, StatementLogFor(log_level), options));
  Result<std::unique_ptr<Conn>> conn = db->Acquire();
  if (!conn.ok()) return conn.error();
  if (mysql_ping((*conn)->mysql()) != 0) {
    Error err = ServerError(mysql_errno((*conn)->mysql()), mysql_sqlstate((*conn)->mysql()),
                            mysql_error((*conn)->mysql()));
    db->Release(std::move(*conn), Reuse::kDiscard);
    return err;
  }
  db->Release(std::move(*conn), Reuse::kKeep);
  return db;
}

Result<std::unique_ptr<Conn>> MySQL::Connect(std::chrono::seconds timeout,
                                             std::chrono::seconds read_timeout_at_least) const {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return Error("sql: out of memory");
  const unsigned int connect_timeout = static_cast<unsigned int>(timeout.count());
  const unsigned int protocol = MYSQL_PROTOCOL_TCP;
  const unsigned int read_timeout =
      std::max({kReadTimeoutSeconds, connect_timeout,
                static_cast<unsigned int>(read_timeout_at_least.count())});
  const unsigned int write_timeout = std::max(kWriteTimeoutSeconds, connect_timeout);
  const my_bool no = 0;
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_options(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_options(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_options(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no);
  mysql_options(m, MYSQL_OPT_RECONNECT, &no);
  const char* database = cfg_.database.empty() ? nullptr : cfg_.database.c_str();
  if (mysql_real_connect(m, cfg_.host.c_str(), cfg_.username.c_str(), cfg_.password.c_str(),
                         database, static_cast<unsigned int>(cfg_.port), nullptr, 0) == nullptr) {
    Error err = ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    mysql_close(m);
    return err;
  }
  return std::make_unique<Conn>(m);
}

Result<std::unique_ptr<Conn>> MySQL::Acquire() {
  return pool_.Acquire(
      [](const Conn& conn) { return !conn.Expired(std::chrono::steady_clock::now()) && conn.Alive(); },
      [this] { return Connect(kConnectTimeout); });
}

Status MySQL::ProbeServer() const {
  Result<std::unique_ptr<Conn>> conn = Connect(kProbeTimeout);
  if (!conn.ok()) return conn.error();
  MYSQL* m = (*conn)->mysql();
  if (mysql_ping(m) != 0) return ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
  return Status::Ok();
}

void MySQL::ObserveError(const Error& err) {
  const unsigned int code = ErrorCode(err);
  if (code != 0) {
    Observe(!ConnectionLost(code));
  } else {
    // Closed pool, open breaker: nothing was learnt about the server.
    breaker_.Neutral();
  }
}

void MySQL::Release(std::unique_ptr<Conn> conn, Reuse reuse) {
  const bool reusable =
      reuse == Reuse::kKeep && !conn->broken() && !conn->Expired(std::chrono::steady_clock::now());
  pool_.Release(std::move(conn), reusable ? Pool<Conn>::Reuse::kKeep : Pool<Conn>::Reuse::kDiscard);
}

PoolStats MySQL::Stats() const { return pool_.Stats(); }

void MySQL::Close() { pool_.Close(); }

Status MySQL::RunPooled(std::string_view sql, const Params& params, std::vector<Row>* rows,
                        ExecResult* result) {
  if (!breaker_.Allow()) return kErrMySQLUnavailable;
  Status status;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::unique_ptr<Conn>> conn = Acquire();
    if (!conn.ok()) {
      ObserveError(conn.error());
      return conn.error();
    }
    bool retry_safe = false;
    if (rows != nullptr) rows->clear();
    status = Execute(**conn, sql, params, rows, result, &retry_safe);
    Observe(!(*conn)->broken());
    Release(std::move(*conn), Reuse::kKeep);
    if (status.ok() || !retry_safe) break;
  }
  return status;
}

namespace {

// Fills either the rows (a query) or the result (a statement).
using Runner = std::function<Status(std::vector<Row>* rows, ExecResult* result)>;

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

Status MySQL::Ping(std::chrono::milliseconds timeout) {
  LibraryInit();
  const auto seconds = std::max<std::int64_t>(1, (timeout.count() + 999) / 1000);
  Result<std::unique_ptr<Conn>> conn = Connect(std::chrono::seconds(seconds));
  if (!conn.ok()) return conn.error();
  MYSQL* m = (*conn)->mysql();
  if (mysql_ping(m) != 0) return ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
  return Status::Ok();
}

Result<Tx> MySQL::Begin() {
  constexpr std::string_view kStart = "START TRANSACTION";
  if (!breaker_.Allow()) return kErrMySQLUnavailable;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::unique_ptr<Conn>> conn = Acquire();
    if (!conn.ok()) {
      ObserveError(conn.error());
      return conn.error();
    }
    MYSQL* m = (*conn)->mysql();
    if (mysql_real_query(m, kStart.data(), kStart.size()) == 0) {
      Observe(true);
      return Tx(*this, std::move(*conn));
    }
    const unsigned int code = mysql_errno(m);
    Observe(!ConnectionLost(code));
    Error err = ServerError(code, mysql_sqlstate(m), mysql_error(m));
    Release(std::move(*conn), ConnectionLost(code) ? Reuse::kDiscard : Reuse::kKeep);
    if (code != CR_SERVER_GONE_ERROR || attempt == 1) return err;
  }
  return Error("sql: begin failed");  // not reached
}

Status MySQL::WithTx(const std::function<Status(Tx&)>& fn) {
  Result<Tx> tx = Begin();
  if (!tx.ok()) return tx.error();
  Status s = fn(*tx);
  if (!s.ok()) {
    (void)tx->Rollback();
    return s;
  }
  return tx->Commit();
}

Result<NamedLock> MySQL::Lock(std::string_view name, std::chrono::seconds wait) {
  constexpr std::string_view kGetLock = "SELECT GET_LOCK(?, ?)";
  LibraryInit();
  if (!breaker_.Allow()) return kErrMySQLUnavailable;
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
  if (!s.ok()) return s.error();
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

NamedLock::NamedLock(NamedLock&& other) noexcept
    : name_(std::move(other.name_)), conn_(std::move(other.conn_)) {}

NamedLock::~NamedLock() { Release(); }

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

Tx::Tx(Tx&& other) noexcept : db_(other.db_), conn_(std::move(other.conn_)) {}

Tx::~Tx() {
  if (conn_) (void)Rollback();
}

Status Tx::Run(std::string_view sql, const Params& params, std::vector<Row>* rows,
               ExecResult* result) {
  if (!conn_) return Error(std::string(kErrTxDone));
  // Inside a transaction nothing is retried: the earlier statements went with the connection.
  bool retry_safe = false;
  Status s = Execute(*conn_, sql, params, rows, result, &retry_safe);
  db_->Observe(!conn_->broken());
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

Status Tx::Finish(std::string_view verb) {
  if (!conn_) return Error(std::string(kErrTxDone));
  MYSQL* m = conn_->mysql();
  const bool ok = verb == "COMMIT" ? mysql_commit(m) == 0 : mysql_rollback(m) == 0;
  Status s;
  if (!ok) {
    s = ServerError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m));
    db_->Observe(!ConnectionLost(mysql_errno(m)));
  }
  // A connection whose transaction end failed is in an unknown state: never reuse it.
  db_->Release(std::move(conn_), ok ? MySQL::Reuse::kKeep : MySQL::Reuse::kDiscard);
  return s;
}

Status Tx::Commit() { return Finish("COMMIT"); }

Status Tx::Rollback() { return Finish("ROLLBACK"); }

}  // namespace vardelle::database
