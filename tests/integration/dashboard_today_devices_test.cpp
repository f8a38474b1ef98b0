// Today's device figures (total, new today, new within today, active today) from counts kept
// and moved forward answer as the overview's and the chart's own statements: on devices and
// activity whose platforms and versions differ in case, accents and trailing spaces, with NULL
// and missing values, devices that come after their activity and activity after its device,
// moments on both sides of the business day's bounds, readers moving through the day, two
// instances keeping counts of their own, counted changes, rows that come late, and concurrent
// ingest.
#include <thread>

#include "dashboard/rollup_events.h"
#include "dashboard/today_devices.h"
#include "dashboard_fixture.h"
#include "ingest/changes.h"
#include "ingest/repository.h"

namespace vardelle::dashboard::testing {
namespace {

class TodayDevicesTest : public DashboardTest {
 protected:
  static std::vector<Scope> Scopes() {
    std::vector<Scope> out;
    for (Source source : {Source::kPlayer, Source::kAll}) {
      for (const char* version : {"", "1.0.0", "1.0.0 ", "1.0.0A", "2.0", "zz"}) {
        out.push_back({.source = source, .version = version});
      }
    }
    return out;
  }

  static std::string Text(const TodayDeviceCounts& c) {
    return "total=" + std::to_string(c.total) + " new=" + std::to_string(c.new_today) +
           " within=" + std::to_string(c.new_within_today) + " active=" + std::to_string(c.active);
  }

  // The figures by the overview's and the chart's statements, sent now.
  static TodayDeviceCounts StatementCounts(const Scope& scope) {
    const DayBounds today = BoundsOf(BusinessDay(timex::Now()));
    const OverviewStatements q = overviewStatements(scope, today.start, today.text);
    const Statement within = chartStatement(ChartType::kNewDevices, scope, today, ChartDay::kToday);
    return {.total = S().Count(q.total_devices.sql, q.total_devices.params),
            .new_today = S().Count(q.new_today.sql, q.new_today.params),
            .new_within_today = S().Count(within.sql, within.params),
            .active = S().Count(q.active_today.sql, q.active_today.params)};
  }
  static std::string Statements(const Scope& scope) { return Text(StatementCounts(scope)); }

  // The kept figures as a reader whose clock says `now` (by default the real clock) gets them.
  static std::string Kept(const TodayDevices& devices, const Scope& scope,
                          std::optional<absl::Time> now = std::nullopt) {
    const absl::Time at = now.value_or(timex::Now());
    Result<database::Tx> tx = S().db().Begin(database::Isolation::kRepeatableRead);
    if (!tx.ok()) throw std::runtime_error(tx.error().message());
    const Result<ingest::DeviceChanges> changes = ingest::ReadDeviceChanges(*tx);
    Result<TodayDeviceCounts> counts = devices.Count(*tx, at, changes, scope);
    (void)tx->Rollback();
    if (!counts.ok()) throw std::runtime_error(counts.error().message());
    return Text(*counts);
  }

  static void ExpectAsTheStatements(const std::vector<const TodayDevices*>& instances, const std::string& after,
                                    std::optional<absl::Time> now = std::nullopt) {
    for (const Scope& scope : Scopes()) {
      const std::string expected = Statements(scope);
      for (std::size_t i = 0; i < instances.size(); ++i) {
        EXPECT_EQ(Kept(*instances[i], scope, now), expected)
            << after << ", instance " << i << ", " << ScopeWord(scope.source) << " version='" << scope.version << "'";
      }
    }
  }

  // daily_active rows with the moment they were added (NULL when none).
  static void PlantAdded(const std::vector<std::tuple<std::string, std::string, std::optional<absl::Time>>>& rows) {
    for (const auto& [device, day, added] : rows) {
      database::Params params{device, day};
      if (added) {
        params.emplace_back(*added);
      } else {
        params.emplace_back(nullptr);
      }
      S().Exec("INSERT INTO daily_active (device_id, date, added_at) VALUES (?, ?, ?)", params);
    }
  }

  // Platforms and versions that differ in case, accents and trailing spaces, development clients
  // spelt in several ways, NULL and empty values, devices first seen around today's bounds and in
  // the future, activity with and without a moment, before and after its device, and activity
  // without a device.
  static void PlantAdversarial(absl::Time t0) {
    S().PlantDevices({
        {.device_id = "old", .first_seen = DayStart(3)},
        {.device_id = "case", .first_seen = DayStart(2), .platform = "windows", .app_version = "1.0.0A"},
        {.device_id = "space", .first_seen = DayStart(0), .platform = "Windows ", .app_version = "1.0.0 "},
        {.device_id = "eve", .first_seen = DayStart(0) - absl::Milliseconds(1), .platform = "Android"},
        {.device_id = "accent", .first_seen = t0 + absl::Minutes(10), .app_version = "1.0.0á"},
        {.device_id = "ed", .first_seen = t0 + absl::Minutes(20), .platform = "WindowsEditor"},
        {.device_id = "ed-lower", .first_seen = t0 + absl::Minutes(30), .platform = "macEDITOR", .app_version = "2.0"},
        {.device_id = "ed-space", .first_seen = t0 + absl::Minutes(40), .platform = "WindowsEditor "},
        {.device_id = "ed-accent", .first_seen = t0 + absl::Minutes(50), .platform = "LinuxÉditor"},
        {.device_id = "empty", .first_seen = t0 + absl::Minutes(60), .platform = "", .app_version = ""},
        {.device_id = "last", .first_seen = DayStart(-1) - absl::Milliseconds(1), .app_version = "2.0"},
        {.device_id = "future", .first_seen = DayStart(-1), .app_version = "2.0"},
        {.device_id = "nulls", .first_seen = t0},
    });
    S().Exec("UPDATE devices SET platform = NULL, app_version = NULL, first_seen = NULL WHERE device_id = 'nulls'");
    PlantAdded({
        {"old", DayText(0), std::nullopt},
        {"old", DayText(1), std::nullopt},
        {"case", DayText(0), t0 + absl::Minutes(5)},
        {"space", DayText(0), t0 + absl::Minutes(70)},
        {"eve", DayText(1), std::nullopt},
        // Added before its device was first seen, and after.
        {"ed", DayText(0), t0 + absl::Minutes(15)},
        {"ed-lower", DayText(0), t0 + absl::Minutes(35)},
        {"ed-space", DayText(0), t0 + absl::Minutes(90)},
        {"empty", DayText(0), std::nullopt},
        {"nulls", DayText(0), t0 + absl::Minutes(25)},
        {"future", DayText(0), t0 + absl::Minutes(45)},
        // Activity whose device comes later, or never.
        {"later", DayText(0), t0 + absl::Minutes(12)},
        {"ghost", DayText(0), std::nullopt},
        {"ghost2", DayText(0), t0 + absl::Minutes(80)},
    });
  }
};

TEST_F(TodayDevicesTest, ReadersMovingThroughTheDayAnswerAsTheStatements) {
  // Readers' clocks step through the day; rows come between the reads with later moments.
  const absl::Time t0 = DayStart(0, absl::Hours(1));
  PlantAdversarial(t0);
  const TodayDevices a;
  const TodayDevices b;
  // Before today began, the first seconds, then one instance moving ahead of the other.
  const std::vector<std::pair<const char*, absl::Time>> steps = {
      {"first seconds of the day", DayStart(0, absl::Seconds(3))},
      {"before the rows", t0 - absl::Minutes(1)},
      {"between the rows", t0 + absl::Minutes(33)},
      {"after most rows", t0 + absl::Minutes(85)},
      {"after all rows", t0 + absl::Hours(3)},
  };
  for (const auto& [what, at] : steps) {
    ExpectAsTheStatements({&a}, what, at);
    // The other instance stays behind at the start, then catches up.
    ExpectAsTheStatements({&b}, std::string(what) + ", second instance", steps.front().second);
  }
  ExpectAsTheStatements({&a, &b}, "both at the end", t0 + absl::Hours(3));

  // More rows after the kept moment: a device of activity counted long ago, activity of a device
  // counted long ago, a new device with its activity, and a device first seen today.
  const absl::Time t1 = t0 + absl::Hours(4);
  S().PlantDevices({{.device_id = "later", .first_seen = t1},
                    {.device_id = "n1", .first_seen = t1 + absl::Minutes(1), .app_version = "1.0.0 "},
                    {.device_id = "n2", .first_seen = t1 + absl::Minutes(2), .platform = "IOSEditor"}});
  PlantAdded({{"eve", DayText(0), t1 + absl::Minutes(3)},
              {"n1", DayText(0), t1 + absl::Minutes(1)},
              {"n2", DayText(0), t1 - absl::Minutes(1)},
              {"accent", DayText(0), t1 + absl::Minutes(4)}});
  for (const absl::Time at : {t1 - absl::Minutes(30), t1 + absl::Seconds(70), t1 + absl::Minutes(5), t1 + absl::Hours(1)}) {
    ExpectAsTheStatements({&a, &b}, "rows after the kept moment, reader at " + absl::FormatTime(at), at);
  }
}

TEST_F(TodayDevicesTest, PlatformAndVersionChangesMoveTheKeptCounts) {
  const absl::Time t0 = DayStart(0, absl::Hours(1));
  PlantAdversarial(t0);
  const absl::Time later = t0 + absl::Hours(3);
  const TodayDevices a;
  ExpectAsTheStatements({&a}, "planted", later);
  // Written by hand and uncounted: the kept counts never see it unless they start over.
  S().PlantDevices({{.device_id = "unseen", .first_seen = DayStart(1), .app_version = "hidden"}});

  ingest::Repository repo(S().db());
  const absl::Time now = timex::Now();
  struct Case {
    const char* what;
    const char* device;
    const char* version;
    const char* platform;
  };
  const Case cases[] = {
      {"another version", "old", "2.0", ""},
      {"to a development platform", "case", "", "WindowsEditor"},
      {"a version differing only in a trailing space", "space", "1.0.0", ""},
      {"from NULL values", "nulls", "1.0.0A", "Windows"},
      {"from an accented development platform", "ed-accent", "", "Linux"},
      {"a device first seen after the kept moment", "future", "zz", ""},
      {"a development client to a player", "ed", "", "Windows"},
      {"and to a platform with a trailing space", "ed", "2.0", "WindowsEditor "},
      {"a device first seen yesterday, active today", "eve", "1.0.0 ", "Android "},
      {"the device of activity counted long ago, new", "later", "1.0.0", "Windows"},
      {"and its version at once", "later", "zz", ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(repo.UpsertDevice(c.device, c.version, c.platform, now).ok()) << c.what;
    for (const Scope& scope : Scopes()) {
      TodayDeviceCounts expected = StatementCounts(scope);
      // The hand-written device of a version of its own: the unfiltered scopes lack it.
      if (scope.version.empty()) --expected.total;
      EXPECT_EQ(Kept(a, scope, later), Text(expected))
          << c.what << ", " << ScopeWord(scope.source) << " version='" << scope.version << "'";
    }
  }
  // A new instance counts everything; the kept one moves on and meets it after a counted change.
  const TodayDevices b;
  ExpectAsTheStatements({&b}, "a new instance", later);
  ASSERT_TRUE(ingest::CountDeviceChange(S().db()).ok());
  ExpectAsTheStatements({&a, &b}, "after a counted change", later + absl::Hours(1));
  EXPECT_GE(S().Count("SELECT COUNT(*) FROM device_moves"), 10);
}

TEST_F(TodayDevicesTest, IngestWritesAnswerAsTheStatements) {
  PlantAdversarial(DayStart(0, absl::Minutes(1)));
  const TodayDevices a;
  const TodayDevices b;
  ExpectAsTheStatements({&a, &b}, "planted");

  // What ingest writes, read at once (within the lag) and as if later.
  ingest::Repository repo(S().db());
  const absl::Time now = timex::Now();
  ASSERT_TRUE(repo.UpsertDailyActive("hb", DayText(0), now).ok());
  ExpectAsTheStatements({&a, &b}, "activity before its device");
  ASSERT_TRUE(repo.UpsertDevice("hb", "2.0", "", now).ok());
  ASSERT_TRUE(repo.UpsertDevice("fresh", "1.0.0", "Windows", now).ok());
  ASSERT_TRUE(repo.UpsertDevice("fresh-ed", "1.0.0", "AndroidEditor", now).ok());
  ASSERT_TRUE(repo.UpsertDailyActive("fresh-ed", DayText(0), now).ok());
  ASSERT_TRUE(repo.UpsertDailyActive("eve", DayText(0), now).ok());
  ASSERT_TRUE(repo.UpsertDevice("later", "1.0.0A", "Windows", now).ok());
  ASSERT_TRUE(repo.UpsertDailyActive("old", DayText(0), now).ok());  // already there
  ExpectAsTheStatements({&a, &b}, "ingest writes");
  ExpectAsTheStatements({&a}, "ingest writes, a reader a minute later", now + absl::Minutes(1));
  ExpectAsTheStatements({&a, &b}, "ingest writes, again");
  ExpectAsTheStatements({&a, &b}, "ingest writes, both a minute later", now + absl::Minutes(1));
}

TEST_F(TodayDevicesTest, CountedChangesAndLateRowsLeaveTheCountsAsTheStatements) {
  PlantAdversarial(DayStart(0, absl::Minutes(1)));
  const TodayDevices a;
  const absl::Time now = timex::Now();
  const absl::Time later = now + absl::Minutes(1);
  ExpectAsTheStatements({&a}, "planted", later);

  ingest::Repository repo(S().db());
  struct Case {
    const char* what;
    std::function<Status()> write;
  };
  // Each changes counts below the kept moment; each is counted in device_changes.
  const Case cases[] = {
      {"another version", [&] { return repo.UpsertDevice("old", "2.0", "", now); }},
      {"a development platform", [&] { return repo.UpsertDevice("case", "", "WindowsEditor", now); }},
      {"a version differing only in case", [&] { return repo.UpsertDevice("space", "1.0.0a", "", now); }},
      {"a device first seen long before it commits",
       [&] { return repo.UpsertDevice("slow", "1.0.0", "Windows", now - absl::Seconds(30)); }},
      {"activity added long before it commits",
       [&] { return repo.UpsertDailyActive("late-hb", DayText(0), now - absl::Seconds(30)); }},
      {"its device", [&] { return repo.UpsertDevice("late-hb", "1.0.0", "Windows", now - absl::Seconds(30)); }},
      {"the device of activity, late", [&] { return repo.UpsertDevice("ghost", "1.0.0", "Windows", now - absl::Seconds(6)); }},
  };
  for (const Case& c : cases) {
    Result<database::Tx> tx = S().db().Begin();
    ASSERT_TRUE(tx.ok());
    const std::int64_t before = ingest::ReadDeviceChanges(*tx)->finished;
    (void)tx->Rollback();
    const Status written = c.write();
    ASSERT_TRUE(written.ok()) << c.what << ": " << written.error().message();
    Result<database::Tx> after = S().db().Begin();
    ASSERT_TRUE(after.ok());
    EXPECT_GT(ingest::ReadDeviceChanges(*after)->finished, before) << c.what;
    (void)after->Rollback();
    ExpectAsTheStatements({&a}, c.what, later);
  }

  // Rows written by hand are not seen until a change is counted.
  const std::string kept = Kept(a, Scope{}, later);
  S().PlantDevices({{.device_id = "by-hand", .first_seen = DayStart(1)}});
  EXPECT_EQ(Kept(a, Scope{}, later), kept);
  ASSERT_TRUE(ingest::CountDeviceChange(S().db()).ok());
  ExpectAsTheStatements({&a}, "counted by hand", later);

  // While a change is in progress nothing is kept or reused.
  ASSERT_TRUE(ingest::StartDeviceChange(S().db()).ok());
  S().Exec("DELETE FROM devices WHERE device_id = 'old'");
  ExpectAsTheStatements({&a}, "in progress", later);
  S().Exec("DELETE FROM daily_active WHERE device_id = 'case'");
  ExpectAsTheStatements({&a}, "still in progress", later);
  ASSERT_TRUE(ingest::FinishDeviceChange(S().db()).ok());
  ExpectAsTheStatements({&a}, "finished", later);
}

TEST_F(TodayDevicesTest, DayBoundsAreTheBusinessZones) {
  // A business zone whose day starts at another hour than the local zone's, through which the
  // DATETIME values pass.
  SetZones("America/Los_Angeles");
  S().PlantDevices({{.device_id = "before", .first_seen = DayStart(0) - absl::Milliseconds(1)},
                    {.device_id = "start", .first_seen = DayStart(0)},
                    {.device_id = "end", .first_seen = DayStart(-1) - absl::Milliseconds(1)},
                    {.device_id = "next", .first_seen = DayStart(-1)}});
  PlantAdded({{"before", DayText(1), DayStart(0) - absl::Milliseconds(1)},
              {"start", DayText(0), DayStart(0)},
              {"end", DayText(0), DayStart(0, absl::Hours(23))},
              {"next", DayText(-1), DayStart(-1)}});
  const TodayDevices a;
  ExpectAsTheStatements({&a}, "first seconds of the day", DayStart(0, absl::Seconds(1)));
  ExpectAsTheStatements({&a}, "moved into the day", DayStart(0, absl::Hours(2)));
  ExpectAsTheStatements({&a}, "last second of the day", DayStart(-1) - absl::Seconds(1));
  EXPECT_EQ(Kept(a, Scope{}, DayStart(0, absl::Hours(2))), "total=4 new=3 within=2 active=2");
}

TEST_F(TodayDevicesTest, ConcurrentIngestLeavesTheCountsAsTheStatements) {
  PlantAdversarial(DayStart(0, absl::Minutes(1)));
  const TodayDevices a;
  const TodayDevices b;
  ExpectAsTheStatements({&a, &b}, "planted");
  ingest::Repository repo(S().db());
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 30; ++i) {
        const std::string device = "c" + std::to_string(w) + "-" + std::to_string(i % 12);
        const absl::Time at = timex::Now();
        if ((i + w) % 3 == 0) {
          EXPECT_TRUE(repo.UpsertDailyActive(device, DayText(0), at).ok());
          EXPECT_TRUE(repo.UpsertDevice(device, (i % 2) != 0 ? "2.0" : "", "", at).ok());
        } else {
          EXPECT_TRUE(repo.UpsertDevice(device, "1.0.0", w == 3 ? "WindowsEditor" : "Windows", at).ok());
          if (i % 4 == 0) {
            EXPECT_TRUE(repo.UpsertDailyActive(device, DayText(0), at).ok());
          }
        }
      }
    });
  }
  std::jthread reader([&] {
    for (int i = 0; i < 15; ++i) {
      for (const TodayDevices* d : {&a, &b}) (void)Kept(*d, Scope{.source = Source::kPlayer, .version = "1.0.0"});
    }
  });
  writers.clear();
  reader.join();
  ExpectAsTheStatements({&a, &b}, "after the writers");
  ExpectAsTheStatements({&a, &b}, "after the writers, a minute later", timex::Now() + absl::Minutes(1));
}

TEST_F(TodayDevicesTest, OverviewAndChartsOfTwoServicesAnswerAsTheStatements) {
  StartRollup(DayEventsRollup());
  PlantAdversarial(DayStart(0, absl::Minutes(1)));
  FoldedReader reader(S().db());
  const Service live(S().db(), S().redis());
  const Service rolled(S().db(), S().redis(), &reader);
  ingest::Repository repo(S().db());
  const auto expect = [&](const std::string& after) {
    const DayBounds today = BoundsOf(BusinessDay(timex::Now()));
    for (const Scope& scope : Scopes()) {
      const std::string what = after + ", " + std::string(ScopeWord(scope.source)) + " version='" + scope.version + "'";
      const std::string expected = Statements(scope);
      for (const Service* service : {&live, &rolled}) {
        // Computed every time: no cached figures.
        (void)S().redis().Command({"DEL", OverviewCacheKey(today.text, scope)});
        Result<OverviewData> o = service->GetOverview(scope);
        ASSERT_TRUE(o.ok()) << what << ": " << o.error().message();
        const ChartRequest request{.type = "", .period = "day", .start = DayText(1), .end = today.text, .scope = scope};
        ChartRequest fresh = request;
        fresh.type = "new_devices";
        ChartRequest active = request;
        active.type = "active_devices";
        Result<ChartData> n = service->GetChart(fresh);
        Result<ChartData> d = service->GetChart(active);
        ASSERT_TRUE(n.ok() && d.ok()) << what;
        EXPECT_EQ(Text({.total = o->total_devices,
                        .new_today = o->new_today,
                        .new_within_today = n->points.back().value,
                        .active = o->active_today}),
                  expected)
            << what << (service == &live ? ", live" : ", rolled");
        EXPECT_EQ(d->points.back().value, o->active_today) << what;
      }
    }
  };
  expect("planted");
  const absl::Time now = timex::Now();
  ASSERT_TRUE(repo.UpsertDailyActive("hb", DayText(0), now).ok());
  ASSERT_TRUE(repo.UpsertDevice("hb", "1.0.0", "", now).ok());
  ASSERT_TRUE(repo.UpsertDevice("fresh", "2.0", "Windows", now).ok());
  ASSERT_TRUE(repo.UpsertDailyActive("eve", DayText(0), now).ok());
  expect("ingest writes");
  ASSERT_TRUE(repo.UpsertDevice("old", "2.0", "WindowsEditor", now).ok());
  expect("a counted change");
}

}  // namespace
}  // namespace vardelle::dashboard::testing
