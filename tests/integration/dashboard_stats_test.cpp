// The daily job against MariaDB: which days the rollup chooses, the figures of a day, the
// handling of failed counts and upserts, RecomputeRange's span, the purge's batches and its
// log lines, and the background schedule of a real job.
#include <algorithm>

#include "dashboard/stats.h"
#include "dashboard_fixture.h"

namespace vardelle::dashboard::testing {
namespace {

using Texts = std::vector<std::string>;

// Reads and runs through the shared server S(), so the helpers are static and hold nothing between
// tests. Days are counted back from today: DayStart(0) is today and DayStart(1) yesterday.
class StatsTest : public DashboardTest {
 protected:
  // daily_stats as "date|new_devices|events|dau", oldest first.
  static Texts Rows() {
    Result<std::vector<database::Row>> rows =
        S().db().Query("SELECT date, new_devices, events, dau FROM daily_stats ORDER BY date");
    // A failed query throws instead of giving an empty list, which would pass the tests that
    // expect no rows.
    if (!rows.ok()) throw std::runtime_error(rows.error().message());
    Texts out;
    for (const auto& r : *rows) {
      out.push_back(r.String(0) + "|" + std::to_string(r.Int64(1)) + "|" + std::to_string(r.Int64(2)) + "|" +
                    std::to_string(r.Int64(3)));
    }
    return out;
  }

  // The days named in "daily_stats: rolled up " lines, in log order.
  static Texts RolledUp() {
    Texts out;
    const std::string marker = "daily_stats: rolled up ";
    for (const std::string& line : S().LogLines(marker)) {
      // A day such as 2024-03-01 takes 10 characters, so the rest of the line is cut off.
      out.push_back(line.substr(line.find(marker) + marker.size(), 10));
    }
    return out;
  }

  // One pass on the calling thread, so tables and log can be checked as soon as it returns.
  static void RunJob(std::int64_t retention = 90) { DailyJob(S().db(), retention).RunOnce(); }

  // `n` events of one device at one moment.
  static void PlantMany(std::size_t n, absl::Time at) {
    // `n` may be 0, as in one of the purge's edge cases; PlantEvents then gets an empty list.
    std::vector<EventRow> rows(n, EventRow{.device_id = "old", .name = "x", .at = at});
    S().PlantEvents(rows);
  }

  static std::int64_t EventCount() { return S().Count("SELECT COUNT(*) FROM events"); }
};

TEST_F(StatsTest, EmptyTablesRollUpNothingAndStillPurge) {
  // Without a devices or daily_stats row there is no day to start from, and events alone do not
  // give one. At 100 days they are past the default retention of 90, so the purge still takes them
  // in one batch.
  PlantMany(3, DayStart(100));
  RunJob();
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(EventCount(), 0);
  EXPECT_EQ(S().LogLines("events purge: deleted batch").size(), 1u);
}

TEST_F(StatsTest, NewestRowYesterdayLeavesNothingToDo) {
  S().PlantDevices({{.device_id = "p", .first_seen = DayStart(5)}});
  // The sevens differ from what a recount would give (no device was first seen yesterday), so a
  // rewritten row would show.
  S().PlantDailyStats(DayText(1), 7, 7, 7);
  RunJob();
  EXPECT_EQ(Rows(), (Texts{DayText(1) + "|7|7|7"}));
  EXPECT_TRUE(RolledUp().empty());
}

TEST_F(StatsTest, NewestRowThreeDaysAgoRollsUpTheTwoFollowingDaysInThePlayerScope) {
  S().PlantDevices({
      {.device_id = "p", .first_seen = DayStart(2, absl::Hours(10)), .app_version = "2.0"},
      {.device_id = "e", .first_seen = DayStart(2, absl::Hours(11)), .platform = "WindowsEditor"},
      {.device_id = "q", .first_seen = DayStart(0)},  // today is never rolled up
  });
  std::vector<EventRow> events;
  for (int i = 0; i < 3; ++i) events.push_back({.device_id = "p", .name = "x", .at = DayStart(2, absl::Hours(12))});
  for (int i = 0; i < 2; ++i) {
    events.push_back({.device_id = "e", .name = "x", .at = DayStart(2, absl::Hours(12)), .platform = "WindowsEditor"});
  }
  // A day runs from its midnight up to, but not including, the next. This event, a millisecond
  // before yesterday's midnight, belongs to day 2 and the following one to day 1.
  events.push_back({.device_id = "p", .name = "x", .at = DayStart(1) - absl::Milliseconds(1)});
  events.push_back({.device_id = "p", .name = "x", .at = DayStart(1)});
  events.push_back({.device_id = "p", .name = "x", .at = DayStart(0)});
  S().PlantEvents(events);
  // The Editor device was active but is not counted; the ghost has no devices row.
  S().PlantActive({{"p", DayText(2)}, {"e", DayText(2)}, {"ghost", DayText(2)}, {"e", DayText(1)}});
  // The newest row is at day 3, so the rollup starts at day 2 and ends with yesterday.
  S().PlantDailyStats(DayText(3), 1, 1, 1);

  RunJob();
  // Day 2 has one new device (p), four events (three at noon and the one just before midnight) and
  // one active device, as the two Editor events, e and the ghost are left out. Day 1 has the
  // midnight event only; its one active device is the Editor's.
  EXPECT_EQ(Rows(), (Texts{DayText(3) + "|1|1|1", DayText(2) + "|1|4|1", DayText(1) + "|0|1|0"}));
  EXPECT_EQ(RolledUp(), (Texts{DayText(2), DayText(1)}));

  // A later run does not revisit the days, even when events of them arrive late.
  S().PlantEvents({{.device_id = "p", .name = "late", .at = DayStart(2, absl::Hours(13))}});
  // The newest row is now yesterday's, so no day is due. A recount of day 2 would have turned its
  // 4 events into 5.
  RunJob();
  EXPECT_EQ(Rows().back(), DayText(1) + "|0|1|0");
  EXPECT_EQ(Rows()[1], DayText(2) + "|1|4|1");
}

TEST_F(StatsTest, AnEmptyTableStartsAtTheDayOfTheFirstDeviceOfAnyPlatform) {
  S().PlantDevices({
      {.device_id = "e", .first_seen = DayStart(4, absl::Hours(23)), .platform = "UnityEditor"},
      {.device_id = "p", .first_seen = DayStart(2)},
  });
  RunJob();
  // The Editor device at day 4 sets where the rollup begins but is not counted as new, so days 4
  // and 3 are written as zeros. Days without activity get a row too, which leaves no gaps.
  EXPECT_EQ(Rows(), (Texts{DayText(4) + "|0|0|0", DayText(3) + "|0|0|0", DayText(2) + "|1|0|0",
                           DayText(1) + "|0|0|0"}));
}

TEST_F(StatsTest, AnUnparsableNewestDateBlocksTheRollupButNotThePurge) {
  S().PlantDevices({{.device_id = "p", .first_seen = DayStart(3)}});
  S().PlantDailyStats(DayText(5), 1, 1, 1);
  // The dates compare as text, and a letter sorts after the digits, so this row is MAX(date)
  // although the other one holds a real day.
  S().PlantDailyStats("not-a-day", 0, 0, 0);
  PlantMany(2, DayStart(200));
  // The bad row is left in place, so the second run meets it again and logs the same error.
  for (int run = 0; run < 2; ++run) RunJob();
  const Texts bad = S().LogLines("daily_stats: bad max(date)");
  ASSERT_EQ(bad.size(), 2u) << "logged on every run";
  EXPECT_NE(bad[0].find(R"("date":"not-a-day")"), std::string::npos) << bad[0];
  EXPECT_NE(bad[0].find("ERROR"), std::string::npos) << bad[0];
  EXPECT_EQ(Rows().size(), 2u);
  EXPECT_EQ(EventCount(), 0);
}

TEST_F(StatsTest, AFailedCountWritesNoRowAndTheNextRunTriesAgain) {
  S().PlantDevices({{.device_id = "p", .first_seen = DayStart(3)}});
  S().PlantActive({{"p", DayText(2)}});
  S().PlantDailyStats(DayText(3), 1, 0, 0);

  // Only the active-device count needs this table. MAX(date) still works, so the run gets as far
  // as day 2 and fails there.
  S().Exec("RENAME TABLE daily_active TO moved_away");
  RunJob();
  // Renamed back before the first ASSERT, which could otherwise leave the test with the table
  // still moved.
  S().Exec("RENAME TABLE moved_away TO daily_active");
  EXPECT_EQ(Rows(), (Texts{DayText(3) + "|1|0|0"})) << "no row for the failed day, none after it";
  const Texts failed = S().LogLines("daily_stats: count failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("\"date\":\"" + DayText(2) + "\""), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("daily_active' doesn't exist"), std::string::npos) << failed[0];

  // The newest row is still day 3, so this run starts at day 2 again. Had the failed run gone on
  // to write day 1, MAX(date) would have moved past day 2 and left it missing.
  RunJob();
  EXPECT_EQ(Rows(), (Texts{DayText(3) + "|1|0|0", DayText(2) + "|0|0|1", DayText(1) + "|0|0|0"}));
}

TEST_F(StatsTest, AFailedUpsertIsLoggedAndStopsTheRun) {
  // With MAX(date) unavailable the start comes from this device, so day 2 is the first upsert
  // tried. Day 1 would be due as well; a single log line shows that it was not attempted.
  S().PlantDevices({{.device_id = "p", .first_seen = DayStart(2)}});
  // Without its table MAX(date) fails too, which counts as an empty table.
  S().Exec("RENAME TABLE daily_stats TO moved_away");
  RunJob();
  S().Exec("RENAME TABLE moved_away TO daily_stats");
  const Texts failed = S().LogLines("daily_stats: upsert failed");
  ASSERT_EQ(failed.size(), 1u) << S().Log();
  EXPECT_NE(failed[0].find("\"date\":\"" + DayText(2) + "\""), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("\"error\":"), std::string::npos) << failed[0];
  EXPECT_TRUE(RolledUp().empty());
}

TEST_F(StatsTest, RecomputeRangeCoversEveryDayFromTheFromDayToTheToDay) {
  const absl::TimeZone sh = timex::Loc();
  // Fixed dates work here because RecomputeRange takes its days from its arguments and not from
  // today.
  const auto at = [&](int d, int hh) { return absl::FromCivil(absl::CivilSecond(2024, 3, d, hh, 0, 0), sh); };
  S().PlantDevices({{.device_id = "p", .first_seen = at(2, 9)}});
  S().PlantDailyStats("2024-03-02", 99, 99, 99);  // wrong figures are replaced
  // Lies after the range and must keep its figures.
  S().PlantDailyStats("2024-03-06", 5, 5, 5);

  // Both ends are reduced to their day: 10:00 on the 1st includes all of the 1st, and 00:00 on the
  // 4th still includes the 4th, which makes four rows.
  ASSERT_TRUE(RecomputeRange(S().db(), at(1, 10), at(4, 0)).ok());
  EXPECT_EQ(Rows(), (Texts{"2024-03-01|0|0|0", "2024-03-02|1|0|0", "2024-03-03|0|0|0", "2024-03-04|0|0|0",
                           "2024-03-06|5|5|5"}));

  S().Reset();
  ASSERT_TRUE(RecomputeRange(S().db(), at(10, 10), at(10, 9)).ok());
  EXPECT_EQ(Rows(), (Texts{"2024-03-10|0|0|0"})) << "a to time before the from time, same day";
  S().Reset();
  // Here the to day itself is earlier, so there is no day to visit; that is a success, not an
  // error.
  ASSERT_TRUE(RecomputeRange(S().db(), at(10, 10), at(9, 23)).ok());
  EXPECT_TRUE(Rows().empty());
}

TEST_F(StatsTest, RecomputeRangeReturnsTheFirstFailure) {
  const absl::Time from = DayStart(3);
  S().Exec("RENAME TABLE events TO moved_away");
  const Status st = RecomputeRange(S().db(), from, DayStart(1));
  S().Exec("RENAME TABLE moved_away TO events");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("events' doesn't exist"), std::string::npos) << st.error().message();
  EXPECT_TRUE(Rows().empty());
  // The range spans three days, so one line means the walk ended at the first failure.
  EXPECT_EQ(S().LogLines("daily_stats: count failed").size(), 1u);
}

TEST_F(StatsTest, DaysFollowTheBusinessZoneWhileDatetimesPassThroughTheLocalZone) {
  SetZones("UTC");  // local zone stays Asia/Shanghai
  const absl::TimeZone utc = absl::UTCTimeZone();
  // 20:00 UTC on March 1 is 04:00 on March 2 in Shanghai. Taking the day from the local zone would
  // count the device on the 2nd.
  S().PlantDevices({{.device_id = "p", .first_seen = absl::FromCivil(absl::CivilSecond(2024, 3, 1, 20, 0, 0), utc)}});
  S().PlantActive({{"p", "2024-03-01"}});
  ASSERT_TRUE(RecomputeRange(S().db(), absl::FromCivil(absl::CivilDay(2024, 3, 1), utc),
                             absl::FromCivil(absl::CivilDay(2024, 3, 2), utc))
                  .ok());
  EXPECT_EQ(Rows(), (Texts{"2024-03-01|1|0|1", "2024-03-02|0|0|0"}));
}

// ---- The purge.

class PurgeTest : public StatsTest {
 protected:
  // Runs the purge on a pool that logs every statement; returns the DELETE statements run.
  static std::size_t Purge(std::int64_t retention) {
    // A pool of its own at debug level, since the purge logs only batches that deleted something,
    // while the statement log also shows a DELETE that found no rows.
    auto logged = database::MySQL::Open(S().db_config(), "debug");
    if (!logged.ok()) throw std::runtime_error(logged.error().message());
    const std::string out = CaptureStdout([&] { purgeOldEvents(**logged, retention); });
    std::size_t deletes = 0;
    // A DELETE that fails is logged with its text as well, so it counts as run.
    for (std::size_t at = out.find("DELETE FROM events"); at != std::string::npos;
         at = out.find("DELETE FROM events", at + 1)) {
      ++deletes;
    }
    return deletes;
  }

  static Texts BatchLines() { return S().LogLines("events purge: deleted batch"); }
};

TEST_F(PurgeTest, TwentyFiveThousandOldRowsGoInThreeBatches) {
  PlantMany(24999, DayStart(100));
  PlantMany(1, DayStart(90) - absl::Milliseconds(1));  // the last moment before the cutoff goes
  PlantMany(2, DayStart(90));                          // the cutoff day stays
  PlantMany(3, timex::Now());
  // The 24999 rows and the one just before the cutoff make 25000: batches of 10000, 10000 and
  // 5000. The third is short of a full batch, which tells the purge that nothing is left.
  EXPECT_EQ(Purge(90), 3u) << "no fourth statement";
  EXPECT_EQ(EventCount(), 5);
  const Texts lines = BatchLines();
  ASSERT_EQ(lines.size(), 3u);
  const std::string cutoff = "\"cutoff\":\"" + DayText(90) + "\"";
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NE(lines[i].find(i < 2 ? "\"rows\":10000" : "\"rows\":5000"), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(cutoff), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find("INFO"), std::string::npos) << lines[i];
  }
}

TEST_F(PurgeTest, BatchCountsAtTheEdges) {
  // `statements` counts the DELETEs sent and `lines` the batches logged; they differ when a DELETE
  // finds no rows.
  struct Case {
    std::size_t old_rows;
    std::int64_t retention;
    std::size_t statements;
    std::size_t lines;
  };
  const Case cases[] = {
      {10000, 90, 2, 1},  // a full batch is followed by one that deletes nothing and logs nothing
      {0, 90, 1, 0},
      {5, -1, 0, 0},  // switched off: no statement at all
      {5, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // Clears the rows and log lines of the case before, which would add to this one's counts.
    S().Reset();
    PlantMany(c.old_rows, DayStart(400));
    EXPECT_EQ(Purge(c.retention), c.statements) << c.old_rows << " rows, retention " << c.retention;
    EXPECT_EQ(BatchLines().size(), c.lines) << c.old_rows << " rows, retention " << c.retention;
    EXPECT_EQ(EventCount(), c.retention > 0 ? 0 : static_cast<std::int64_t>(c.old_rows));
  }
}

TEST_F(PurgeTest, RetentionOneKeepsYesterday) {
  // With a retention of 1 the cutoff is yesterday's midnight: these two rows sit on it and stay,
  // the one a millisecond earlier goes.
  PlantMany(2, DayStart(1));
  PlantMany(1, DayStart(1) - absl::Milliseconds(1));
  EXPECT_EQ(Purge(1), 1u);
  EXPECT_EQ(EventCount(), 2);
}

TEST_F(PurgeTest, AFailedBatchIsLoggedAndEndsThePurge) {
  S().Exec("RENAME TABLE events TO moved_away");
  const std::size_t statements = Purge(90);
  S().Exec("RENAME TABLE moved_away TO events");
  // A failed batch is not tried again in the same run.
  EXPECT_EQ(statements, 1u);
  const Texts failed = S().LogLines("events purge failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("\"error\":"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("ERROR"), std::string::npos) << failed[0];
}

// ---- The schedule of a real job.

TEST_F(StatsTest, AStartedJobRunsAtOnceInTheBackgroundAndStopsPromptly) {
  S().PlantDevices({{.device_id = "p", .first_seen = DayStart(2)}});
  PlantMany(1, DayStart(300));
  std::unique_ptr<DailyJob> job = StartDailyJob(S().db(), 90);
  bool done = false;
  // Polls for at most 200 × 50 ms, 10 s. Both effects are awaited, the purge and the two rows for
  // day 2 and day 1, since either may be seen first.
  for (int i = 0; i < 200 && !done; ++i) {
    done = EventCount() == 0 && Rows().size() == 2;
    if (!done) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(done) << S().Log();
  // Stop runs on another thread so that the wait for it can be bounded. `stopped` is declared
  // after `job` and so destroyed first, and its destructor waits for the call, which keeps the job
  // alive until Stop returns.
  auto stopped = std::async(std::launch::async, [&] { job->Stop(); });
  EXPECT_EQ(stopped.wait_for(10s), std::future_status::ready) << "Stop did not wake the hourly wait";
}

}  // namespace
}  // namespace vardelle::dashboard::testing
