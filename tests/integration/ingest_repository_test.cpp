// The ingest and feedback stores against the real MariaDB.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "absl/time/clock.h"
#include "database/migrate.h"
#include "feedback/repository.h"
#include "ingest/repository.h"
#include "ingest/schema.h"
#include "startup/schema.h"
#include "support/test_env.h"
#include "timex/timex.h"

namespace vardelle::ingest {
namespace {

// Each test gets a fresh fixture from GoogleTest, so it works on a temporary database of its own
// that SetUp has migrated to the full game schema. Ids and row counts therefore start from
// nothing, and the tests can check exact totals.
class IngestRepositoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(timex::Init("Asia/Shanghai").ok()); }
  // The assertion is fatal, so a failed migration keeps the test body from running against missing
  // tables.
  void SetUp() override {
    db_ = database_.Open();
    ASSERT_TRUE(database::AutoMigrate(*db_, startup::GameSchema()).ok());
  }

  // A failed query records a non-fatal failure and yields an empty vector. Callers must therefore
  // assert the size before they index into the rows.
  std::vector<database::Row> Rows(std::string_view sql) {
    Result<std::vector<database::Row>> rows = db_->Query(sql);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() ? *rows : std::vector<database::Row>{};
  }

  ::vardelle::testing::TempDatabase database_;
  // Declared after database_, so it is destroyed first: the pool closes before the temporary
  // database object goes away.
  std::unique_ptr<database::MySQL> db_;
};

TEST_F(IngestRepositoryTest, InsertEventsWritesAllRowsAndRefusesEmptyOrOversizedBatches) {
  Repository repo(*db_);
  // The odd 123 ms makes the read-back below notice a column or conversion that keeps whole
  // seconds only.
  const absl::Time at = absl::FromUnixMillis(1700000000123);
  std::vector<Event> rows;
  // Row i carries i in its name, props and client_ts. Checking the last row, 99, then shows that
  // the values of a multi-row insert stay with their own row and column.
  for (int i = 0; i < 100; ++i) {
    rows.push_back(Event{.id = 0, .device_id = "d", .session_id = "s", .app_version = "v", .platform = "p",
                         .name = "e" + std::to_string(i), .props = R"({"i":)" + std::to_string(i) + "}",
                         .client_ts = i, .received_at = at});
  }
  Result<std::uint64_t> n = repo.InsertEvents(rows);
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 100u);
  std::vector<database::Row> stored = Rows("SELECT name, props, client_ts, received_at FROM events ORDER BY id");
  ASSERT_EQ(stored.size(), 100u);
  EXPECT_EQ(stored[99].String(0), "e99");
  EXPECT_EQ(stored[99].String(1), R"({"i":99})");
  EXPECT_EQ(stored[99].Int64(2), 99);
  EXPECT_EQ(stored[99].Time(3), at);

  // An empty batch is an error, not a successful insert of zero rows.
  EXPECT_FALSE(repo.InsertEvents({}).ok());
  // One more row makes 101. The count below must still be 100, so the refusal may not leave a part
  // of the batch behind.
  rows.push_back(rows.front());
  EXPECT_FALSE(repo.InsertEvents(rows).ok());
  EXPECT_EQ(Rows("SELECT id FROM events").size(), 100u);
}

// Events of device "d" named after their ids, "" for an event without one.
std::vector<Event> EventsWithIDs(const std::vector<std::string>& ids) {
  // The events differ only in id and name, so whether a row is skipped can depend on nothing but
  // its id.
  std::vector<Event> rows;
  for (const std::string& id : ids) {
    rows.push_back(Event{.id = 0, .device_id = "d", .session_id = "s", .app_version = "v", .platform = "p",
                         .name = "n-" + id, .props = "{}", .client_ts = 0,
                         .received_at = absl::FromUnixMillis(1700000000000), .event_id = id});
  }
  return rows;
}

// The steps share one table, so each batch meets the ids that the earlier ones stored.
TEST_F(IngestRepositoryTest, InsertEventsSkipsAndCountsRowsWhoseIDIsStored) {
  Repository repo(*db_);
  struct Step {
    std::vector<std::string> ids;
    std::uint64_t inserted;
  };
  // In the first batch the second "x" repeats an id of the same statement, and both events without
  // an id are stored: x, y and two more make 4. In the second only z and the event without an id
  // are new, which makes 2. A batch with nothing new succeeds and returns 0.
  const Step steps[] = {
      {{"x", "y", "x", "", ""}, 4},
      {{"y", "x", "z", ""}, 2},
      {{"z"}, 0},
  };
  for (const Step& s : steps) {
    Result<std::uint64_t> n = repo.InsertEvents(EventsWithIDs(s.ids));
    ASSERT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, s.inserted);
  }
  std::vector<database::Row> rows = Rows("SELECT event_id, name FROM events WHERE event_id IS NOT NULL ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].String(0), "x");
  EXPECT_EQ(rows[1].String(0), "y");
  EXPECT_EQ(rows[2].String(0), "z");
  // An empty id is stored as NULL, and a unique key lets NULLs repeat: two such rows come from the
  // first batch and one from the second.
  EXPECT_EQ(Rows("SELECT id FROM events WHERE event_id IS NULL").size(), 3u);

  // Skipping covers duplicate ids only: any other failure still fails the whole statement.
  std::vector<Event> bad = EventsWithIDs({"new-1", "x"});
  // A session id of 65 characters must fail the statement. The batch also holds the stored id "x",
  // so leniency towards duplicates must not hide this error, and "new-1" must not be stored.
  bad[0].session_id = std::string(65, 's');
  EXPECT_FALSE(repo.InsertEvents(bad).ok());
  EXPECT_TRUE(Rows("SELECT id FROM events WHERE event_id = 'new-1'").empty());
}

// Two instances, each with its own pool, insert the same ids at once in different orders.
TEST_F(IngestRepositoryTest, ConcurrentInsertsOfTwoInstancesStoreEachIDOnce) {
  std::unique_ptr<database::MySQL> other = database_.Open();
  Repository first(*db_);
  Repository second(*other);
  constexpr int kWriters = 4;
  constexpr int kRounds = 10;
  constexpr int kIDs = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Sized before the threads start: each writer assigns its own element, so the vector never
    // reallocates and needs no lock.
    std::vector<Result<std::uint64_t>> results(kWriters, Result<std::uint64_t>(std::uint64_t{0}));
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      std::vector<std::string> ids;
      // Every writer sends the same 100 ids, rotated by 29 per writer: writer 0 starts at 0,
      // writer 1 at 29, writer 2 at 58, writer 3 at 87.
      for (int i = 0; i < kIDs; ++i) ids.push_back(std::to_string(round) + "-" + std::to_string((i + w * 29) % kIDs));
      // Odd writers go backwards, writer 1 from 28 down to 0 and then from 99 to 29. Statements
      // that take the same keys in opposite orders can deadlock in the server, and InsertEvents
      // must still succeed.
      if (w % 2 == 1) std::reverse(ids.begin(), ids.end());
      // The rows are built on this thread and moved into the closure, and w is copied, because
      // both change or end with the loop pass. Even writers use the first pool and odd ones the
      // second.
      writers.emplace_back([&, w, rows = EventsWithIDs(ids)] {
        results[static_cast<std::size_t>(w)] = (w % 2 == 0 ? first : second).InsertEvents(rows);
      });
    }
    // All threads are joined before the results are read, and before a fatal assertion can return:
    // destroying a joinable std::thread ends the process.
    for (std::thread& t : writers) t.join();
    std::uint64_t inserted = 0;
    for (const Result<std::uint64_t>& r : results) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      inserted += *r;
    }
    // The four writers offer 400 rows, but each id may be counted as inserted by one of them only,
    // so the sum is 100.
    EXPECT_EQ(inserted, static_cast<std::uint64_t>(kIDs));
    // Rows of earlier rounds stay in the table. The round number before the dash limits the count
    // to this round.
    EXPECT_EQ(Rows("SELECT id FROM events WHERE event_id LIKE '" + std::to_string(round) + "-%'").size(),
              static_cast<std::size_t>(kIDs));
  }
}

// A database from before client event ids: the migration adds the column and the unique key
// with statements the server runs while writes go on, and the old rows stay as they were.
TEST(IngestEventsMigrationTest, AddsTheEventIDKeyOnlineToAnOlderTable) {
  ::vardelle::testing::TempDatabase database;
  // This test does without the fixture, whose SetUp would already have created the current events
  // table.
  std::unique_ptr<database::MySQL> db = database.Open();
  database::Table older = EventTable();
  std::erase_if(older.columns, [](const database::Column& c) { return c.name == "event_id"; });
  std::erase_if(older.indexes, [](const database::Index& i) { return i.unique; });
  // Exactly one column and one index must have been removed, or the table built below would not be
  // the older layout the test is about.
  ASSERT_EQ(older.columns.size() + 1, EventTable().columns.size());
  ASSERT_EQ(older.indexes.size() + 1, EventTable().indexes.size());
  Result<std::string> create = database::CreateTableStatement(older);
  ASSERT_TRUE(create.ok());
  ASSERT_TRUE(db->Exec(*create).ok());
  // The two rows are alike on purpose. Both get a NULL event_id, so the unique key can still be
  // built over them.
  ASSERT_TRUE(db->Exec("INSERT INTO events (device_id, name, props, received_at) VALUES "
                       "('d', 'old', '{}', NOW(3)), ('d', 'old', '{}', NOW(3))")
                  .ok());

  Result<std::optional<database::TableInfo>> before = database::InspectTable(*db, "events");
  ASSERT_TRUE(before.ok() && before->has_value());
  Result<std::vector<std::string>> alters = database::AlterStatements(EventTable(), **before);
  ASSERT_TRUE(alters.ok());
  ASSERT_EQ(alters->size(), 2u);
  for (const std::string& sql : *alters) {
    // The server refuses LOCK=NONE for a change that would block writes.
    Result<database::ExecResult> r = db->Exec(sql + ", LOCK=NONE");
    EXPECT_TRUE(r.ok()) << sql << ": " << r.error().message();
  }
  // The events table is already up to date here, so the full migration must accept it and leave no
  // statement for the comparison that follows.
  ASSERT_TRUE(database::AutoMigrate(*db, startup::GameSchema()).ok());
  Result<std::optional<database::TableInfo>> after = database::InspectTable(*db, "events");
  ASSERT_TRUE(after.ok() && after->has_value());
  Result<std::vector<std::string>> left = database::AlterStatements(EventTable(), **after);
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());

  Result<std::vector<database::Row>> old = db->Query("SELECT COUNT(*) FROM events WHERE event_id IS NULL");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ((*old)[0].Int64(0), 2);
  Repository repo(*db);
  // The second "k" is skipped by the newly added key and the event without an id is stored, which
  // makes 2.
  Result<std::uint64_t> n = repo.InsertEvents(EventsWithIDs({"k", "k", ""}));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*n, 2u);
}

TEST_F(IngestRepositoryTest, UpsertDeviceKeepsFirstSeenAndNonEmptyValues) {
  Repository repo(*db_);
  const absl::Time t0 = absl::FromUnixMillis(1700000000000);
  struct Step {
    const char* version;
    const char* platform;
    absl::Time at;
    const char* want_version;
    const char* want_platform;
  };
  // Each row is one call followed by the values expected after it, on the same device. An empty
  // argument leaves the stored value alone: "1.0" survives the step that only brings "Android".
  const Step steps[] = {
      {"", "", t0, "", ""},
      {"1.0", "", t0 + absl::Seconds(1), "1.0", ""},
      {"", "Android", t0 + absl::Seconds(2), "1.0", "Android"},
      {"", "", t0 + absl::Seconds(3), "1.0", "Android"},
      {"2.0", "iOS", t0 + absl::Seconds(4), "2.0", "iOS"},
      // An earlier moment still wins: the later statement counts.
      {"", "", t0 - absl::Seconds(10), "2.0", "iOS"},
  };
  for (const Step& s : steps) {
    ASSERT_TRUE(repo.UpsertDevice("dev", s.version, s.platform, s.at).ok());
    std::vector<database::Row> rows = Rows("SELECT first_seen, last_seen, app_version, platform FROM devices");
    ASSERT_EQ(rows.size(), 1u);
    // first_seen stays at the first call's moment, even when the last step passes a time ten
    // seconds before it.
    EXPECT_EQ(rows[0].Time(0), t0);
    EXPECT_EQ(rows[0].Time(1), s.at);
    EXPECT_EQ(rows[0].String(2), s.want_version);
    EXPECT_EQ(rows[0].String(3), s.want_platform);
  }
  // Column limits are the database's: an over-long value is an error.
  EXPECT_FALSE(repo.UpsertDevice("dev", std::string(33, 'v'), "", t0).ok());
}

// Repeating a device and day succeeds without adding a row, so four calls leave three rows.
TEST_F(IngestRepositoryTest, UpsertDailyActiveAddsOneRowPerDay) {
  Repository repo(*db_);
  ASSERT_TRUE(repo.UpsertDailyActive("dev", "2024-03-01").ok());
  ASSERT_TRUE(repo.UpsertDailyActive("dev", "2024-03-01").ok());
  ASSERT_TRUE(repo.UpsertDailyActive("dev", "2024-03-02").ok());
  ASSERT_TRUE(repo.UpsertDailyActive("other", "2024-03-01").ok());
  std::vector<database::Row> rows = Rows("SELECT device_id, date FROM daily_active ORDER BY device_id, date");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].String(1), "2024-03-01");
  EXPECT_EQ(rows[1].String(1), "2024-03-02");
  EXPECT_EQ(rows[2].String(0), "other");
}

TEST_F(IngestRepositoryTest, UpsertDailyActiveKeepsTheMomentOfTheFirstRow) {
  Repository repo(*db_);
  const absl::Time t0 = timex::Now();
  const std::string today = timex::DayString(t0);
  ASSERT_TRUE(repo.UpsertDailyActive("dev", today, t0).ok());
  ASSERT_TRUE(repo.UpsertDailyActive("dev", today, t0 + absl::Seconds(1)).ok());
  std::vector<database::Row> rows = Rows("SELECT added_at FROM daily_active");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(absl::ToUnixMillis(rows[0].Time(0)), absl::ToUnixMillis(t0));
}

TEST_F(IngestRepositoryTest, UpsertDeviceLogsEveryChangeOfItsStoredValues) {
  Repository repo(*db_);
  ASSERT_TRUE(db_->Exec("INSERT INTO devices (device_id, first_seen, last_seen) VALUES ('hand', NOW(3), NOW(3))").ok());
  const absl::Time t0 = timex::Now();
  struct Step {
    const char* device;
    const char* version;
    const char* platform;
    // The change logged, "old_version|old_platform>new_version|new_platform" (NULL as "~"), or
    // empty when none.
    const char* logged;
  };
  const Step steps[] = {
      {"dev", "1.0", "", ""},  // a new device
      {"dev", "1.0", "", ""},
      {"dev", "", "Android", "1.0|>1.0|Android"},
      {"dev", "1.0 ", "", "1.0|Android>1.0 |Android"},  // differing bytes
      {"dev", "2.0", "iOS", "1.0 |Android>2.0|iOS"},
      {"dev", "", "", ""},
      {"dev", "", "ios", "2.0|iOS>2.0|ios"},
      {"hand", "", "Windows", "~|~>~|Windows"},
  };
  std::int64_t logged = 0;
  for (const Step& s : steps) {
    ASSERT_TRUE(repo.UpsertDevice(s.device, s.version, s.platform, t0).ok()) << s.logged;
    std::vector<database::Row> rows = Rows(
        "SELECT COUNT(*), CONCAT(COALESCE(MAX(old_version), '~'), '|', COALESCE(MAX(old_platform), '~'), '>', "
        "COALESCE(MAX(new_version), '~'), '|', COALESCE(MAX(new_platform), '~')) FROM device_moves "
        "WHERE id = (SELECT MAX(id) FROM device_moves)");
    ASSERT_EQ(rows.size(), 1u);
    const std::int64_t now_logged = Rows("SELECT COUNT(*) FROM device_moves")[0].Int64(0);
    if (std::string_view(s.logged).empty()) {
      EXPECT_EQ(now_logged, logged) << s.device << " " << s.version << " " << s.platform;
    } else {
      EXPECT_EQ(now_logged, logged + 1) << s.logged;
      EXPECT_EQ(rows[0].String(1), s.logged);
    }
    logged = now_logged;
  }
  // Each logged change is counted with the others in device_changes.
  std::vector<database::Row> changes = Rows("SELECT moves, finished FROM device_changes");
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].Int64(0), logged);
  EXPECT_GE(changes[0].Int64(1), logged);
}

TEST_F(IngestRepositoryTest, FeedbackCreateFillsStatusAndTimesUnlessGiven) {
  feedback::Repository repo(*db_);
  feedback::Feedback plain;
  plain.content = "hi";
  // The column keeps milliseconds while the clock is finer, so a stored time can lie slightly
  // before the moment it was taken. The millisecond of slack allows for that.
  const absl::Time before = absl::Now() - absl::Milliseconds(1);
  Result<std::uint64_t> first = repo.Create(plain);
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Create also writes the new id back into the object it is given.
  EXPECT_EQ(plain.id, *first);

  const absl::Time given = absl::FromUnixMillis(1600000000250);
  feedback::Feedback demo;
  demo.device_id = "demo-d01";
  demo.content = "seeded";
  demo.status = "resolved";
  demo.created_at = given;
  demo.updated_at = given + absl::Hours(1);
  Result<std::uint64_t> second = repo.Create(demo);
  ASSERT_TRUE(second.ok());
  EXPECT_GT(*second, *first);

  std::vector<database::Row> rows = Rows("SELECT id, status, created_at, updated_at, admin_note FROM feedbacks ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].String(1), "open");
  EXPECT_GE(rows[0].Time(2), before);
  EXPECT_LE(rows[0].Time(2), absl::Now() + absl::Milliseconds(1));
  // Both times are filled from one moment, so a new entry does not look edited.
  EXPECT_EQ(rows[0].Time(3), rows[0].Time(2));
  EXPECT_EQ(rows[0].String(4), "");
  EXPECT_EQ(rows[1].String(1), "resolved");
  EXPECT_EQ(rows[1].Time(2), given);
  EXPECT_EQ(rows[1].Time(3), given + absl::Hours(1));
}

}  // namespace
}  // namespace vardelle::ingest
