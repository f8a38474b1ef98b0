#include "database/mysql_bind.h"

#include <errmsg.h>
#include <mysql.h>

#include <string>
#include <variant>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"

namespace vardelle::database {
namespace {

// Result columns start with this much room; longer values are fetched again in full.
constexpr unsigned long kInitialColumnBuffer = 64;

// The fields are wall-clock time in the process's local zone, the same zone FromMySQLTime reads
// them back in. An infinite absl::Time has a year far outside 0 to 9999 and gets the error too. A
// fraction of .123456 s becomes 123 ms and is stored as 123000 microseconds.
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
  // The zero date '0000-00-00' is no moment on the calendar, so it becomes a NULL cell.
  if (mt.year == 0 && mt.month == 0 && mt.day == 0) return std::monostate{};
  const absl::CivilSecond cs(mt.year, mt.month, mt.day, mt.hour, mt.minute, mt.second);
  // Where clocks go back and an hour occurs twice, FromCivil picks the first occurrence.
  return absl::FromCivil(cs, absl::LocalTimeZone()) +
         absl::Microseconds(static_cast<std::int64_t>(mt.second_part));
}

// Storage for one argument that its MYSQL_BIND points into. Numbers and times are copied here; for
// text and bytes only the length is, and the buffer points at the string inside Params, which must
// therefore outlive the execute call.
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
  // The library takes the number of binds from the statement, not from the array, so a shorter
  // array would be read past its end.
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return Error(absl::StrCat("sql: expected ", expected, " arguments, got ", params.size()));
  }
  // Both vectors get their final size before an address is taken; growing slots inside the loop
  // would leave earlier binds pointing at freed memory.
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
      // Without this flag the same 64 bits would be sent as signed, and 18446744073709551615 would
      // arrive as -1.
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
      // The BLOB type marks the data as binary, so the server applies no character set conversion
      // to it.
      bindText(b, s, MYSQL_TYPE_BLOB, bytes->data);
    } else if (const auto* t = std::get_if<absl::Time>(&v)) {
      VARDELLE_ASSIGN_OR_RETURN(s.t, ToMySQLTime(*t));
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

// Landing place for one column, overwritten by each fetch, so FetchRows copies the value into a
// cell before it asks for the next row.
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

// Reads the whole result set of an executed statement, row by row off the connection: the
// rows are copied out anyway, and a result buffered by mysql_stmt_store_result stays allocated
// in the statement after mysql_stmt_free_result, so every cached statement of every pooled
// connection would keep the largest result it ever read.
Status FetchRows(MYSQL* mysql, MYSQL_STMT* stmt, std::vector<Row>* rows) {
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

  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) {
    Error err = StmtError(stmt);
    mysql_stmt_free_result(stmt);
    return err;
  }
  Status status;
  for (;;) {
    const int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) {
      // An error the server sent instead of the next row is left on the connection.
      status = mysql_stmt_errno(stmt) != 0 ? StmtError(stmt)
                                           : ServerError(mysql_errno(mysql), mysql_sqlstate(mysql), mysql_error(mysql));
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

}  // namespace

Status Execute(Conn& conn, std::string_view sql, const Params& params, std::vector<Row>* rows,
               ExecResult* result, bool* retry_safe) {
  *retry_safe = false;
  VARDELLE_ASSIGN_OR_RETURN(MYSQL_STMT* stmt, conn.Prepare(sql, retry_safe));

  std::vector<ParamSlot> slots;
  std::vector<MYSQL_BIND> binds;
  VARDELLE_TRY(BindParams(stmt, params, slots, binds));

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
    Status s = FetchRows(conn.mysql(), stmt, rows);
    if (!s.ok()) {
      if (ConnectionLost(ErrorCode(s.error()))) {
        conn.MarkBroken();
      } else {
        // A result set that failed after its first packet (a lock wait time-out) leaves the
        // cached statement expecting more: its next run would wait for an answer that never
        // comes.
        (void)mysql_stmt_reset(stmt);
      }
    }
    return s;
  }
  if (mysql_stmt_field_count(stmt) > 0) {
    // A statement with a result set run through Exec: drain it so the connection stays usable.
    std::vector<Row> ignored;
    VARDELLE_TRY(FetchRows(conn.mysql(), stmt, &ignored));
    result->affected_rows = ignored.size();
    return Status::Ok();
  }
  result->affected_rows = mysql_stmt_affected_rows(stmt);
  result->last_insert_id = mysql_stmt_insert_id(stmt);
  return Status::Ok();
}

}  // namespace vardelle::database
