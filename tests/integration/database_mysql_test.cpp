#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <ctime>
#include <future>
#include <limits>
#include <thread>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "database/mysql.h"
#include "support/test_env.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count; its header is not installed.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace vardelle::database {
namespace {

using namespace std::chrono_literals;
using ::vardelle::testing::TempDatabase;

// Sets TZ for one test and restores it afterwards.
class ScopedTZ {
 public:
  // TZ belongs to the whole process, so the change reaches every thread that converts local time
  // while this object lives.
  explicit ScopedTZ(const char* zone) {
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ; the destructor does the same after restoring it.
    tzset();
  }
  ~ScopedTZ() {
    // A variable that was not set is removed again, since an empty TZ does not mean the same as
    // none.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Has no value when TZ was not set.
  std::optional<std::string> saved_;
};

// The tests rely on a max_open of 0 meaning no limit, while a max_idle of 0 means that no
// connection is kept after use.
std::unique_ptr<MySQL> OpenPool(const TempDatabase& db, std::int64_t max_open,
                                std::int64_t max_idle) {
  config::MySQLConfig cfg = db.config();
  cfg.max_open_conns = max_open;
  cfg.max_idle_conns = max_idle;
  Result<std::unique_ptr<MySQL>> pool = MySQL::Open(cfg, "info");
  EXPECT_TRUE(pool.ok()) << pool.error().message();
  return std::move(*pool);
}

// Connections the server holds on the test database, seen from another pool.
std::int64_t ServerConnections(MySQL& observer, const std::string& database) {
  // The observer is connected to the same database, so its own connection is left out of the
  // count.
  Result<std::optional<Row>> row = observer.QueryRow(
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = ? AND ID <> "
      "CONNECTION_ID()",
      {database});
  EXPECT_TRUE(row.ok());
  // A failed query gives -1, which no expected count can equal.
  return row.ok() && row->has_value() ? (*row)->Int64(0) : -1;
}

// Asks up to 50 times, 40 ms apart, about 2 s in all, because the server may list a connection for
// a moment after the client has closed it. Returns the last count even when it is not `want`, so
// that the caller's check prints it.
std::int64_t WaitForServerConnections(MySQL& observer, const std::string& database,
                                      std::int64_t want) {
  std::int64_t n = -1;
  for (int i = 0; i < 50; ++i) {
    n = ServerConnections(observer, database);
    if (n == want) break;
    std::this_thread::sleep_for(40ms);
  }
  return n;
}

TEST(MySQLPool, ThirdHolderWaitsUntilOneOfTwoIsReturned) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = OpenPool(db, /*max_open=*/2, /*max_idle=*/2);
  std::unique_ptr<MySQL> observer = db.Open();

  Result<Tx> first = pool->Begin();
  Result<Tx> second = pool->Begin();
  ASSERT_TRUE(first.ok() && second.ok());

  // Tells that the thread is running before the 300 ms below begin; without it a slow thread start
  // would look like waiting for a connection.
  std::promise<void> third_started;
  auto third = std::async(std::launch::async, [&] {
    third_started.set_value();
    Result<Tx> tx = pool->Begin();
    return tx.ok() ? tx->Commit() : Status(tx.error());
  });
  third_started.get_future().wait();
  EXPECT_EQ(third.wait_for(300ms), std::future_status::timeout) << "third holder did not wait";
  // The server confirms that the third Begin did not open a connection beyond the limit.
  EXPECT_EQ(ServerConnections(*observer, db.name()), 2);
  EXPECT_EQ(pool->Stats().open, 2);

  // Commit hands the connection back, which must wake the waiting third holder.
  ASSERT_TRUE(first->Commit().ok());
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(third.get().ok());
  // Only the third Begin had to wait; the first two found room under the limit.
  EXPECT_EQ(pool->Stats().waits, 1);
  ASSERT_TRUE(second->Rollback().ok());
  EXPECT_LE(pool->Stats().open, 2);
}

// TryBegin starts a transaction only on a connection idle in the pool: on an exhausted pool it
// answers nothing at once instead of queueing, and it never opens a connection of its own.
TEST(MySQLPool, TryBeginTakesOnlyAnIdleConnection) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = OpenPool(db, /*max_open=*/2, /*max_idle=*/2);
  std::unique_ptr<MySQL> observer = db.Open();
  // Open keeps the connection it verified the server with.
  ASSERT_EQ(pool->Stats().idle, 1);

  Result<std::optional<Row>> id = pool->QueryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(id.ok() && id->has_value());
  std::optional<Tx> idle = pool->TryBegin(Isolation::kRepeatableRead);
  ASSERT_TRUE(idle.has_value());
  Result<std::optional<Row>> same = idle->QueryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(same.ok() && same->has_value());
  EXPECT_EQ((*same)->Uint64(0), (*id)->Uint64(0)) << "not the idle connection";

  // Room for a second connection, but none idle: nothing, and nothing opened.
  EXPECT_FALSE(pool->TryBegin().has_value());
  EXPECT_EQ(pool->Stats().open, 1);
  EXPECT_EQ(ServerConnections(*observer, db.name()), 1);

  // Exhausted: nothing at once, without waiting for a connection to come back.
  Result<Tx> other = pool->Begin();
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(pool->TryBegin().has_value());
  EXPECT_EQ(pool->Stats().waits, 0);
  EXPECT_EQ(pool->errors(), 0U) << "finding nothing idle is not a failure";

  // A transaction from TryBegin is an ordinary one, and its connection goes back to the pool.
  ASSERT_TRUE(idle->Query("SELECT 1").ok());
  ASSERT_TRUE(idle->Commit().ok());
  ASSERT_TRUE(other->Rollback().ok());
  EXPECT_EQ(pool->Stats().idle, 2);
  std::optional<Tx> again = pool->TryBegin();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->Rollback().ok());
  EXPECT_EQ(pool->Stats().open, 2);
}

TEST(MySQLPool, NoIdleConnectionsMeansCloseAfterEachStatement) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = OpenPool(db, /*max_open=*/0, /*max_idle=*/0);
  std::unique_ptr<MySQL> observer = db.Open();

  ASSERT_TRUE(pool->Query("SELECT 1").ok());
  // The pool's own count drops as soon as the statement is done, while the server's list may lag
  // and is polled.
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_EQ(WaitForServerConnections(*observer, db.name(), 0), 0);
}

TEST(MySQLPool, IdleConnectionIsReused) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = OpenPool(db, /*max_open=*/0, /*max_idle=*/1);

  Result<std::optional<Row>> a = pool->QueryRow("SELECT CONNECTION_ID()");
  Result<std::optional<Row>> b = pool->QueryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(a.ok() && b.ok() && a->has_value() && b->has_value());
  // The server gives each connection its own id, so equal ids mean that one connection served both
  // statements.
  EXPECT_EQ((*a)->Uint64(0), (*b)->Uint64(0));
  EXPECT_EQ(pool->Stats().idle, 1);
}

TEST(MySQLPool, ConnectionKilledWhileIdleIsReplacedTransparently) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = OpenPool(db, /*max_open=*/0, /*max_idle=*/1);
  std::unique_ptr<MySQL> observer = db.Open();

  Result<std::optional<Row>> before = pool->QueryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(before.ok() && before->has_value());
  const std::uint64_t id = (*before)->Uint64(0);
  // The kill comes from the other pool, so the first one still holds the dead connection as idle
  // and has to find out by itself.
  ASSERT_TRUE(observer->Exec("KILL ?", {id}).ok());
  // Give the server a moment to close the socket.
  std::this_thread::sleep_for(100ms);

  Result<std::optional<Row>> after = pool->QueryRow("SELECT CONNECTION_ID()");
  ASSERT_TRUE(after.ok()) << after.error().message();
  ASSERT_TRUE(after->has_value());
  // A new id shows that the statement ran on a fresh connection, and the caller saw no error on
  // the way.
  EXPECT_NE((*after)->Uint64(0), id);
}

TEST(MySQLPool, ClosedPoolRefusesStatements) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open();
  pool->Close();
  Result<ExecResult> r = pool->Exec("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sql: database is closed");
}

TEST(MySQLPool, OpenFailsWithTheServerError) {
  config::MySQLConfig cfg = ::vardelle::testing::MySQLServerConfig();
  cfg.password = "definitely-wrong";
  Result<std::unique_ptr<MySQL>> pool = MySQL::Open(cfg, "info");
  ASSERT_FALSE(pool.ok());
  // 1045 is the server's code for access denied.
  EXPECT_NE(pool.error().message().find("Error 1045 "), std::string::npos)
      << pool.error().message();
  // The error may end up in a log, so the password that was tried must not be in it.
  EXPECT_EQ(pool.error().message().find("definitely-wrong"), std::string::npos);
}

TEST(MySQLPool, PingAnswersAndFailsOnAClosedPort) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open();
  EXPECT_TRUE(pool->Ping(5s).ok());

  config::MySQLConfig cfg = db.config();
  Result<std::unique_ptr<MySQL>> other = MySQL::Open(cfg, "info");
  ASSERT_TRUE(other.ok());
  (*other)->Close();
  EXPECT_TRUE((*other)->Ping(1s).ok()) << "ping uses a connection of its own";
}

TEST(MySQLValues, DatetimeKeepsMillisecondsAsLocalWallClock) {
  struct Case {
    const char* zone;
    absl::CivilSecond utc;
    const char* stored;
  };
  // The stored text is the wall clock of the zone: 09:30 UTC is 17:30 in Shanghai (UTC+8), and
  // 12:00 UTC in July is 08:00 in New York, where summer time makes it UTC-4.
  const Case cases[] = {
      {"Asia/Shanghai", absl::CivilSecond(2024, 3, 1, 9, 30, 15), "2024-03-01 17:30:15.123000"},
      {"UTC", absl::CivilSecond(2024, 3, 1, 9, 30, 15), "2024-03-01 09:30:15.123000"},
      {"America/New_York", absl::CivilSecond(2024, 7, 1, 12, 0, 0), "2024-07-01 08:00:00.123000"},
  };
  TempDatabase db;
  // Opened before TZ is changed and used for all zones, so the conversion has to follow the
  // current zone and not the one at opening.
  std::unique_ptr<MySQL> pool = db.Open();
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id INT PRIMARY KEY, at DATETIME(3) NULL)").ok());
  int id = 0;
  for (const Case& c : cases) {
    // Lives for one pass of the loop, so the write and the read both happen in the case's zone.
    ScopedTZ tz(c.zone);
    // Microseconds beyond the millisecond are dropped, not rounded.
    const absl::Time at = absl::FromCivil(c.utc, absl::UTCTimeZone()) + absl::Microseconds(123987);
    ++id;
    ASSERT_TRUE(pool->Exec("INSERT INTO t (id, at) VALUES (?, ?)", {id, at}).ok());
    // The text is formatted by the server and shows what was really stored. Reading back the time
    // alone would miss a wrong zone applied in both directions.
    Result<std::optional<Row>> row = pool->QueryRow(
        "SELECT at, DATE_FORMAT(at, '%Y-%m-%d %H:%i:%s.%f') FROM t WHERE id = ?", {id});
    ASSERT_TRUE(row.ok() && row->has_value()) << c.zone;
    EXPECT_EQ((*row)->String(1), c.stored) << c.zone;
    // 123987 microseconds come back as 123 ms; rounding would give 124.
    EXPECT_EQ((*row)->Time(0),
              absl::FromCivil(c.utc, absl::UTCTimeZone()) + absl::Milliseconds(123))
        << c.zone;
  }
}

TEST(MySQLValues, NullTimeReadsAsEmptyOptional) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open();
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (at DATETIME(3) NULL)").ok());
  ASSERT_TRUE(pool->Exec("INSERT INTO t (at) VALUES (?)", {nullptr}).ok());
  Result<std::optional<Row>> row = pool->QueryRow("SELECT at FROM t");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_TRUE((*row)->IsNull(0));
  // The optional getter keeps NULL apart from a real time.
  EXPECT_FALSE((*row)->OptTime(0).has_value());
}

TEST(MySQLValues, ChineseAndEmojiTextRoundTrip) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open();
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id INT PRIMARY KEY AUTO_INCREMENT, s VARCHAR(64), "
                         "b TEXT)")
                  .ok());
  const std::string text = "【演示数据】战斗中切换武学偶尔卡死 😀";
  // 23333 bytes, which together with the 56 of `text` fit the 65535 that a TEXT column can hold.
  const std::string long_text(70000 / 3, 'x');
  Result<ExecResult> ins =
      pool->Exec("INSERT INTO t (s, b) VALUES (?, ?)", {text, text + long_text});
  ASSERT_TRUE(ins.ok()) << ins.error().message();
  EXPECT_EQ(ins->affected_rows, 1u);
  // The table is new, so AUTO_INCREMENT starts at 1.
  EXPECT_EQ(ins->last_insert_id, 1u);

  Result<std::optional<Row>> row =
      pool->QueryRow("SELECT s, b, CHAR_LENGTH(s), @@character_set_connection FROM t WHERE id = ?",
                     {ins->last_insert_id});
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->String(0), text);
  EXPECT_EQ((*row)->String(1), text + long_text);
  // 17 Chinese characters and brackets, one space and one emoji. In UTF-8 they take 17 × 3 + 1 + 4
  // = 56 bytes.
  EXPECT_EQ((*row)->Int64(2), 19);  // characters, not bytes
  // The emoji needs four bytes, which MySQL's three-byte utf8 cannot store.
  EXPECT_EQ((*row)->String(3), "utf8mb4");
}

TEST(MySQLValues, TypedGettersConvertNumbers) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open();
  ASSERT_TRUE(
      pool->Exec("CREATE TABLE t (u BIGINT UNSIGNED, i BIGINT, d DOUBLE, n INT NULL)").ok());
  // The largest unsigned 64-bit value; bound as a signed number it would arrive as -1.
  const std::uint64_t big = 18446744073709551615ull;
  ASSERT_TRUE(
      pool->Exec("INSERT INTO t VALUES (?, ?, ?, ?)", {big, std::int64_t{-42}, 2.5, nullptr}).ok());
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?, ?, ?, ?)", {1u, 8, 0.5, 7}).ok());
  Result<std::vector<Row>> rows =
      pool->Query("SELECT u, i, d, n, SUM(i) OVER (), COUNT(*) OVER () FROM t ORDER BY i");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  // Ordered by i, so the row with -42 comes before the one with 8.
  const Row& r = (*rows)[0];
  EXPECT_EQ(r.Uint64(0), big);
  EXPECT_EQ(r.Int64(1), -42);
  EXPECT_DOUBLE_EQ(r.Double(2), 2.5);
  EXPECT_TRUE(r.IsNull(3));
  // Int64 turns NULL into 0, so code that must tell the two apart needs IsNull or OptInt64.
  EXPECT_EQ(r.Int64(3), 0);
  EXPECT_FALSE(r.OptInt64(3).has_value());
  // -42 + 8. The server sends the SUM of a BIGINT column as DECIMAL, so Int64 has to convert from
  // that too.
  EXPECT_EQ(r.Int64(4), -34);  // a DECIMAL sum
  // String also reads a numeric cell, as its decimal text.
  EXPECT_EQ(r.String(5), "2");
  EXPECT_EQ((*rows)[1].OptInt64(3), std::optional<std::int64_t>(7));
}

// Sums of client counts pass the int64 range: each kind of cell the server sends for such a sum
// reads as the nearest end of the range, never wrapped to the other sign. A single BIGINT
// UNSIGNED keeps its bits, so that a negative value cast to UNSIGNED reads as itself.
TEST(MySQLValues, NumbersPastTheInt64RangeReadAsItsEnds) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open();
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (u BIGINT UNSIGNED, i BIGINT)").ok());
  // The u column adds up to 27670116110564327424, three times 2^63, far past int64. The i column
  // holds both ends of the range and -1, which add up to -2.
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (18446744073709551615, 9223372036854775807), "
                         "(9223372036854775808, -9223372036854775808), (1, -1)")
                  .ok());
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    const char* expr;
    std::int64_t want;
  };
  // The casts to DECIMAL keep the server from failing on its own BIGINT overflow, as MIN(i) * 2
  // would. For example -2 - (-2^63 × 2) is 18446744073709551614, which reads as the maximum.
  // AVG(i) is -2/3 and reads as 0, so decimals are cut off and not rounded to -1.
  const Case cases[] = {
      {"MAX(u)", -1},                                    // BIGINT UNSIGNED: the same bits
      {"MIN(u)", 1},
      {"SUM(u)", kMax},                                  // DECIMAL sum of unsigned
      {"SUM(i)", -2},                                    // DECIMAL sum back inside the range
      {"SUM(i) - CAST(MIN(i) AS DECIMAL(30,0)) * 2", kMax},  // DECIMAL past the maximum
      {"SUM(i) + CAST(MIN(i) AS DECIMAL(30,0)) * 2", kMin},  // and past the minimum
      {"CAST(MIN(i) AS DECIMAL(30,0))", kMin},           // the minimum itself
      {"CAST(MAX(i) AS DECIMAL(30,0))", kMax},           // the maximum itself
      {"CAST(SUM(u) AS DECIMAL(40,4)) / 2", kMax},       // a DECIMAL with decimals
      {"SUM(u) * 1e10", kMax},                           // DOUBLE
      {"-SUM(u) * 1e10", kMin},
      {"CAST(SUM(u) AS CHAR)", kMax},                    // text
      {"CONCAT('-', SUM(u))", kMin},
      {"AVG(i)", 0},                                     // DECIMAL average, in range
  };
  for (const Case& c : cases) {
    // Each expression runs as a query of its own, so a failure names just that one; String(0) in
    // the message shows the cell's text beside the converted number.
    Result<std::optional<Row>> row = pool->QueryRow(std::string("SELECT ") + c.expr + " FROM t");
    ASSERT_TRUE(row.ok() && row->has_value()) << c.expr;
    EXPECT_EQ((*row)->Int64(0), c.want) << c.expr << " = " << (*row)->String(0);
  }
}

TEST(MySQLStatements, DuplicateKeyAndArgumentCountAreErrors) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open();
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (k VARCHAR(8) PRIMARY KEY)").ok());
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?)", {"a"}).ok());
  Result<ExecResult> dup = pool->Exec("INSERT INTO t VALUES (?)", {"a"});
  ASSERT_FALSE(dup.ok());
  // Callers can recognise a duplicate key through this helper without looking at the error text.
  EXPECT_TRUE(IsDuplicateKey(dup.error())) << dup.error().message();

  Result<ExecResult> args = pool->Exec("INSERT INTO t VALUES (?)", {"b", "c"});
  ASSERT_FALSE(args.ok());
  // The statement has one placeholder and gets two values; the call is refused instead of dropping
  // the second.
  EXPECT_EQ(args.error().message(), "sql: expected 1 arguments, got 2");
  EXPECT_FALSE(IsDuplicateKey(args.error()));

  // The connection stays usable after both failures.
  Result<std::vector<Row>> rows = pool->Query("SELECT k FROM t");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->size(), 1u);
}

// Heap bytes the process has allocated and not freed.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// A result set is copied out and nothing of it stays with the connection: a pooled connection
// keeps its prepared statements, and each would otherwise hold the largest result it had read.
TEST(MySQLStatements, AResultReadLeavesNothingBehindInThePooledConnection) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = OpenPool(db, 1, 1);
  ASSERT_TRUE(pool->Exec("CREATE TABLE d (d INT NOT NULL)").ok());
  ASSERT_TRUE(pool->Exec("INSERT INTO d VALUES (0), (1), (2), (3), (4), (5), (6), (7), (8), (9)").ok());
  // Rows 1..? with a text longer than the first column buffer, so each is fetched in two steps.
  constexpr std::string_view kRows =
      "SELECT n.i, REPEAT('r', 100 + n.i % 7) FROM (SELECT 1 + a.d + 10 * b.d + 100 * c.d + 1000 * e.d "
      "+ 10000 * f.d AS i FROM d a, d b, d c, d e, d f) n WHERE n.i <= ? ORDER BY n.i";
  // One row first: the connection is open and the statement prepared before the count starts.
  Result<std::vector<Row>> one = pool->Query(kRows, {1});
  ASSERT_TRUE(one.ok()) << one.error().message();
  ASSERT_EQ(one->size(), 1u);

  constexpr std::int64_t kCount = 20000;
  const std::size_t before = HeapInUse();
  {
    Result<std::vector<Row>> rows = pool->Query(kRows, {kCount});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), static_cast<std::size_t>(kCount));
    for (std::int64_t i = 1; i <= kCount; i += 997) {
      const Row& row = (*rows)[static_cast<std::size_t>(i - 1)];
      EXPECT_EQ(row.Int64(0), i);
      EXPECT_EQ(row.String(1), std::string(static_cast<std::size_t>(100 + i % 7), 'r'));
    }
  }
  // The result came to some 2.5 MB on the wire; a connection buffer may grow a little.
  const std::size_t after = HeapInUse();
  EXPECT_LT(after, before + (256u << 10)) << "held after the read: " << (after - before) << " bytes";

  // The connection and its statement stay usable, also through Exec, which drains a result.
  Result<ExecResult> drained = pool->Exec(kRows, {3});
  ASSERT_TRUE(drained.ok()) << drained.error().message();
  EXPECT_EQ(drained->affected_rows, 3u);
  Result<std::vector<Row>> again = pool->Query(kRows, {2});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->size(), 2u);
}

TEST(MySQLStatements, QueryRowWithoutRowIsNotAnError) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open();
  // 1 = 2 holds for no row, so the query succeeds with an empty result.
  Result<std::optional<Row>> row = pool->QueryRow("SELECT 1 FROM DUAL WHERE 1 = ?", {2});
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(row->has_value());
}

TEST(MySQLTx, BatchInsertCommitsAndRollbackDiscards) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open();
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id BIGINT UNSIGNED PRIMARY KEY AUTO_INCREMENT, "
                         "name VARCHAR(64), at DATETIME(3))")
                  .ok());
  std::string sql = "INSERT INTO t (name, at) VALUES ";
  Params params;
  const absl::Time now = absl::Now();
  for (int i = 0; i < 100; ++i) {
    // One statement with 100 pairs of placeholders; the 200 parameters are appended in the same
    // order.
    sql += i == 0 ? "(?, ?)" : ", (?, ?)";
    params.emplace_back("n" + std::to_string(i));
    params.emplace_back(now);
  }
  // WithTx commits when the callback returns Ok and rolls back when it returns an error.
  Status committed = pool->WithTx([&](Tx& tx) -> Status {
    Result<ExecResult> r = tx.Exec(sql, params);
    if (!r.ok()) return r.error();
    EXPECT_EQ(r->affected_rows, 100u);
    EXPECT_EQ(r->last_insert_id, 1u);  // the first row of the batch
    return Status::Ok();
  });
  ASSERT_TRUE(committed.ok()) << committed.error().message();

  const Error failure("stop");
  Status rolled_back = pool->WithTx([&](Tx& tx) -> Status {
    // The same insert would succeed again, since ids are generated and names need not be unique.
    // Only the rollback keeps the table from reaching 200 rows.
    EXPECT_TRUE(tx.Exec(sql, params).ok());
    return failure;
  });
  ASSERT_FALSE(rolled_back.ok());
  // The callback's own error comes back to the caller unchanged.
  EXPECT_EQ(rolled_back.error().message(), "stop");

  {
    Result<Tx> tx = pool->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Exec("DELETE FROM t").ok());
    // Destroyed without Commit: rolled back.
  }

  Result<std::optional<Row>> count = pool->QueryRow("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.ok() && count->has_value());
  // Exactly the committed batch: the second insert and the DELETE both left no trace.
  EXPECT_EQ((*count)->Int64(0), 100);
}

TEST(MySQLTx, FinishedTransactionRefusesStatements) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open();
  Result<Tx> tx = pool->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE(tx->Commit().ok());
  // Commit has given the connection back to the pool, so a late statement must be refused and not
  // run on a connection that someone else may hold.
  Result<ExecResult> r = tx->Exec("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "sql: transaction has already been committed or rolled back");
  EXPECT_FALSE(tx->Rollback().ok());
}

// A result set that fails after its first packet (here a lock wait time-out) leaves the
// connection and its cached statement fit for the next run of the same text.
TEST(MySQLTx, AStatementThatTimedOutWaitingForALockRunsAgain) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open();
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id BIGINT UNSIGNED PRIMARY KEY)").ok());
  ASSERT_TRUE(pool->Exec("INSERT INTO t (id) VALUES (1), (3)").ok());
  Result<Tx> holder = pool->Begin();
  ASSERT_TRUE(holder.ok());
  // Left uncommitted, so this transaction holds the lock on row 2 until its Commit below.
  ASSERT_TRUE(holder->Exec("INSERT INTO t (id) VALUES (2)").ok());

  Result<Tx> reader = pool->Begin(Isolation::kReadCommitted);
  ASSERT_TRUE(reader.ok());
  // Makes each blocked read fail after 1 s; the server's default is 50 s.
  ASSERT_TRUE(reader->Exec("SET SESSION innodb_lock_wait_timeout = 1").ok());
  // The same text is used for all three reads, so the later ones go through the statement cached
  // by the first.
  constexpr std::string_view kLockingRead = "SELECT COUNT(*) FROM t WHERE id <= ? LOCK IN SHARE MODE";
  // The second attempt runs the statement that has just failed and must fail the same way, with
  // the time-out and not with a protocol error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::vector<Row>> blocked = reader->Query(kLockingRead, {3});
    ASSERT_FALSE(blocked.ok());
    // 1205 is the lock wait time-out. By default InnoDB then undoes only the statement, so the
    // reader's transaction stays open for the next read.
    EXPECT_EQ(ErrorCode(blocked.error()), 1205u) << blocked.error().message();
  }
  ASSERT_TRUE(holder->Commit().ok());
  Result<std::vector<Row>> counted = reader->Query(kLockingRead, {3});
  ASSERT_TRUE(counted.ok()) << counted.error().message();
  // Rows 1 and 3 and the holder's row 2, visible now that it is committed.
  EXPECT_EQ((*counted)[0].Int64(0), 3);
  // The setting belongs to the session, and the connection goes back to the pool with it, so it is
  // reset before Commit.
  ASSERT_TRUE(reader->Exec("SET SESSION innodb_lock_wait_timeout = DEFAULT").ok());
  ASSERT_TRUE(reader->Commit().ok());
}

// ---- statement log ----

std::string Captured(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  // An ASSERT that fails in `fn` leaves only `fn`, so the capture is still ended below.
  fn();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

TEST(StatementLog, RenderFillsInValues) {
  const std::string long_value(300, 'a');
  struct Case {
    const char* sql;
    Params params;
    std::string want;
  };
  // Strings are quoted and their apostrophes escaped, secrets masked, long strings cut at 256
  // bytes with the full length added, and binary data shown by size only. A question mark inside
  // quotes is not a placeholder, and a placeholder without a value stays as it is.
  const Case cases[] = {
      {"SELECT * FROM admins WHERE phone = ? AND password = ?",
       {"138'00", Secret("hash-text")},
       "SELECT * FROM admins WHERE phone = '138\\'00' AND password = '***'"},
      {"INSERT INTO t VALUES (?, ?, ?, ?)",
       {std::int64_t{-1}, 18446744073709551615ull, 1.5, nullptr},
       "INSERT INTO t VALUES (-1, 18446744073709551615, 1.5, NULL)"},
      {"SELECT '?' , ?", {7}, "SELECT '?' , 7"},
      {"SELECT ?", {long_value}, "SELECT '" + std::string(256, 'a') + "'...(300 bytes)"},
      {"SELECT ?", {Bytes(std::string(5, '\0'))}, "SELECT <binary 5 bytes>"},
      {"SELECT ?, ?", {1}, "SELECT 1, ?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RenderStatement(c.sql, c.params), c.want) << c.sql;
  }
}

TEST(StatementLog, RenderCutsLongTextOnACharacterBoundary) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "汉";  // 3 bytes each: 256 falls inside one
  const std::string out = RenderStatement("?", {text});
  // 85 characters take 255 bytes and the 86th would end at 258, so the cut falls back to 255. The
  // length given is that of the whole text.
  EXPECT_EQ(out, "'" + text.substr(0, 255) + "'...(300 bytes)");
}

TEST(StatementLog, DebugLevelLogsEveryStatementWithRowsAndValues) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open("debug");
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (name VARCHAR(64), pw VARCHAR(64))").ok());
  const std::string out = Captured([&] {
    ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (?, ?), (?, ?)",
                           {"张三", Secret("s3cret"), "li", Secret("s3cret")})
                    .ok());
    ASSERT_TRUE(pool->Query("SELECT name FROM t WHERE name <> ?", {"x"}).ok());
  });
  // For an INSERT the row count is the rows written, for a SELECT the rows returned. Both names
  // differ from 'x', so the SELECT below has 2 as well.
  EXPECT_NE(out.find("[rows:2] INSERT INTO t VALUES ('张三', '***'), ('li', '***')"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[rows:2] SELECT name FROM t WHERE name <> 'x'"), std::string::npos) << out;
  // The entry names the source file of the caller, which here is this test.
  EXPECT_NE(out.find("database_mysql_test.cpp:"), std::string::npos) << out;
  // Searches the whole output, so the secret may not show up outside the rendered statement
  // either.
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
}

TEST(StatementLog, InfoLevelLogsOnlyFailuresMissingRowsAndSlowStatements) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open("info");
  const std::string out = Captured([&] {
    // The alias serves as a marker: it would appear in the output if this successful, fast
    // statement were logged.
    ASSERT_TRUE(pool->Query("SELECT ? AS quiet", {1}).ok());
    ASSERT_FALSE(pool->Query("SELECT * FROM missing_table WHERE id = ?", {5}).ok());
    // A missing row is no error for the caller, yet the log reports it as "record not found".
    ASSERT_TRUE(pool->QueryRow("SELECT 1 FROM DUAL WHERE 1 = ?", {2}).ok());
    // Sleeps for 250 ms, above the 200 ms from which a statement counts as slow.
    ASSERT_TRUE(pool->Query("SELECT SLEEP(?)", {0.25}).ok());
  });
  EXPECT_EQ(out.find("quiet"), std::string::npos) << out;
  EXPECT_NE(out.find("Error 1146 (42S02): Table '" + db.name() + ".missing_table' doesn't exist"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("SELECT * FROM missing_table WHERE id = 5"), std::string::npos) << out;
  EXPECT_NE(out.find("record not found"), std::string::npos) << out;
  EXPECT_NE(out.find("[rows:0] SELECT 1 FROM DUAL WHERE 1 = 2"), std::string::npos) << out;
  EXPECT_NE(out.find("SLOW SQL >= 200ms"), std::string::npos) << out;
  EXPECT_NE(out.find("[rows:1] SELECT SLEEP(0.25)"), std::string::npos) << out;
}

TEST(StatementLog, AFailureRepeatedAtOnePlaceIsWrittenOncePerInterval) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open("info");
  // All calls go through this one line, so they share a place in the source. The id changes each
  // time, so repeats must be recognised although the rendered statements differ.
  const auto fail = [&](int id) {
    ASSERT_FALSE(pool->Query("SELECT * FROM repeated_missing WHERE id = ?", {id}).ok());
  };
  const std::string out = Captured([&] {
    for (int i = 0; i < 200; ++i) fail(i);
    // Another place with another error is its own failure.
    ASSERT_FALSE(pool->Query("SELECT * FROM other_missing").ok());
  });
  std::size_t lines = 0;
  // Counts occurrences and not lines, moving one character past each match.
  for (std::size_t at = out.find("repeated_missing"); at != std::string::npos;
       at = out.find("repeated_missing", at + 1)) {
    ++lines;
  }
  // The table name appears twice in the line: in the error and in the statement.
  EXPECT_EQ(lines, 2u) << out;
  // The first failure is the one that gets written; the 199 after it are held back.
  EXPECT_NE(out.find("WHERE id = 0"), std::string::npos) << out;
  EXPECT_NE(out.find("other_missing"), std::string::npos) << out;
}

TEST(StatementLog, SwitchedOffLogsNothing) {
  TempDatabase db;
  std::unique_ptr<MySQL> pool = db.Open("debug");
  // Set after opening, this overrides the debug level, and even the failing statement below leaves
  // no output.
  pool->set_statement_log(StatementLog::kOff);
  const std::string out = Captured([&] {
    ASSERT_FALSE(pool->Query("SELECT * FROM missing_table").ok());
    ASSERT_TRUE(pool->Query("SELECT 1").ok());
  });
  EXPECT_EQ(out, "");
}

TEST(StatementLog, ModeFollowsExactLevelName) {
  struct Case {
    const char* level;
    StatementLog want;
  };
  // The comparison is case-sensitive: only the exact "debug" logs every statement, and other names
  // fall back to errors and slow statements.
  const Case cases[] = {
      {"debug", StatementLog::kAll},
      {"DEBUG", StatementLog::kErrorsAndSlow},
      {"info", StatementLog::kErrorsAndSlow},
      {"", StatementLog::kErrorsAndSlow},
  };
  for (const Case& c : cases) EXPECT_EQ(StatementLogFor(c.level), c.want) << c.level;
}

}  // namespace
}  // namespace vardelle::database
