// Today's events from their rollup: adversarial telemetry folded in several slices, with events
// left above the watermark, gives the overview and the events chart the live statements'
// figures for every scope and version; the service falls back to the live statements when the
// rollups cannot be read.
#include <algorithm>
#include <cctype>
#include <random>
#include <tuple>

#include "dashboard/rollup_events.h"
#include "dashboard_fixture.h"
#include "database/migrate.h"
#include "ingest/schema.h"

namespace vardelle::dashboard::testing {
namespace {

// Planted as text, then turned into NULL: EventRow holds text only.
constexpr std::string_view kNull = "<null>";

class DayEventsRollupTest : public DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    StartRollup(DayEventsRollup());
  }

  static void Plant(const std::vector<EventRow>& rows) { PlantWithNulls(rows, {"name", "platform", "app_version"}, std::string(kNull)); }

  static std::uint64_t MaxId() { return MaxEventId(); }

  static void Fold(std::uint64_t after, std::uint64_t through) { FoldInto(DayEventsRollup(), after, through); }

  static Result<OverviewData> Overview(const RollupReader* reader, const Scope& scope) {
    // Computed every time: no cached figures.
    (void)S().redis().Command({"DEL", OverviewCacheKey(DayText(0), scope)});
    return Service(S().db(), S().redis(), reader).GetOverview(scope);
  }

  static Result<ChartData> Chart(const RollupReader* reader, const Scope& scope) {
    return Service(S().db(), S().redis(), reader)
        .GetChart({.type = "events", .period = "day", .start = DayText(3), .end = DayText(-1), .scope = scope});
  }

  // The top events as "name=count", names in lower case without accents or trailing spaces
  // (the collation holds such spellings equal and labels the group with one of them, the
  // database's choice); names of the smallest count listed are the database's choice too when the list is
  // full, so of those only the count stays.
  static std::vector<std::string> Canonical(const std::vector<TopEvent>& top) {
    std::vector<std::string> out;
    const std::int64_t last = top.empty() ? 0 : top.back().count;
    for (const TopEvent& e : top) {
      std::string name = e.name;
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name == "\xC3\xA9") name = "e";
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (top.size() == 10 && e.count == last) name = "?";
      out.push_back(name + "=" + std::to_string(e.count));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static const std::vector<Scope>& Scopes() {
    static const std::vector<Scope> scopes = [] {
      std::vector<Scope> out;
      for (Source source : {Source::kPlayer, Source::kAll}) {
        for (const char* version : {"", "1.0.0", "1.0.0-beta", "2.0"}) out.push_back({.source = source, .version = version});
      }
      return out;
    }();
    return scopes;
  }

  // The overview and the events chart of every scope and version against the live statements.
  static void ExpectSameAsLive(const FoldedReader& reader) {
    for (const Scope& scope : Scopes()) {
      const std::string what = std::string(ScopeWord(scope.source)) + " version=" + scope.version;
      Result<OverviewData> live = Overview(nullptr, scope);
      Result<OverviewData> rolled = Overview(&reader, scope);
      ASSERT_TRUE(live.ok());
      ASSERT_TRUE(rolled.ok()) << rolled.error().message();
      EXPECT_EQ(rolled->events_today, live->events_today) << what;
      EXPECT_EQ(Canonical(rolled->top_events), Canonical(live->top_events)) << what;
      EXPECT_EQ(std::tie(rolled->total_devices, rolled->new_today, rolled->active_today),
                std::tie(live->total_devices, live->new_today, live->active_today))
          << what;
      Result<ChartData> live_chart = Chart(nullptr, scope);
      Result<ChartData> rolled_chart = Chart(&reader, scope);
      ASSERT_TRUE(live_chart.ok());
      ASSERT_TRUE(rolled_chart.ok()) << rolled_chart.error().message();
      EXPECT_EQ(boost::json::serialize(ToJSON(*rolled_chart)), boost::json::serialize(ToJSON(*live_chart))) << what;
    }
  }

  // Names differing only in case or trailing spaces, NULL and empty names, more than ten names
  // with some counts equal; Editor platforms in several spellings; empty, NULL and padded
  // versions; events on the first and last instant of today, just before it and tomorrow.
  static std::vector<EventRow> Adversarial(std::size_t n, unsigned seed) {
    const std::vector<std::string> names = {"login", "login", "login", "Login", "login ", "battle_start", "battle_end",
                                            "battle_end", "shop", "shop", "é", "e", "", std::string(kNull), "a1",
                                            "a2", "a3", "a4", "a5", "a6", "a7", "a8"};
    const std::vector<std::string> platforms = {"Windows", "Windows", "Windows", "WindowsEditor", "windowseditor",
                                                "MacEditor", "Editor", "EditorWindows", "Linux", std::string(kNull)};
    const std::vector<std::string> versions = {"1.0.0", "1.0.0", "1.0.0 ", "1.0.0-Beta", "1.0.0-beta", "",
                                               "2.0", "10.0", std::string(kNull)};
    std::mt19937 rng(seed);
    const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    std::vector<EventRow> rows;
    for (std::size_t i = 0; i < n; ++i) {
      absl::Time at;
      switch (rng() % 6) {
        case 0:
          at = DayStart(0);
          break;
        case 1:
          at = DayStart(0) - absl::Milliseconds(1);
          break;
        case 2:
          at = DayStart(-1, absl::Hours(3));
          break;
        case 3:
          at = DayStart(2, absl::Hours(12));
          break;
        default:
          at = DayStart(0) + (timex::Now() - DayStart(0)) / 2;
      }
      rows.push_back({.device_id = "d" + std::to_string(rng() % 7), .name = pick(names), .at = at,
                      .platform = pick(platforms), .app_version = pick(versions)});
    }
    return rows;
  }

  static void PlantDevicesAndStats() {
    S().PlantDevices({{.device_id = "d1", .first_seen = DayStart(0, absl::Minutes(1))},
                      {.device_id = "d2", .first_seen = DayStart(4), .platform = "WindowsEditor"},
                      {.device_id = "d3", .first_seen = DayStart(0), .app_version = "2.0"}});
    S().PlantActive({{"d1", DayText(0)}, {"d2", DayText(0)}, {"d3", DayText(1)}, {"d9", DayText(0)}});
    S().PlantDailyStats(DayText(2), 1, 17, 2);
    S().PlantDailyStats(DayText(1), 0, 5, 1);
  }
};

TEST_F(DayEventsRollupTest, FoldedInSlicesWithARemainderAnswersAsTheLiveStatements) {
  PlantDevicesAndStats();
  Plant(Adversarial(1200, 7));
  const std::uint64_t planted = MaxId();
  // Uneven slices, some over several days and some over a few ids; the last ids stay unfolded.
  const std::uint64_t cuts[] = {0, 1, 40, 41, 600, planted - 150};
  for (std::size_t i = 1; i < std::size(cuts); ++i) Fold(cuts[i - 1], cuts[i]);
  FoldedReader reader(S().db());
  reader.watermark = cuts[std::size(cuts) - 1];
  ExpectSameAsLive(reader);

  // Later events fold on top of the rows there.
  Plant(Adversarial(300, 11));
  ExpectSameAsLive(reader);
  Fold(reader.watermark, MaxId() - 20);
  reader.watermark = MaxId() - 20;
  ExpectSameAsLive(reader);
}

TEST_F(DayEventsRollupTest, NothingFoldedAndEverythingFoldedAgree) {
  PlantDevicesAndStats();
  Plant(Adversarial(500, 3));
  FoldedReader reader(S().db());
  ExpectSameAsLive(reader);
  Fold(0, MaxId());
  reader.watermark = MaxId();
  ExpectSameAsLive(reader);
}

TEST_F(DayEventsRollupTest, TheRolledFiguresComeFromTheRowsAndUnreadableRowsLeaveTheLiveStatements) {
  Plant({{.device_id = "d1", .name = "login", .at = DayStart(0, absl::Minutes(1))},
         {.device_id = "d1", .name = "login", .at = DayStart(0, absl::Minutes(2))},
         {.device_id = "d1", .name = "shop", .at = DayStart(0, absl::Minutes(3))}});
  Fold(0, MaxId());
  FoldedReader reader(S().db());
  reader.watermark = MaxId();
  // Rows changed by hand show that the figures are read from them.
  S().Exec("UPDATE rollup_day_events SET events = events + 100 WHERE name = 'shop'");
  Result<OverviewData> rolled = Overview(&reader, Scope{});
  ASSERT_TRUE(rolled.ok());
  EXPECT_EQ(rolled->events_today, 103);
  ASSERT_EQ(rolled->top_events.size(), 2u);
  EXPECT_EQ(rolled->top_events[0].name, "shop");
  EXPECT_EQ(rolled->top_events[0].count, 101);
  Result<ChartData> chart = Chart(&reader, Scope{});
  ASSERT_TRUE(chart.ok());
  EXPECT_EQ(chart->points[3].value, 103);
  EXPECT_EQ(reader.reads, 2);

  // Without the table the live statements answer.
  S().Exec("RENAME TABLE rollup_day_events TO moved_away");
  Result<OverviewData> fallback = Overview(&reader, Scope{});
  Result<ChartData> fallback_chart = Chart(&reader, Scope{});
  S().Exec("RENAME TABLE moved_away TO rollup_day_events");
  ASSERT_TRUE(fallback.ok());
  EXPECT_EQ(fallback->events_today, 3);
  EXPECT_EQ(Canonical(fallback->top_events), (std::vector<std::string>{"login=2", "shop=1"}));
  ASSERT_TRUE(fallback_chart.ok());
  EXPECT_EQ(fallback_chart->points[3].value, 3);
}

}  // namespace
}  // namespace vardelle::dashboard::testing
