// The new and active devices series reuse the counts of days over: they answer as the days'
// own statements for every scope and version, keep the counts while nothing is counted in
// device_changes, and count again after every write that changes them (a device's platform or
// version, a new device with earlier activity, activity of a past day, a change in progress),
// also under concurrent device writes. Today's points are kept and moved forward the same way.
#include <thread>

#include "dashboard_fixture.h"
#include "ingest/changes.h"
#include "ingest/repository.h"

namespace vardelle::dashboard::testing {
namespace {

class DeviceDaysTest : public DashboardTest {
 protected:
  static std::vector<Scope> Scopes() {
    std::vector<Scope> out;
    for (Source source : {Source::kPlayer, Source::kAll}) {
      for (const char* version : {"", "1.0.0", "2.0"}) out.push_back({.source = source, .version = version});
    }
    return out;
  }

  // The series from the service, as "day=value".
  static std::vector<std::string> Series(const Service& service, const char* type, const Scope& scope) {
    Result<ChartData> chart =
        service.GetChart({.type = type, .period = "day", .start = DayText(4), .end = DayText(0), .scope = scope});
    if (!chart.ok()) throw std::runtime_error(chart.error().message());
    std::vector<std::string> out;
    for (const ChartPoint& p : chart->points) out.push_back(p.date + "=" + std::to_string(p.value));
    return out;
  }

  // The same days, each by its own statement sent now.
  static std::vector<std::string> Statements(ChartType type, const Scope& scope) {
    std::vector<std::string> out;
    for (std::int64_t ago = 4; ago >= 0; --ago) {
      const DayBounds day = BoundsOf(BusinessDay(DayStart(ago, absl::Hours(12))));
      const Statement q = chartStatement(type, scope, day, ago == 0 ? ChartDay::kToday : ChartDay::kOther);
      out.push_back(day.text + "=" + std::to_string(S().Count(q.sql, q.params)));
    }
    return out;
  }

  static void ExpectAsTheStatements(const Service& service, const std::string& after) {
    for (const Scope& scope : Scopes()) {
      const std::string what = after + ", " + std::string(ScopeWord(scope.source)) + " version=" + scope.version;
      EXPECT_EQ(Series(service, "new_devices", scope), Statements(ChartType::kNewDevices, scope)) << what;
      EXPECT_EQ(Series(service, "active_devices", scope), Statements(ChartType::kActiveDevices, scope)) << what;
    }
  }

  // Players of two versions and a development client, new and active on past days and today;
  // a device active two days ago that has no devices row yet.
  static void Plant() {
    S().PlantDevices({{.device_id = "p", .first_seen = DayStart(3, absl::Hours(1))},
                      {.device_id = "q", .first_seen = DayStart(3, absl::Hours(2))},
                      {.device_id = "v", .first_seen = DayStart(2), .app_version = "2.0"},
                      {.device_id = "e", .first_seen = DayStart(1), .platform = "MacEditor"},
                      {.device_id = "t", .first_seen = DayStart(0)}});
    S().PlantActive({{"p", DayText(3)}, {"p", DayText(2)}, {"p", DayText(1)}, {"q", DayText(3)},
                     {"v", DayText(1)}, {"e", DayText(2)}, {"e", DayText(1)}, {"ghost", DayText(2)},
                     {"p", DayText(0)}, {"t", DayText(0)}});
  }

  static std::int64_t Finished() {
    Result<database::Tx> tx = S().db().Begin();
    if (!tx.ok()) throw std::runtime_error(tx.error().message());
    Result<ingest::DeviceChanges> changes = ingest::ReadDeviceChanges(*tx);
    (void)tx->Rollback();
    if (!changes.ok()) throw std::runtime_error(changes.error().message());
    return changes->finished;
  }
};

TEST_F(DeviceDaysTest, PastDaysAreReusedUntilAChangeIsCounted) {
  Plant();
  const Service service(S().db(), S().redis());
  ExpectAsTheStatements(service, "first");

  // Changed by hand, uncounted: the past days keep their counts, and so does today.
  S().Exec("UPDATE devices SET app_version = '2.0'");
  S().PlantActive({{"q", DayText(1)}, {"q", DayText(0)}});
  EXPECT_EQ(Series(service, "active_devices", Scope{.source = Source::kPlayer, .version = "2.0"}),
            (std::vector<std::string>{DayText(4) + "=0", DayText(3) + "=0", DayText(2) + "=0", DayText(1) + "=1",
                                      DayText(0) + "=0"}));
  EXPECT_EQ(Series(service, "new_devices", Scope{.source = Source::kAll, .version = "1.0.0"})[1], DayText(3) + "=2");
  ASSERT_TRUE(ingest::CountDeviceChange(S().db()).ok());
  ExpectAsTheStatements(service, "counted by hand");

  ingest::Repository repo(S().db());
  const absl::Time now = timex::Now();
  struct Case {
    const char* what;
    std::function<Status()> write;
  };
  const Case cases[] = {
      {"another version", [&] { return repo.UpsertDevice("p", "1.0.0", "", now); }},
      {"another platform", [&] { return repo.UpsertDevice("e", "", "Windows", now); }},
      {"back to a development platform", [&] { return repo.UpsertDevice("e", "1.0.0", "LinuxEditor", now); }},
      {"a new device with earlier activity", [&] { return repo.UpsertDevice("ghost", "1.0.0", "Windows", now); }},
      {"activity of a past day", [&] { return repo.UpsertDailyActive("v", DayText(3)); }},
      {"a platform differing only in case", [&] { return repo.UpsertDevice("v", "", "windows", now); }},
  };
  for (const Case& c : cases) {
    const std::int64_t before = Finished();
    const Status written = c.write();
    ASSERT_TRUE(written.ok()) << c.what << ": " << written.error().message();
    EXPECT_GT(Finished(), before) << c.what;
    ExpectAsTheStatements(service, c.what);
  }

  // A write of several steps: while it is in progress nothing is reused.
  ExpectAsTheStatements(service, "before a change in progress");
  ASSERT_TRUE(ingest::StartDeviceChange(S().db()).ok());
  S().Exec("DELETE FROM daily_active WHERE device_id = 'q'");
  ExpectAsTheStatements(service, "in progress");
  S().Exec("DELETE FROM devices WHERE device_id = 'e'");
  ExpectAsTheStatements(service, "still in progress");
  ASSERT_TRUE(ingest::FinishDeviceChange(S().db()).ok());
  ExpectAsTheStatements(service, "finished");
}

TEST_F(DeviceDaysTest, WritesThatLeavePastCountsAloneCountNothing) {
  Plant();
  ingest::Repository repo(S().db());
  const absl::Time now = timex::Now();
  const std::int64_t before = Finished();
  ASSERT_TRUE(repo.UpsertDevice("p", "1.0.0", "Windows", now).ok());
  ASSERT_TRUE(repo.UpsertDevice("p", "1.0.0", "Windows", now).ok());  // last_seen already there
  ASSERT_TRUE(repo.UpsertDevice("p", "", "", now + absl::Seconds(1)).ok());
  ASSERT_TRUE(repo.UpsertDevice("brand-new", "1.0.0", "Windows", now).ok());
  ASSERT_TRUE(repo.UpsertDailyActive("brand-new", DayText(0)).ok());
  ASSERT_TRUE(repo.UpsertDailyActive("p", DayText(2)).ok());  // already there
  EXPECT_EQ(Finished(), before);
  EXPECT_EQ(S().Count("SELECT COUNT(*) FROM devices WHERE device_id = 'brand-new' AND app_version = '1.0.0'"), 1);
}

TEST_F(DeviceDaysTest, ConcurrentVersionChangesLeaveTheSeriesAsTheStatements) {
  Plant();
  const Service service(S().db(), S().redis());
  ExpectAsTheStatements(service, "first");
  ingest::Repository repo(S().db());
  const absl::Time now = timex::Now();
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        const std::string device = (i + w) % 3 == 0 ? "p" : (i + w) % 3 == 1 ? "ghost" : "n" + std::to_string(i);
        const char* version = (i + w) % 2 == 0 ? "1.0.0" : "2.0";
        EXPECT_TRUE(repo.UpsertDevice(device, version, w == 3 ? "WindowsEditor" : "Windows", now + absl::Milliseconds(i)).ok());
      }
    });
  }
  std::jthread reader([&] {
    for (int i = 0; i < 20; ++i) (void)Series(service, "active_devices", Scope{.source = Source::kPlayer, .version = "2.0"});
  });
  writers.clear();
  reader.join();
  ExpectAsTheStatements(service, "after the writers");
}

}  // namespace
}  // namespace vardelle::dashboard::testing
