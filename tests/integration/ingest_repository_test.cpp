// The ingest and feedback stores against the real MariaDB.

#include <gtest/gtest.h>

#include "absl/time/clock.h"
#include "database/migrate.h"
#include "feedback/repository.h"
#include "ingest/repository.h"
#include "startup/schema.h"
#include "support/test_env.h"
#include "timex/timex.h"

namespace vardelle::ingest {
namespace {

class IngestRepositoryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(timex::Init("Asia/Shanghai").ok()); }
  void SetUp() override {
    db_ = database_.Open();
    ASSERT_TRUE(database::AutoMigrate(*db_, startup::GameSchema()).ok());
  }

  std::vector<database::Row> Rows(std::string_view sql) {
    Result<std::vector<database::Row>> rows = db_->Query(sql);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() ? *rows : std::vector<database::Row>{};
  }

  ::vardelle::testing::TempDatabase database_;
  std::unique_ptr<database::MySQL> db_;
};

TEST_F(IngestRepositoryTest, InsertEventsWritesAllRowsAndRefusesEmptyOrOversizedBatches) {
  Repository repo(*db_);
  const absl::Time at = absl::FromUnixMillis(1700000000123);
  std::vector<Event> rows;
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

  EXPECT_FALSE(repo.InsertEvents({}).ok());
  rows.push_back(rows.front());
  EXPECT_FALSE(repo.InsertEvents(rows).ok());
  EXPECT_EQ(Rows("SELECT id FROM events").size(), 100u);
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
    EXPECT_EQ(rows[0].Time(0), t0);
    EXPECT_EQ(rows[0].Time(1), s.at);
    EXPECT_EQ(rows[0].String(2), s.want_version);
    EXPECT_EQ(rows[0].String(3), s.want_platform);
  }
  // Column limits are the database's: an over-long value is an error.
  EXPECT_FALSE(repo.UpsertDevice("dev", std::string(33, 'v'), "", t0).ok());
}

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

TEST_F(IngestRepositoryTest, FeedbackCreateFillsStatusAndTimesUnlessGiven) {
  feedback::Repository repo(*db_);
  feedback::Feedback plain;
  plain.content = "hi";
  const absl::Time before = absl::Now() - absl::Milliseconds(1);
  Result<std::uint64_t> first = repo.Create(plain);
  ASSERT_TRUE(first.ok()) << first.error().message();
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
  EXPECT_EQ(rows[0].Time(3), rows[0].Time(2));
  EXPECT_EQ(rows[0].String(4), "");
  EXPECT_EQ(rows[1].String(1), "resolved");
  EXPECT_EQ(rows[1].Time(2), given);
  EXPECT_EQ(rows[1].Time(3), given + absl::Hours(1));
}

}  // namespace
}  // namespace vardelle::ingest
