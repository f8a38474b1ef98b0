/*
 * Runs schema migrations against a real MariaDB and checks the tables, rows, locks and log output
 * they leave behind. Tests first put a database into a starting state (empty, an older layout, or
 * data that cannot be converted), then call AutoMigrate for a whole schema or Migrate for one
 * table. The outcome is read back through InspectTable, and in places AlterStatements must find
 * nothing left to change. Later tests cover the named lock that lets one instance at a time
 * migrate a database. They watch it from a second pool, as the lock belongs to the connection that
 * took it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "absl/time/clock.h"
#include "auth/schema.h"
#include "dashboard/schema.h"
#include "database/migrate.h"
#include "feedback/schema.h"
#include "ingest/schema.h"
#include "logger/logger.h"
#include "startup/schema.h"
#include "support/test_env.h"

namespace vardelle::database {
namespace {

using ::vardelle::testing::TempDatabase;
using namespace std::chrono_literals;

// Returns what fn writes to standard output. A fatal assertion inside fn only leaves fn, so the
// capture is still ended.
std::string Captured(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  // The logger is drained first and the C stream flushed after it. Lines still buffered in either
  // would be missing from the captured text.
  logger::Sync();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// Reads a counter of the whole server, not of the database that db is open on, so one connection
// can account for the work on both databases. Returns -1 if the query fails or finds no such
// counter.
std::int64_t GlobalStatus(MySQL& db, const char* name) {
  Result<std::vector<Row>> rows = db.Query(
      "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = ?",
      {name});
  EXPECT_TRUE(rows.ok());
  return rows.ok() && !rows->empty() ? (*rows)[0].Int64(0) : -1;
}

// The pointer leads into info and is valid only as long as info is. It is null when the table has
// no such column.
const ColumnInfo* FindColumn(const TableInfo& info, std::string_view name) {
  for (const ColumnInfo& c : info.columns) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// As with FindColumn, the pointer belongs to info, so a result that is kept needs a TableInfo that
// is kept too.
const IndexInfo* FindIndex(const TableInfo& info, std::string_view name) {
  for (const IndexInfo& i : info.indexes) {
    if (i.name == name) return &i;
  }
  return nullptr;
}

// A missing table is recorded as a failure and yields an empty TableInfo, in which the two finders
// above then return null.
TableInfo Inspect(MySQL& db, std::string_view table) {
  Result<std::optional<TableInfo>> info = InspectTable(db, table);
  EXPECT_TRUE(info.ok() && info->has_value()) << table;
  return info.ok() && info->has_value() ? **info : TableInfo{};
}

// The two migrations start-up runs.
Status MigrateAdmin(MySQL& db, const MigrateOptions& options = {}) {
  return AutoMigrate(db, startup::AdminSchema(), options);
}
Status MigrateGame(MySQL& db, const MigrateOptions& options = {}) {
  return AutoMigrate(db, startup::GameSchema(), options);
}

// Gives each test an admin and a game database, both still empty: nothing is migrated until the
// test does it. The pools are declared after the databases because their initializers use them,
// and so they are also closed first.
class MigrateTest : public ::testing::Test {
 protected:
  TempDatabase admin_;
  TempDatabase game_;
  std::unique_ptr<MySQL> admin_db_ = admin_.Open();
  std::unique_ptr<MySQL> game_db_ = game_.Open();
};

TEST_F(MigrateTest, CreatesAllSixTablesAsDeclared) {
  ASSERT_TRUE(MigrateAdmin(*admin_db_).ok());
  ASSERT_TRUE(MigrateGame(*game_db_).ok());

  struct Case {
    MySQL* db;
    const Table& table;
  };
  const Case cases[] = {
      {admin_db_.get(), auth::AdminTable()},        {game_db_.get(), feedback::FeedbackTable()},
      {game_db_.get(), ingest::EventTable()},       {game_db_.get(), ingest::DeviceTable()},
      {game_db_.get(), ingest::DailyActiveTable()}, {game_db_.get(), dashboard::DailyStatsTable()},
  };
  for (const Case& c : cases) {
    const TableInfo info = Inspect(*c.db, c.table.name);
    // Fatal because the loop below indexes the server's columns by declared position. It also
    // catches a column that the declaration does not have.
    ASSERT_EQ(info.columns.size(), c.table.columns.size()) << c.table.name;
    for (std::size_t i = 0; i < c.table.columns.size(); ++i) {
      EXPECT_EQ(info.columns[i].name, c.table.columns[i].name) << c.table.name;
    }
    // PRIMARY is the name the server itself gives to the index of a primary key.
    const IndexInfo* pk = FindIndex(info, "PRIMARY");
    ASSERT_NE(pk, nullptr) << c.table.name;
    EXPECT_EQ(pk->columns, c.table.primary_key) << c.table.name;
    for (const Index& index : c.table.indexes) {
      const IndexInfo* found = FindIndex(info, index.name);
      ASSERT_NE(found, nullptr) << index.name;
      EXPECT_EQ(found->columns, index.columns) << index.name;
      EXPECT_EQ(found->unique, index.unique) << index.name;
    }
  }

  const TableInfo events = Inspect(*game_db_, "events");
  EXPECT_EQ(FindColumn(events, "received_at")->column_type, "datetime(3)");
  EXPECT_TRUE(FindColumn(events, "received_at")->nullable);
  const TableInfo feedbacks = Inspect(*game_db_, "feedbacks");
  // The server can spell a default differently from the declaration, so the value goes through
  // NormalizeDefault before it is compared.
  EXPECT_EQ(NormalizeDefault(FindColumn(feedbacks, "status")->column_default), "open");
  const TableInfo admins = Inspect(*admin_db_, "admins");
  EXPECT_EQ(NormalizeDefault(FindColumn(admins, "role")->column_default), "2");
  EXPECT_FALSE(FindColumn(admins, "role")->nullable);

  // A JSON document goes into props; the server checks it.
  EXPECT_TRUE(
      game_db_->Exec("INSERT INTO events (name, props) VALUES (?, ?)", {"a", "{\"k\":1}"}).ok());
  EXPECT_FALSE(
      game_db_->Exec("INSERT INTO events (name, props) VALUES (?, ?)", {"b", "{oops"}).ok());
}

TEST_F(MigrateTest, SecondRunIssuesNoAlter) {
  ASSERT_TRUE(MigrateAdmin(*admin_db_).ok());
  ASSERT_TRUE(MigrateGame(*game_db_).ok());
  // The counters are taken after the first run, so they already include its statements. Since they
  // are server-wide, reading them through the admin pool covers the game migration as well.
  const std::int64_t alters = GlobalStatus(*admin_db_, "COM_ALTER_TABLE");
  const std::int64_t creates = GlobalStatus(*admin_db_, "COM_CREATE_TABLE");

  ASSERT_TRUE(MigrateAdmin(*admin_db_).ok());
  ASSERT_TRUE(MigrateGame(*game_db_).ok());
  EXPECT_EQ(GlobalStatus(*admin_db_, "COM_ALTER_TABLE"), alters);
  EXPECT_EQ(GlobalStatus(*admin_db_, "COM_CREATE_TABLE"), creates);
}

TEST_F(MigrateTest, MissingColumnIsAddedAndRowsKept) {
  // An events table without session_id, app_version and platform, and without any index except the
  // primary key.
  ASSERT_TRUE(game_db_
                  ->Exec("CREATE TABLE events (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY "
                         "KEY, device_id VARCHAR(64), name VARCHAR(64), props JSON, client_ts "
                         "BIGINT, received_at DATETIME(3))")
                  .ok());
  ASSERT_TRUE(game_db_
                  ->Exec("INSERT INTO events (device_id, name, props, client_ts) VALUES (?, ?, ?, "
                         "?), (?, ?, ?, ?)",
                         {"d1", "game_start", "{}", 11, "d2", "battle_win", "{\"x\":2}", 22})
                  .ok());

  // Migrates this one table directly, without the other tables of the game schema.
  ASSERT_TRUE(Migrate(*game_db_, ingest::EventTable()).ok());

  const TableInfo info = Inspect(*game_db_, "events");
  for (const char* added : {"session_id", "app_version", "platform"}) {
    ASSERT_NE(FindColumn(info, added), nullptr) << added;
  }
  EXPECT_NE(FindIndex(info, "idx_events_name_received"), nullptr);
  Result<std::vector<Row>> rows = game_db_->Query(
      "SELECT device_id, name, props, client_ts, session_id FROM events ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].String(0), "d1");
  EXPECT_EQ((*rows)[1].String(1), "battle_win");
  EXPECT_EQ((*rows)[1].String(2), "{\"x\":2}");
  EXPECT_EQ((*rows)[1].Int64(3), 22);
  // Rows written before the column existed hold NULL in it.
  EXPECT_TRUE((*rows)[1].IsNull(4));
}

TEST_F(MigrateTest, ChangedColumnIsModified) {
  // The status column differs in three ways at once: its length is 8 instead of 16, it refuses
  // NULL, and its default is 'new' instead of 'open'. The content column has to turn from VARCHAR
  // into TEXT.
  ASSERT_TRUE(game_db_
                  ->Exec("CREATE TABLE feedbacks (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT "
                         "PRIMARY KEY, status VARCHAR(8) NOT NULL DEFAULT 'new', content "
                         "VARCHAR(20))")
                  .ok());
  // "resolved" just fits the old eight characters. The Chinese text would show a character set
  // damaged by the type change.
  ASSERT_TRUE(
      game_db_
          ->Exec("INSERT INTO feedbacks (status, content) VALUES (?, ?)", {"resolved", "玩家反馈"})
          .ok());

  ASSERT_TRUE(Migrate(*game_db_, feedback::FeedbackTable()).ok());

  const TableInfo info = Inspect(*game_db_, "feedbacks");
  const ColumnInfo* status = FindColumn(info, "status");
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->column_type, "varchar(16)");
  EXPECT_TRUE(status->nullable);
  EXPECT_EQ(NormalizeDefault(status->column_default), "open");
  EXPECT_EQ(FindColumn(info, "content")->column_type, "text");
  Result<std::optional<Row>> row = game_db_->QueryRow("SELECT status, content FROM feedbacks");
  ASSERT_TRUE(row.ok() && row->has_value());
  EXPECT_EQ((*row)->String(0), "resolved");
  EXPECT_EQ((*row)->String(1), "玩家反馈");
}

// A game database from before the covering indexes, with a large events table: the migration
// adds them online, and inserts on another connection complete while the index is being built.
TEST_F(MigrateTest, CoveringIndexesAreAddedWhileInsertsGoOn) {
  const std::vector<std::pair<const Table*, std::string>> added = {
      {&ingest::EventTable(), "idx_events_received_scope_name"},
      {&ingest::DeviceTable(), "idx_devices_first_seen_scope"},
      {&ingest::DailyActiveTable(), "idx_daily_active_date_device"},
  };
  for (const auto& [declared, index] : added) {
    Table older = *declared;
    std::erase_if(older.indexes, [&](const Index& i) { return i.name == index; });
    // A misspelt index name would remove nothing, and the test would then start from a table that
    // needs no change. This stops it.
    ASSERT_EQ(older.indexes.size() + 1, declared->indexes.size()) << index;
    Result<std::string> create = CreateTableStatement(older);
    ASSERT_TRUE(create.ok());
    ASSERT_TRUE(game_db_->Exec(*create).ok()) << *create;
  }
  // 2^18 rows, by doubling, so that the build takes long enough to be seen running.
  ASSERT_TRUE(game_db_
                  ->Exec("INSERT INTO events (device_id, session_id, app_version, platform, name, "
                         "props, received_at) VALUES ('d', 's', '1.0', 'Windows', 'battle_start', "
                         "'{\"level\":1}', NOW(3))")
                  .ok());
  // Each pass inserts a copy of every row, so one row becomes 2, 4, 8 and, after 18 passes,
  // 262,144. The ids vary the device and the time, which gives the index differing keys to sort.
  for (int i = 0; i < 18; ++i) {
    ASSERT_TRUE(game_db_
                    ->Exec("INSERT INTO events (device_id, session_id, app_version, platform, "
                           "name, props, received_at) SELECT CONCAT('d', id % 977), session_id, "
                           "app_version, platform, name, props, received_at - INTERVAL id SECOND "
                           "FROM events")
                    .ok());
  }
  constexpr std::int64_t kSeeded = std::int64_t{1} << 18;

  // A LIKE pattern anchored at the start of the statement, with anything allowed after the index
  // name. The query that looks for it begins with SELECT and so cannot match itself.
  const std::string building =
      "ALTER TABLE `events` ADD INDEX `idx_events_received_scope_name`%";
  // The observer has its own pool, so that watching needs neither the migrating connection nor the
  // writing one.
  std::unique_ptr<MySQL> observer = game_.Open();
  // Past its preparation, while it reads the rows into the index (a build that locked out
  // writes would hold an insert until it ends).
  auto alter_running = [&] {
    Result<std::vector<Row>> rows = observer->Query(
        "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND STATE = "
        "'altering table'",
        {building});
    // A failed query counts as not running. An error can therefore only lower the number of
    // inserts seen during the build, never raise it.
    return rows.ok() && !rows->empty() && (*rows)[0].Int64(0) > 0;
  };

  std::unique_ptr<MySQL> migrator = game_.Open();
  std::atomic<bool> done{false};
  Status migrated = Status::Ok();
  // Declared after everything the thread uses. If an assertion below returns early, the jthread
  // joins before the pool, the flag and the status are destroyed.
  std::jthread migration([&] {
    migrated = MigrateGame(*migrator);
    // Set after the status is stored, so the loop below ends once the migration has finished,
    // whether it succeeded or not.
    done = true;
  });

  // Inserts go on during the migration, bounded in count and time; an insert counts as having
  // gone through during the build when the build was running both before and after it.
  std::unique_ptr<MySQL> writer = game_.Open();
  const absl::Time give_up = absl::Now() + absl::Seconds(120);
  std::int64_t inserted = 0;
  std::int64_t during_build = 0;
  while (!done && inserted < 200000 && absl::Now() < give_up) {
    const bool before = alter_running();
    Result<ExecResult> r = writer->Exec(
        "INSERT INTO events (device_id, name, props, received_at) VALUES (?, 'login', '{}', "
        "NOW(3))",
        {"w" + std::to_string(inserted)});
    // An insert that the index build makes fail is an error in itself, even if others go through.
    ASSERT_TRUE(r.ok()) << r.error().message();
    ++inserted;
    if (before && alter_running()) ++during_build;
  }
  // The status is written by the other thread and may be read only after this join.
  migration.join();
  ASSERT_TRUE(migrated.ok()) << migrated.error().message();
  EXPECT_GT(during_build, 0) << "no insert went through while the index was built (" << inserted
                             << " inserts)";

  for (const auto& [declared, index] : added) {
    const TableInfo info = Inspect(*game_db_, declared->name);
    const IndexInfo* found = FindIndex(info, index);
    ASSERT_NE(found, nullptr) << index;
    // The expected column order is looked up in the declaration by index name, so the test holds
    // no second copy of it.
    for (const Index& i : declared->indexes) {
      if (i.name == index) {
        EXPECT_EQ(found->columns, i.columns) << index;
      }
    }
  }
  Result<std::optional<Row>> count = game_db_->QueryRow("SELECT COUNT(*) FROM events");
  ASSERT_TRUE(count.ok() && count->has_value());
  // Every seeded row and every insert that reported success must still be there after the
  // rebuilds: 262,144 plus the inserted count.
  EXPECT_EQ((*count)->Int64(0), kSeeded + inserted);
}

// A table the server cannot change online (another engine) still gets its index.
TEST_F(MigrateTest, AnIndexTheServerCannotBuildOnlineIsStillAdded) {
  ASSERT_TRUE(game_db_
                  ->Exec("CREATE TABLE legacy (id INT NOT NULL PRIMARY KEY, kind VARCHAR(16)) "
                         "ENGINE=MyISAM")
                  .ok());
  ASSERT_TRUE(game_db_->Exec("INSERT INTO legacy VALUES (1, 'a'), (2, 'b')").ok());
  const Table legacy{
      .name = "legacy",
      .columns = {{.name = "id", .type = "int", .not_null = true, .default_value = std::nullopt, .auto_increment = false},
                  {.name = "kind", .type = "varchar(16)", .not_null = false, .default_value = std::nullopt,
                   .auto_increment = false}},
      .primary_key = {"id"},
      .indexes = {{.name = "idx_legacy_kind", .columns = {"kind"}, .unique = false}},
  };
  Result<std::vector<std::string>> alters = AlterStatements(legacy, Inspect(*game_db_, "legacy"));
  ASSERT_TRUE(alters.ok());
  // The columns match the declaration, so the index is the only difference and gives a single
  // statement.
  ASSERT_EQ(alters->size(), 1u);
  // Shows that the plain statement fails on this engine. Without that, the success of Migrate
  // below would not prove that it gets by when an online build is refused.
  EXPECT_FALSE(game_db_->Exec(alters->front()).ok()) << "the server builds this online after all";

  const Status migrated = Migrate(*game_db_, legacy);
  ASSERT_TRUE(migrated.ok()) << migrated.error().message();
  // The temporary TableInfo lives until the end of this statement, long enough for the null check
  // on the pointer into it.
  EXPECT_NE(FindIndex(Inspect(*game_db_, "legacy"), "idx_legacy_kind"), nullptr);
  Result<std::optional<Row>> count = game_db_->QueryRow("SELECT COUNT(*) FROM legacy");
  ASSERT_TRUE(count.ok() && count->has_value());
  EXPECT_EQ((*count)->Int64(0), 2);
}

TEST_F(MigrateTest, StatementLogIsOffDuringMigrationOnly) {
  struct Case {
    const char* name;
    const TempDatabase& database;
    std::function<Status(MySQL&)> migrate;
    std::string count;  // a statement the log shows once the migration is over
  };
  // The admin migration's own steps (the legacy check, the promotion) query too.
  const Case cases[] = {
      {"game", game_, [](MySQL& db) { return MigrateGame(db); }, "SELECT COUNT(*) FROM events"},
      {"admin", admin_, [](MySQL& db) { return MigrateAdmin(db); },
       "SELECT COUNT(*) FROM admins"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Opened with the "debug" level, at which the pool logs all its statements, so silence during
    // the migration has to come from the migration.
    std::unique_ptr<MySQL> verbose = c.database.Open("debug");
    const std::string during = Captured([&] { ASSERT_TRUE(c.migrate(*verbose).ok()); });
    // "[rows:" is part of each logged statement line, so one occurrence is enough to show that a
    // statement got into the log.
    EXPECT_EQ(during.find("[rows:"), std::string::npos) << during;
    // The migration must put the pool's setting back, not just leave the log off.
    EXPECT_EQ(verbose->statement_log(), StatementLog::kAll);
    const std::string after = Captured([&] { ASSERT_TRUE(verbose->Query(c.count).ok()); });
    // COUNT(*) returns a single row, hence "[rows:1]" before the statement.
    EXPECT_NE(after.find("[rows:1] " + c.count), std::string::npos) << after;
  }
}

TEST_F(MigrateTest, FailureIsReturnedAndStopsTheSequence) {
  // Duplicate phones make the unique index impossible.
  ASSERT_TRUE(admin_db_
                  ->Exec("CREATE TABLE admins (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT "
                         "PRIMARY KEY, name VARCHAR(64) NOT NULL, phone VARCHAR(32) NOT NULL)")
                  .ok());
  // Both rows share the phone "138", so the server refuses to build the unique index.
  ASSERT_TRUE(
      admin_db_
          ->Exec("INSERT INTO admins (name, phone) VALUES (?, ?), (?, ?)", {"a", "138", "b", "138"})
          .ok());
  Status s = MigrateAdmin(*admin_db_);
  ASSERT_FALSE(s.ok());
  // The server's own error must come through the migration unchanged enough for a caller to
  // recognise a duplicate key.
  EXPECT_TRUE(IsDuplicateKey(s.error())) << s.error().message();

  // feedbacks comes first in the game sequence: a broken one leaves events uncreated.
  ASSERT_TRUE(game_db_
                  ->Exec("CREATE TABLE feedbacks (id BIGINT UNSIGNED NOT NULL PRIMARY KEY, "
                         "created_at VARCHAR(20))")
                  .ok());
  // The text cannot be converted into a time, so changing created_at to its declared type fails.
  ASSERT_TRUE(game_db_->Exec("INSERT INTO feedbacks VALUES (?, ?)", {1, "not a time"}).ok());
  ASSERT_FALSE(MigrateGame(*game_db_).ok());
  Result<std::optional<TableInfo>> events = InspectTable(*game_db_, "events");
  ASSERT_TRUE(events.ok());
  // A successful inspection without a value means that the table does not exist. A failed query
  // would have stopped the test one line earlier.
  EXPECT_FALSE(events->has_value());
}

// The caller's steps rely on the lock: two instances must never run them at the same time.
TEST_F(MigrateTest, CallerStepsRunAroundTheTablesUnderTheLock) {
  std::unique_ptr<MySQL> other = game_.Open();
  // IS_FREE_LOCK gives 0 while some connection holds the lock and 1 when it is free. It is asked
  // through another pool, as another instance would ask it.
  auto lock_held = [&] {
    Result<std::vector<Row>> free =
        other->Query("SELECT IS_FREE_LOCK(?)", {MigrationLockName(game_.name())});
    EXPECT_TRUE(free.ok());
    return free.ok() && free->at(0).Int64(0) == 0;
  };
  auto has_table = [&](MySQL& db) {
    Result<std::optional<TableInfo>> info = InspectTable(db, "daily_stats");
    EXPECT_TRUE(info.ok());
    return info.ok() && info->has_value();
  };
  // What a step found at the moment it was called. The defaulted comparison lets a whole record be
  // checked at once.
  struct Seen {
    std::string step;
    bool same_connection;
    bool locked;
    bool table;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  // Builds a callback that records its surroundings when AutoMigrate calls it. The name is
  // captured by copy because the parameter is gone by then, while the other captures are locals of
  // the test that outlive the call.
  auto step = [&](std::string name) {
    return [&, name](MySQL& db) {
      seen.push_back({name, &db == game_db_.get(), lock_held(), has_table(db)});
      return Status::Ok();
    };
  };
  const Schema schema{
      .tables = {&dashboard::DailyStatsTable()},
      .before = step("before"),
      .after = step("after"),
  };
  ASSERT_TRUE(AutoMigrate(*game_db_, schema).ok());
  // Both steps must get the caller's own MySQL object and run under the lock. Only the table tells
  // them apart: absent before, present after.
  const std::vector<Seen> want = {{"before", true, true, false}, {"after", true, true, true}};
  ASSERT_EQ(seen.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i], want[i]) << seen[i].step << " on the migrating connection "
                                << seen[i].same_connection << ", locked " << seen[i].locked
                                << ", table " << seen[i].table;
  }
  // The lock must not outlast AutoMigrate, or the next instance would wait for nothing.
  EXPECT_FALSE(lock_held());
}

TEST_F(MigrateTest, AFailureStopsTheStepsThatFollow) {
  static constexpr ErrorKind kErrPlanted{"planted step failure"};
  // The space makes the name invalid. The expected message shows that the table is refused by
  // name, before its empty column list matters.
  const Table broken{.name = "bad name", .columns = {}, .primary_key = {}, .indexes = {}};
  struct Case {
    const char* name;
    bool before_fails;
    const Table* table;
    bool after_fails;
    std::string want_error;
    bool want_table;
    bool want_after;
  };
  // A failing first step leaves neither the table nor a call of the last step, and so does a table
  // that cannot be migrated. When the last step fails, the table already exists and stays: the
  // migration is not rolled back.
  const Case cases[] = {
      {"before fails", true, &dashboard::DailyStatsTable(), false, "planted step failure", false,
       false},
      {"a table fails", false, &broken, false, "migrate: bad table name bad name", false, false},
      {"after fails", false, &dashboard::DailyStatsTable(), true, "planted step failure", true,
       true},
  };
  std::unique_ptr<MySQL> other = game_.Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case may have created, so the table check below reflects this case
    // alone.
    ASSERT_TRUE(game_db_->Exec("DROP TABLE IF EXISTS daily_stats").ok());
    bool after_ran = false;
    const Schema schema{
        .tables = {c.table},
        .before = [&](MySQL&) { return c.before_fails ? Status(kErrPlanted) : Status::Ok(); },
        .after =
            [&](MySQL&) {
              after_ran = true;
              return c.after_fails ? Status(kErrPlanted) : Status::Ok();
            },
    };
    Status s = AutoMigrate(*game_db_, schema);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want_error);
    // Looks for daily_stats in each case, also in the one whose schema names only the broken
    // table.
    Result<std::optional<TableInfo>> table = InspectTable(*game_db_, "daily_stats");
    ASSERT_TRUE(table.ok());
    EXPECT_EQ(table->has_value(), c.want_table);
    EXPECT_EQ(after_ran, c.want_after);
    // The lock is freed on failure too.
    Result<std::vector<Row>> free =
        other->Query("SELECT IS_FREE_LOCK(?)", {MigrationLockName(game_.name())});
    ASSERT_TRUE(free.ok());
    EXPECT_EQ(free->at(0).Int64(0), 1);
  }
}

// Instances started together on empty databases: each migrates with a pool of its own, all at
// the same moment, and every one of them must succeed with the declared schema as the result.
TEST_F(MigrateTest, ConcurrentMigrationsOfOneDatabaseAllSucceed) {
  constexpr int kInstances = 6;
  struct Case {
    const char* name;
    const TempDatabase& database;
    std::function<Status(MySQL&)> migrate;
    std::vector<const Table*> tables;
    // Run before the instances start.
    std::function<void()> prepare;
  };
  // Both admin cases use the same database in turn. The first finds it empty, while the second
  // replaces the table that the first has left with an older layout.
  const Case cases[] = {
      {"game", game_, [](MySQL& db) { return MigrateGame(db); },
       {&feedback::FeedbackTable(), &ingest::EventTable(), &ingest::DeviceTable(),
        &ingest::DailyActiveTable(), &dashboard::DailyStatsTable()},
       [] {}},
      {"admin, empty", admin_, [](MySQL& db) { return MigrateAdmin(db); }, {&auth::AdminTable()},
       [] {}},
      {"admin, old layout", admin_, [](MySQL& db) { return MigrateAdmin(db); },
       {&auth::AdminTable()},
       [this] {
         // The table from the previous case has to go before the old layout can be created under
         // the same name.
         ASSERT_TRUE(admin_db_->Exec("DROP TABLE IF EXISTS admins").ok());
         ASSERT_TRUE(admin_db_
                         ->Exec("CREATE TABLE admins (id BIGINT UNSIGNED NOT NULL "
                                "AUTO_INCREMENT PRIMARY KEY, username VARCHAR(64), role TINYINT)")
                         .ok());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    // The pools are opened before any thread starts, so the time it takes to connect does not
    // spread out the migrations.
    std::vector<std::unique_ptr<MySQL>> pools;
    for (int i = 0; i < kInstances; ++i) pools.push_back(c.database.Open());
    std::vector<Status> results(kInstances);
    std::atomic<int> ready{0};
    {
      // The inner scope ends the jthreads, which joins them. The results below are read only once
      // every instance has finished.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kInstances; ++i) {
        threads.emplace_back([&, i] {
          // A simple starting gate: each thread reports in and spins until all six have, so that
          // they reach the lock together.
          ready.fetch_add(1);
          while (ready.load() < kInstances) std::this_thread::yield();
          // Each thread writes only its own element of a vector sized in advance, so no lock is
          // needed.
          results[i] = c.migrate(*pools[i]);
        });
      }
    }
    for (const Status& r : results) EXPECT_TRUE(r.ok()) << r.error().message();
    for (const Table* table : c.tables) {
      Result<std::optional<TableInfo>> info = InspectTable(*pools[0], table->name);
      ASSERT_TRUE(info.ok() && info->has_value()) << table->name;
      Result<std::vector<std::string>> alters = AlterStatements(*table, **info);
      ASSERT_TRUE(alters.ok());
      // GoogleTest evaluates the streamed message only on failure, so front() is never called on
      // an empty list.
      EXPECT_TRUE(alters->empty()) << table->name << ": " << alters->front();
    }
  }
}

TEST_F(MigrateTest, AMigrationWaitsForAnotherInstanceAndGivesUpPastTheBound) {
  // Another instance is migrating: it holds the database's lock on a connection of its own.
  std::unique_ptr<MySQL> other = game_.Open();
  // Held in an optional so that the thread below can give the lock back at a chosen moment by
  // resetting it.
  std::optional<NamedLock> held;
  {
    // With a wait of zero the lock must be free right now, which it is, as nothing has migrated
    // this database yet.
    Result<NamedLock> taken = other->Lock(MigrationLockName(game_.name()), 0s);
    ASSERT_TRUE(taken.ok()) << taken.error().message();
    // Moves the lock out of the result, so held becomes its only owner and resetting it really
    // releases the lock.
    held.emplace(std::move(*taken));
  }
  // The holder does not let go, so the one-second bound runs out and the migration must report
  // that it is busy.
  Status busy = MigrateGame(*game_db_, {.lock_wait = 1s});
  ASSERT_FALSE(busy.ok());
  EXPECT_TRUE(busy.error().Is(kErrMigrationBusy)) << busy.error().message();
  Result<std::optional<TableInfo>> events = InspectTable(*game_db_, "events");
  ASSERT_TRUE(events.ok());
  EXPECT_FALSE(events->has_value()) << "nothing is migrated without the lock";
  // The admin database has a lock of its own.
  EXPECT_TRUE(MigrateAdmin(*admin_db_, {.lock_wait = 1s}).ok());

  // Within the bound the migration waits for the holder, then runs and frees the lock.
  std::jthread release([&held] {
    std::this_thread::sleep_for(300ms);
    held.reset();
  });
  Status waited = MigrateGame(*game_db_, {.lock_wait = 30s});
  release.join();
  ASSERT_TRUE(waited.ok()) << waited.error().message();
  EXPECT_TRUE(InspectTable(*game_db_, "daily_stats").ok());
  Result<std::vector<Row>> free =
      other->Query("SELECT IS_FREE_LOCK(?)", {MigrationLockName(game_.name())});
  ASSERT_TRUE(free.ok());
  // After the wait the migration was the holder itself, so a free lock shows that it released its
  // own.
  EXPECT_EQ(free->at(0).Int64(0), 1);
}

// The two long names are alike except for the 64th and last character, so a name that is merely
// cut short would make them equal.
TEST(LockNameTest, StaysWithinTheServersLimitAndApart) {
  const std::string long_a(64, 'a');
  std::string long_b = long_a;
  long_b.back() = 'b';
  // A short name is kept readable: a prefix of 17 characters and a database name of 13 make 30,
  // under the limit of 64.
  EXPECT_EQ(LockName("migrate", "vardelle_game"), "vardelle:migrate:vardelle_game");
  // Here the prefix and the name would make 81 characters, so the name has to be shortened.
  EXPECT_LE(LockName("migrate", long_a).size(), 64u);
  // If two databases shared a lock name, migrating one would block the other.
  EXPECT_NE(LockName("migrate", long_a), LockName("migrate", long_b));
  // Instances agree on the lock only because equal inputs give an equal name each time.
  EXPECT_EQ(LockName("migrate", long_a), LockName("migrate", long_a));
  EXPECT_NE(LockName("migrate", "x"), LockName("demo", "x"));
}

}  // namespace
}  // namespace vardelle::database
