// The quality report from its rollups: adversarial telemetry folded in several slices, with
// events left above the watermark, answers the same as the live statements for every window,
// scope and version; the closed days and today's rows come from the cache, which moves forward
// with each fold step; the events above the watermark are read through the primary key.
#include <algorithm>
#include <cctype>
#include <random>
#include <thread>
#include <tuple>

#include "dashboard/rollup_fold.h"
#include "dashboard/rollup_quality.h"
#include "dashboard_fixture.h"
#include "database/migrate.h"
#include "ingest/schema.h"

namespace vardelle::dashboard::testing {
namespace {

// Planted as text, then turned into NULL: EventRow holds text only.
constexpr std::string_view kNull = "<null>";

class QualityRollupTest : public DashboardTest {
 protected:
  void SetUp() override {
    DashboardTest::SetUp();
    StartRollup(QualityRollup());
    // The fold state, where reads of the closed days on connections of their own find the epoch.
    const database::Schema state{.tables = {&ReportFoldTable()}, .before = {}, .after = {}};
    ASSERT_TRUE(database::AutoMigrate(S().db(), state).ok());
    S().Exec("DELETE FROM report_fold");
  }

  static void Plant(const std::vector<EventRow>& rows) { PlantWithNulls(rows, {"device_id", "platform", "app_version"}, std::string(kNull)); }

  static std::uint64_t MaxId() { return MaxEventId(); }

  static void Fold(std::uint64_t after, std::uint64_t through) { FoldInto(QualityRollup(), after, through); }

  // The fold state row, where reads of the closed days on connections of their own find the epoch.
  static void SetState(std::uint64_t watermark, std::int64_t epoch) {
    S().Exec("INSERT INTO report_fold (id, watermark, epoch, zone, layout) VALUES (1, ?, ?, '', '') "
             "ON DUPLICATE KEY UPDATE watermark = VALUES(watermark), epoch = VALUES(epoch)",
             {static_cast<std::int64_t>(watermark), epoch});
  }

  // The report read from the rollups folded through `watermark`, as the engine reads it; with
  // `pool`, the closed days may be read on its connections (SetState first).
  static Result<QualityData> Rolled(std::int64_t days, const Scope& scope, std::uint64_t watermark,
                                    QualityCache& cache, std::int64_t epoch = 1, database::MySQL* pool = nullptr) {
    Result<database::Tx> tx = S().db().Begin(database::Isolation::kRepeatableRead);
    if (!tx.ok()) return tx.error();
    // The first read fixes the snapshot that every later read of the transaction sees.
    VARDELLE_TRY(tx->Query("SELECT COUNT(*) FROM rollup_quality_crashes"));
    const absl::Time now = timex::Now();
    const absl::CivilDay today = BusinessDay(now);
    const RollupRead read{.tx = *tx,
                          .scope = scope,
                          .window_start = WindowStart(now, days),
                          .first = BoundsOf(today - (days - 1)),
                          .today = BoundsOf(today),
                          .watermark = watermark,
                          .epoch = epoch};
    Result<QualityData> data = ReadQuality(read, cache, pool);
    (void)tx->Rollback();
    return data;
  }

  static Result<QualityData> Live(std::int64_t days, const Scope& scope) {
    const Service live(S().db(), S().redis());
    return live.GetQuality(days, scope);
  }

  // The answer as JSON, with the lists whose order among equal counts is the database's
  // sorted as sets. A group of texts that the collation holds equal is labelled with one of
  // them, which one is the database's choice: exit scenes (utf8mb4_bin, padded) are compared
  // without trailing spaces, versions (case-insensitive, padded) also in lower case.
  static std::string Canonical(const QualityData& data) {
    const auto trimmed = [](std::string text) {
      while (!text.empty() && text.back() == ' ') text.pop_back();
      return text;
    };
    QualityData d = data;
    for (BucketStat& scene : d.exit_scenes) scene.bucket = trimmed(scene.bucket);
    std::sort(d.exit_scenes.begin(), d.exit_scenes.end(), [](const BucketStat& a, const BucketStat& b) {
      return std::tie(b.devices, a.bucket) < std::tie(a.devices, b.bucket);
    });
    for (CrashRow& row : d.crash_rates) {
      row.version = trimmed(row.version);
      std::transform(row.version.begin(), row.version.end(), row.version.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    return boost::json::serialize(ToJSON(d));
  }

  // Every window, scope and version against the live statements.
  static void ExpectSameAsLive(std::uint64_t watermark, QualityCache& cache, std::int64_t epoch = 1,
                               const std::string& trace = "", database::MySQL* pool = nullptr) {
    if (pool != nullptr) SetState(watermark, epoch);
    for (std::int64_t days : {1, 7, 30, 90}) {
      for (Source source : {Source::kPlayer, Source::kAll}) {
        for (const char* version : {"", "1.0.0", "1.0.0-beta", "2.0"}) {
          const Scope scope{.source = source, .version = version};
          Result<QualityData> live = Live(days, scope);
          Result<QualityData> rolled = Rolled(days, scope, watermark, cache, epoch, pool);
          ASSERT_TRUE(live.ok());
          ASSERT_TRUE(rolled.ok()) << rolled.error().message();
          const boost::json::object got = boost::json::parse(Canonical(*rolled)).as_object();
          const boost::json::object want = boost::json::parse(Canonical(*live)).as_object();
          for (const auto& [key, value] : want) {
            EXPECT_EQ(boost::json::serialize(got.at(key)), boost::json::serialize(value))
                << key << " days=" << days << " source=" << ScopeWord(source) << " version=" << version << " "
                << trace;
          }
        }
      }
    }
  }

  // Telemetry with adversarial values: numbers as text, negative, fractional and huge numbers,
  // missing keys, null, booleans as 1/0/"true", texts differing only in case, accents or
  // trailing spaces, empty and NULL versions, devices and platforms, Editor platforms in
  // several spellings, events on the edges of business days and before the longest window.
  static std::vector<EventRow> Adversarial(std::size_t n, unsigned seed,
                                          std::vector<std::int64_t> days_ago = {0, 0, 0, 1, 1, 2, 6, 7, 8, 29, 30,
                                                                                31, 60, 89, 90, 95}) {
    const std::vector<std::string> devices = {"d1", "D1", "d2", "d2 ", "d3", "dé", "de", "", std::string(kNull),
                                              "d4", "d5", "d6", "d7", "d8", "d9"};
    const std::vector<std::string> platforms = {"Windows", "Windows", "Windows", "WindowsEditor", "windowseditor",
                                                "MacEditor", "Editor", "EditorWindows", "Linux", std::string(kNull)};
    const std::vector<std::string> versions = {"1.0.0", "1.0.0", "1.0.0 ", "1.0.0-Beta", "1.0.0-beta", "",
                                               "2.0", "10.0", std::string(kNull)};
    const std::vector<std::string> texts = {R"("RTX")", R"("rtx")", R"("RTX ")", R"("Ärc")", R"("Arc")", R"("")",
                                            "null", "7", "true", R"("a\u0000b")"};
    const std::vector<std::string> numbers = {"0",     "1",      "-1",   "5",     "20",   "21",   "299",
                                              "300",   "4096",   "5120", "16384", "33792", "7200", "\"300\"",
                                              "\"8GB\"", "1e30", "2.5",  "-3",    "null", "true", "false",
                                              "9223372036854775807", "18446744073709551616", "[1]"};
    const std::vector<std::string> booleans = {"true", "false", "1", "0", R"("true")", "null", "2"};
    const std::vector<std::string> names = {"session_start", "session_start", "session_end", "session_end",
                                            "abnormal_exit", "load_perf", "save_load", "other"};
    std::mt19937 rng(seed);
    const auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
    // Some keys are left out.
    const auto field = [&](std::string& props, const char* key, const std::string& value) {
      if (rng() % 5 == 0) return;
      props += (props.size() > 1 ? "," : "") + std::string("\"") + key + "\":" + value;
    };
    std::vector<EventRow> rows;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string name = pick(names);
      std::string props = "{";
      if (name == "session_start") {
        field(props, "gpu", pick(texts));
        field(props, "mem_mb", pick(numbers));
        field(props, "res", pick(texts));
        field(props, "quality", pick(numbers));
        field(props, "lang", pick(numbers));
        field(props, "mod_subscribed", pick(numbers));
      } else if (name == "session_end") {
        field(props, "duration_sec", pick(numbers));
        field(props, "scene", pick(texts));
      } else if (name == "load_perf") {
        field(props, "tag", pick(texts));
        field(props, "total_ms", pick(numbers));
      } else if (name == "save_load") {
        field(props, "new_game", pick(booleans));
        field(props, "elapsed_ms", pick(numbers));
      }
      props += "}";
      // A few snapshots that are no JSON object at all.
      if (name == "session_start" && rng() % 17 == 0) props = rng() % 2 == 0 ? "[1,2]" : R"("text")";
      const std::int64_t ago = days_ago[rng() % days_ago.size()];
      // The first and last instant of a day, its middle, or (today) a moment ago.
      absl::Time at;
      switch (rng() % 4) {
        case 0:
          at = DayStart(ago);
          break;
        case 1:
          at = ago == 0 ? timex::Now() - absl::Seconds(1) : DayStart(ago - 1) - absl::Milliseconds(1);
          break;
        default:
          at = ago == 0 ? DayStart(0) + (timex::Now() - DayStart(0)) / 2 : DayStart(ago, absl::Hours(12));
      }
      rows.push_back({.device_id = pick(devices), .name = name, .props = props, .at = at,
                      .platform = pick(platforms), .app_version = pick(versions)});
    }
    return rows;
  }
};

TEST_F(QualityRollupTest, FoldedInSlicesWithARemainderAnswersAsTheLiveStatements) {
  Plant(Adversarial(1500, 7));
  const std::uint64_t planted = MaxId();
  // Uneven slices, some over many days and some over a few ids; the last ids stay unfolded.
  const std::uint64_t cuts[] = {0, 1, 40, 41, 600, 1100, planted - 150};
  for (std::size_t i = 1; i < std::size(cuts); ++i) Fold(cuts[i - 1], cuts[i]);
  QualityCache cache(kQualityClosedWindows);
  ExpectSameAsLive(cuts[std::size(cuts) - 1], cache);

  // Later events, some of devices whose latest snapshot is on a closed day, fold on top of
  // what is there; the cache of the closed days serves them as long as the epoch stays.
  Plant(Adversarial(400, 11));
  ExpectSameAsLive(cuts[std::size(cuts) - 1], cache);
  Fold(cuts[std::size(cuts) - 1], MaxId() - 30);
  QualityCache fresh(kQualityClosedWindows);
  ExpectSameAsLive(MaxId() - 30, fresh);
}

TEST_F(QualityRollupTest, NothingFoldedAndEverythingFoldedAgree) {
  Plant(Adversarial(600, 3));
  QualityCache none(kQualityClosedWindows);
  ExpectSameAsLive(0, none);
  Fold(0, MaxId());
  QualityCache all(kQualityClosedWindows);
  ExpectSameAsLive(MaxId(), all);
}

TEST_F(QualityRollupTest, ClosedDaysAreReadOncePerEpoch) {
  const auto ev = [](std::string device, std::string props, std::int64_t ago) {
    return EventRow{.device_id = std::move(device), .name = "session_start", .props = std::move(props),
                    .at = DayStart(ago, absl::Hours(12))};
  };
  Plant({ev("a", R"({"gpu":"Old"})", 3), ev("b", R"({"gpu":"Old"})", 2), ev("a", R"({"gpu":"New"})", 0)});
  Fold(0, MaxId());
  const Scope scope{};
  QualityCache cache(kQualityClosedWindows);
  Result<QualityData> first = Rolled(7, scope, MaxId(), cache);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(Buckets(ToJSON(*first).at("gpus")), (std::vector<std::string>{"New=1", "Old=1"}));

  // The closed days' rows are gone, but the epoch says nothing changed: the cached merge is used.
  S().Exec("DELETE FROM rollup_quality_snapshots WHERE day < ?", {DayText(0)});
  Result<QualityData> cached = Rolled(7, scope, MaxId(), cache);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(Buckets(ToJSON(*cached).at("gpus")), (std::vector<std::string>{"New=1", "Old=1"}));
  // A new epoch reads them again.
  Result<QualityData> reread = Rolled(7, scope, MaxId(), cache, 2);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(Buckets(ToJSON(*reread).at("gpus")), (std::vector<std::string>{"New=1"}));
}

// Today's rows are read once per entry too: a fold step within the cache's step moves the entry
// forward by the events it folded, a longer one reads today's rows again, a new epoch all days.
TEST_F(QualityRollupTest, AFoldStepMovesTheKeptEntryForwardByTheEventsItFolded) {
  struct Case {
    const char* name;
    std::uint64_t step_ids;
    std::vector<std::string> after_fold;
  };
  const std::vector<Case> cases = {
      {"step within the cache's step", kKeptStepIds, {"Late=1", "New=1", "Old=1"}},
      // Today's rows of "a" are gone by then: it counts with its closed days' snapshot.
      {"step beyond it", 0, {"Old=2", "Late=1"}},
  };
  const auto ev = [](std::string device, std::string props, std::int64_t ago) {
    return EventRow{.device_id = std::move(device), .name = "session_start", .props = std::move(props),
                    .at = ago == 0 ? DayStart(0) : DayStart(ago, absl::Hours(12))};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Plant({ev("a", R"({"gpu":"Old"})", 3), ev("b", R"({"gpu":"Old"})", 2), ev("a", R"({"gpu":"New"})", 0)});
    Fold(0, MaxId());
    std::uint64_t watermark = MaxId();
    QualityCache cache(4, c.step_ids);
    const auto gpus = [&](std::int64_t epoch = 1) {
      Result<QualityData> data = Rolled(7, {}, watermark, cache, epoch);
      EXPECT_TRUE(data.ok()) << data.error().message();
      return data.ok() ? Buckets(ToJSON(*data).at("gpus")) : std::vector<std::string>{};
    };
    EXPECT_EQ(gpus(), (std::vector<std::string>{"New=1", "Old=1"}));
    // Today's rows removed behind the cache's back are not read again...
    S().Exec("DELETE FROM rollup_quality_snapshots WHERE day = ?", {DayText(0)});
    EXPECT_EQ(gpus(), (std::vector<std::string>{"New=1", "Old=1"}));
    // ...while the events not folded yet are read on every request...
    Plant({ev("c", R"({"gpu":"Late"})", 0)});
    EXPECT_EQ(gpus(), (std::vector<std::string>{"Late=1", "New=1", "Old=1"}));
    // ...and once folded, the entry moves forward by them, or reads today's rows.
    Fold(watermark, MaxId());
    watermark = MaxId();
    EXPECT_EQ(gpus(), c.after_fold);
    EXPECT_EQ(gpus(2), (std::vector<std::string>{"Old=2", "Late=1"}));
  }
}

// Today folded in many steps between reads, some within the cache's step and some beyond it,
// some of a single event, some with nothing new; the same device under spellings its collation
// takes as one (case, accents, trailing spaces) starts sessions in later steps, replacing its
// snapshot of an earlier one; late events of closed days fold under a new epoch, as the fold
// engine folds them. After every step the kept entries answer as the live statements.
TEST_F(QualityRollupTest, TodayFoldedInStepsBetweenReadsAnswersAsTheLiveStatements) {
  constexpr std::uint64_t kStep = 60;
  const std::vector<std::int64_t> closed_days = {1, 1, 2, 6, 7, 8, 29, 30, 31, 60, 89, 90, 95};
  Plant(Adversarial(900, 17, closed_days));
  Plant(Adversarial(200, 19, {0}));
  Fold(0, MaxId() - 50);
  std::uint64_t watermark = MaxId() - 50;
  std::int64_t epoch = 1;
  // Room for every window and scope: no entry leaves the cache between the steps.
  QualityCache cache(64, kStep);
  // The closed days are read on connections of their own where the pool has idle ones.
  ExpectSameAsLive(watermark, cache, epoch, "first read", &S().db());

  const std::vector<std::string> spellings = {"Same", "SAME", "sáme", "same ", "Sâme  "};
  struct Step {
    std::size_t today;       // random events of today planted first
    std::uint64_t jump;      // ids folded after the watermark (at most up to the last event)
    bool closed = false;     // late events of closed days planted too, all folded: a new epoch
  };
  const std::vector<Step> steps = {
      {120, 40},  {0, 1},   {0, 0},   {30, 200}, {10, 59}, {0, kStep}, {5, kStep + 1},
      {80, 20},   {40, 1000, true}, {20, 7}, {0, 500}, {60, 45},
  };
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& step = steps[k];
    std::vector<EventRow> rows = Adversarial(step.today, 100 + static_cast<unsigned>(k), {0});
    // The device's next session, under another spelling, with other settings.
    rows.push_back({.device_id = spellings[k % spellings.size()], .name = "session_start",
                    .props = R"({"gpu":"G)" + std::to_string(k % 3) + R"(","mem_mb":)" + std::to_string(4096 * (k + 1)) +
                             R"(,"lang":)" + std::to_string(k % 4) + "}",
                    .at = DayStart(0) + (timex::Now() - DayStart(0)) / 2});
    Plant(rows);
    if (step.closed) Plant(Adversarial(30, 200 + static_cast<unsigned>(k), closed_days));
    const std::uint64_t from = watermark;
    watermark = std::min(MaxId(), from + step.jump);
    Fold(from, watermark);
    // A fold that takes events of closed days changes the epoch.
    if (step.closed) ++epoch;
    ExpectSameAsLive(watermark, cache, epoch, "step " + std::to_string(k), &S().db());
  }
}

// Requests at once, on one cache, after each fold step: each moves or reads the entries the others
// use meanwhile, and every answer is the live one.
TEST_F(QualityRollupTest, ConcurrentRequestsOnOneCacheAnswerAsTheLiveStatements) {
  Plant(Adversarial(600, 23, {1, 2, 6, 8, 29}));
  Plant(Adversarial(100, 29, {0}));
  std::uint64_t watermark = MaxId() - 10;
  Fold(0, watermark);
  QualityCache cache(64, 60);
  const std::vector<Scope> scopes = {Scope{}, Scope{.source = Source::kAll, .version = ""},
                                     Scope{.source = Source::kAll, .version = "1.0.0"}};
  for (int step = 0; step < 4; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (step > 0) {
      Plant(Adversarial(50, 300 + static_cast<unsigned>(step), {0}));
      const std::uint64_t from = watermark;
      watermark = MaxId() - 5;
      Fold(from, watermark);
    }
    SetState(watermark, 1);
    // Per thread, per window and scope: the answer or the error.
    constexpr int kThreads = 4;
    std::vector<std::vector<std::string>> got(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (const std::int64_t days : {7, 30}) {
            for (const Scope& scope : scopes) {
              Result<QualityData> rolled = Rolled(days, scope, watermark, cache, 1, &S().db());
              got[t].push_back(rolled.ok() ? Canonical(*rolled) : "error: " + rolled.error().message());
            }
          }
        });
      }
    }
    std::vector<std::string> want;
    for (const std::int64_t days : {7, 30}) {
      for (const Scope& scope : scopes) {
        Result<QualityData> live = Live(days, scope);
        ASSERT_TRUE(live.ok());
        want.push_back(Canonical(*live));
      }
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], want) << "thread " << t;
  }
}

// The closed days' snapshots read in ranges of days on connections of their own count only when
// those snapshots show the read's epoch; under another one they are read in the read's own.
TEST_F(QualityRollupTest, ClosedDaysReadApartCountOnlyUnderTheReadsEpoch) {
  struct Case {
    const char* name;
    std::int64_t epoch_meanwhile;
    std::vector<std::string> gpus;
  };
  const std::vector<Case> cases = {
      // Rows of closed days change only with the epoch: the same epoch stands for the same rows.
      {"same epoch", 1, {"Old=3", "Other=2", "A2-25=1"}},
      {"epoch moved on", 2, {"Old=5", "A2-25=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<EventRow> rows;
    // Devices of days far apart, so that each range of days holds some; one device is seen in
    // every range.
    for (const std::int64_t ago : {2, 12, 25}) {
      for (const std::string& device : {"a" + std::to_string(ago), "b" + std::to_string(ago)}) {
        rows.push_back({.device_id = device, .name = "session_start", .props = R"({"gpu":"Old"})",
                        .at = DayStart(ago, absl::Hours(8))});
      }
      // Its latest snapshot by id is on the earliest day.
      rows.push_back({.device_id = "a2", .name = "session_start",
                      .props = R"({"gpu":"A2-)" + std::to_string(ago) + R"("})", .at = DayStart(ago, absl::Hours(9))});
    }
    // Outside the window: only a rollup row pointing at it shows it.
    rows.push_back({.device_id = "gone", .name = "session_start", .props = R"({"gpu":"Other"})",
                    .at = DayStart(60, absl::Hours(8))});
    Plant(rows);
    Fold(0, MaxId());
    const std::uint64_t other = MaxId();
    {
      // Idle connections in the pool, for the ranges read apart.
      std::vector<database::Tx> held;
      for (int i = 0; i < 3; ++i) {
        Result<database::Tx> tx = S().db().Begin();
        ASSERT_TRUE(tx.ok());
        held.push_back(std::move(*tx));
      }
    }
    SetState(other, 1);
    Result<database::Tx> tx = S().db().Begin(database::Isolation::kRepeatableRead);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(tx->Query("SELECT COUNT(*) FROM rollup_quality_snapshots").ok());
    // After the read's snapshot began, committed on another connection.
    S().Exec("UPDATE rollup_quality_snapshots SET last_id = ? WHERE day IN (?, ?) AND device_id LIKE 'b%'",
             {static_cast<std::int64_t>(other), DayText(2), DayText(25)});
    S().Exec("UPDATE report_fold SET epoch = ? WHERE id = 1", {c.epoch_meanwhile});
    const absl::Time now = timex::Now();
    const RollupRead read{.tx = *tx,
                          .scope = {},
                          .window_start = WindowStart(now, 30),
                          .first = BoundsOf(BusinessDay(now) - 29),
                          .today = BoundsOf(BusinessDay(now)),
                          .watermark = other,
                          .epoch = 1};
    QualityCache cache(kQualityClosedWindows);
    Result<QualityData> data = ReadQuality(read, cache, &S().db());
    (void)tx->Rollback();
    ASSERT_TRUE(data.ok()) << data.error().message();
    EXPECT_EQ(Buckets(ToJSON(*data).at("gpus")), c.gpus);
  }
}

TEST_F(QualityRollupTest, EventsAboveTheWatermarkAreReadThroughThePrimaryKey) {
  // Enough rows that the optimizer has a choice.
  Plant(Adversarial(3000, 5));
  S().Exec("ANALYZE TABLE events");
  Result<database::Tx> tx = S().db().Begin();
  ASSERT_TRUE(tx.ok());
  const absl::Time now = timex::Now();
  for (const Scope& scope : {Scope{}, Scope{.source = Source::kAll, .version = "1.0.0"}}) {
    const RollupRead read{.tx = *tx,
                          .scope = scope,
                          .window_start = WindowStart(now, 30),
                          .first = BoundsOf(BusinessDay(now) - 29),
                          .today = BoundsOf(BusinessDay(now)),
                          // Half the events unfolded: the name index would look cheaper.
                          .watermark = MaxId() / 2,
                          .epoch = 1};
    // Those of every request and those that move a kept entry forward.
    for (const Statement& q : QualityReadStatements(read, MaxId() / 4)) {
      Result<std::vector<database::Row>> plan = tx->Query("EXPLAIN " + q.sql, q.params);
      ASSERT_TRUE(plan.ok()) << plan.error().message();
      for (const database::Row& step : *plan) {
        // id, select_type, table, type, possible_keys, key, ...: events only through the
        // primary key, every other table read a rollup table or a derived one.
        const std::string table = step.String(2);
        if (table == "e") {
          EXPECT_EQ(step.String(5), "PRIMARY") << q.sql;
          EXPECT_TRUE(step.String(3) == "range" || step.String(3) == "eq_ref") << step.String(3) << " " << q.sql;
        } else {
          EXPECT_TRUE(table.starts_with("rollup_quality_") || table.starts_with("<")) << table << " " << q.sql;
        }
      }
    }
  }
  (void)tx->Rollback();
}

TEST_F(QualityRollupTest, TheServiceAnswersFromTheReaderOnlyWhenItIsEnabled) {
  Plant(Adversarial(300, 13));
  FoldedReader on(S().db(), true);
  FoldedReader off(S().db(), false);
  Fold(0, MaxId() - 20);
  on.watermark = off.watermark = MaxId() - 20;
  const Scope scope{.source = Source::kAll, .version = ""};
  Result<QualityData> live = Live(30, scope);
  ASSERT_TRUE(live.ok());
  Result<QualityData> rolled = Service(S().db(), S().redis(), &on).GetQuality(30, scope);
  ASSERT_TRUE(rolled.ok());
  EXPECT_EQ(Canonical(*rolled), Canonical(*live));
  EXPECT_EQ(on.reads, 1);

  // Disabled, the reader is not asked; the rollups emptied meanwhile change nothing.
  for (const database::Table* t : QualityRollup().tables) S().Exec("TRUNCATE TABLE " + t->name);
  Result<QualityData> unrolled = Service(S().db(), S().redis(), &off).GetQuality(30, scope);
  ASSERT_TRUE(unrolled.ok());
  EXPECT_EQ(Canonical(*unrolled), Canonical(*live));
  EXPECT_EQ(off.reads, 0);

  // A failed read of the rollups is the report's failure.
  S().Exec("RENAME TABLE rollup_quality_exit_scenes TO moved_away");
  Result<QualityData> failed = Service(S().db(), S().redis(), &on).GetQuality(30, scope);
  S().Exec("RENAME TABLE moved_away TO rollup_quality_exit_scenes");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().message().find("rollup_quality_exit_scenes"), std::string::npos) << failed.error().message();
}

}  // namespace
}  // namespace vardelle::dashboard::testing
