// The gameplay report read from its rollups: an adversarial fixture folded in several slices,
// with events left above the watermark, answers the same as the live statements for every
// window and scope; the closed days' per-device figures are read once per fold state; the
// statements over the events not folded yet read a range of the primary key.
#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>

#include "dashboard/rollup_fold.h"
#include "dashboard/rollup_gameplay.h"
#include "dashboard_fixture.h"
#include "database/migrate.h"
#include "ingest/schema.h"

namespace vardelle::dashboard::testing {
namespace {

// An event whose columns may be NULL.
struct RawEvent {
  std::optional<std::string> device;
  std::optional<std::string> platform;
  std::optional<std::string> version;
  std::string name;
  std::string props;
  absl::Time at;
};

// Stands in for the fold engine's reads: a snapshot opened by a first read, the watermark and
// epoch the test set (the epoch also written to the state row, where the closed days' reads on
// connections of their own look for it).
class TestReader : public RollupReader {
 public:
  explicit TestReader(database::MySQL& db) : db_(db) {}
  bool enabled() const override { return true; }
  Status Read(const Scope& scope, std::int64_t days, const std::function<Status(RollupRead&)>& fn) const override {
    VARDELLE_TRY(db_.Exec("INSERT INTO report_fold (id, watermark, epoch, zone, layout) VALUES (1, ?, ?, '', '') "
                          "ON DUPLICATE KEY UPDATE watermark = VALUES(watermark), epoch = VALUES(epoch)",
                          {static_cast<std::int64_t>(watermark), epoch}));
    VARDELLE_ASSIGN_OR_RETURN(database::Tx tx, db_.Begin(database::Isolation::kRepeatableRead));
    if (Result<std::vector<database::Row>> first = tx.Query("SELECT id FROM events ORDER BY id LIMIT 1"); !first.ok()) {
      return first.error();
    }
    const absl::Time now = timex::Now();
    const absl::Time start = WindowStart(now, days);
    RollupRead read{.tx = tx,
                    .scope = scope,
                    .window_start = start,
                    .first = BoundsOf(BusinessDay(start)),
                    .today = BoundsOf(BusinessDay(now)),
                    .watermark = watermark,
                    .epoch = epoch};
    const Status status = fn(read);
    (void)tx.Rollback();
    return status;
  }

  std::uint64_t watermark = 0;
  std::int64_t epoch = 0;

 private:
  database::MySQL& db_;
};

class GameplayRollupTest : public DashboardTest {
 protected:
  // Plants `events` generated events, folds them in slices and compares every window and scope
  // with the live answer at every step.
  static void FoldInSlicesAndCompare(int events);

  static void SetUpTestSuite() {
    DashboardTest::SetUpTestSuite();
    database::Schema schema{.tables = {&ingest::EventTable(), &ReportFoldTable()}, .before = {}, .after = {}};
    for (const database::Table* t : GameplayRollup().tables) schema.tables.push_back(t);
    const Status migrated = database::AutoMigrate(S().db(), schema);
    if (!migrated.ok()) throw std::runtime_error("migration: " + migrated.error().message());
  }

  void SetUp() override {
    DashboardTest::SetUp();
    for (const database::Table* t : GameplayRollup().tables) S().Exec("TRUNCATE TABLE " + t->name);
  }

  static database::Value Nullable(const std::optional<std::string>& v) {
    return v ? database::Value(*v) : database::Value(nullptr);
  }

  static void Plant(const std::vector<RawEvent>& rows) {
    constexpr std::size_t kChunk = 500;
    for (std::size_t from = 0; from < rows.size(); from += kChunk) {
      std::string sql =
          "INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, "
          "received_at) VALUES ";
      database::Params params;
      for (std::size_t i = from; i < std::min(rows.size(), from + kChunk); ++i) {
        const RawEvent& e = rows[i];
        sql += i == from ? "(?, '', ?, ?, ?, ?, 0, ?)" : ", (?, '', ?, ?, ?, ?, 0, ?)";
        params.insert(params.end(),
                      {Nullable(e.device), Nullable(e.version), Nullable(e.platform), e.name, e.props, e.at});
      }
      S().Exec(sql, params);
    }
  }

  static std::uint64_t MaxId() { return MaxEventId(); }

  static void Fold(std::uint64_t after, std::uint64_t through) { FoldInto(GameplayRollup(), after, through); }

  static void FoldDays(const FoldSlice& slice) { FoldSliceInto(GameplayRollup(), slice); }
};

// ---- The fixture.

// Values a client may send for a text key: case, accents, trailing spaces, empty, null,
// numbers, booleans, a text longer than any key column.
const std::vector<std::string> kTexts = {
    R"("boss")", R"("Boss")", R"("boss ")", R"("böss")", R"("")", "null", "5", R"("5")", "true",
    "\"" + std::string(900, 'x') + "\"", R"("raid")", R"("field")",
};
// In-game numbers: around the class boundaries, as text, negative, beyond int64, fractions,
// null and booleans.
const std::vector<std::string> kNumbers = {
    "0", "1", "2", "3", "5", "6", "10", "11", "20", "21", "50", "51", "359", "360", "361", "720", "3601",
    "-3", R"("12")", R"("abc")", R"("-5")", "1e30", "18446744073709551615", "9223372036854775807",
    "9223372036854775808", "2.7", "null", "true", "false", R"("true")",
};
const std::vector<std::string> kBooleans = {"true", "false", "1", "0", R"("true")", "null", R"("1")"};
const std::vector<std::string> kResults = {R"("win")", R"("lose")", R"("giveup")", R"("success")",
                                           R"("fail")", R"("Win")", R"("win ")", "null", "1"};

struct Generator {
  std::mt19937 rng{20261221};

  std::size_t Below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); }
  const std::string& Pick(const std::vector<std::string>& from) { return from[Below(from.size())]; }
  // Mostly a plain small number, so that the classes fill; now and then an odd value.
  std::string Number(std::int64_t plain_up_to) {
    if (Below(6) == 0) return Pick(kNumbers);
    return std::to_string(static_cast<std::int64_t>(Below(static_cast<std::size_t>(plain_up_to))) + 1);
  }

  // A props object: each key present with a value from its pool, or missing.
  std::string Props(const std::vector<std::pair<std::string, std::string>>& keys) {
    std::string out = "{";
    for (const auto& [key, value] : keys) {
      if (Below(8) == 0) continue;
      if (out.size() > 1) out += ",";
      out += "\"" + key + "\":" + value;
    }
    return out + "}";
  }

  RawEvent Next(const std::vector<absl::Time>& moments) {
    // Ids that the events' collation takes as one (case, accents, trailing spaces), NULL and
    // empty among many plain ones.
    static const std::vector<std::optional<std::string>> devices = [] {
      std::vector<std::optional<std::string>> out = {"d1", "D1", "d1 ", "dé", "de", "DÉ ", std::nullopt, ""};
      for (int i = 0; i < 400; ++i) out.emplace_back("p" + std::to_string(i));
      return out;
    }();
    static const std::vector<std::optional<std::string>> platforms = {
        "Windows", "Windows", "OSX", "WindowsEditor", "windowseditor", "OSXEditor ", "Editor", "EditorX",
        std::nullopt, ""};
    static const std::vector<std::optional<std::string>> versions = {
        "1.0.0", "1.0.0", "1.0.0 ", "2.0", "2.0", "V2.0", "", std::nullopt};
    static const std::vector<std::string> names = {
        "battle_start", "battle_end", "Battle_End", "dispatch_finish", "story_event_start", "story_event_end",
        "story_choice_made", "day_advanced", "session_end", "school_level_up", "building_upgraded",
        "recruit_student", "student_lost", "Student_Lost", "session_start"};
    RawEvent e;
    e.device = devices[Below(devices.size())];
    e.platform = platforms[Below(platforms.size())];
    e.version = versions[Below(versions.size())];
    e.name = names[Below(names.size())];
    e.at = moments[Below(moments.size())];
    const std::string& n = e.name;
    if (n == "battle_start" || n == "battle_end" || n == "Battle_End") {
      e.props = Props({{"btype", Pick(kTexts)}, {"result", Pick(kResults)}, {"duration_sec", Number(300)}});
    } else if (n == "dispatch_finish") {
      e.props = Props({{"oa", Pick(kTexts)}, {"result", Pick(kResults)}});
    } else if (n == "story_event_start" || n == "story_event_end") {
      e.props = Props({{"id", Pick(kTexts)}, {"qiyu", Pick(kBooleans)}});
    } else if (n == "story_choice_made") {
      e.props = Props({{"story_id", Pick(kTexts)}, {"option_id", Pick(kTexts)}});
    } else if (n == "day_advanced") {
      e.props = Props({{"date", Number(4000)}});
    } else if (n == "session_end") {
      e.props = Props({{"game_date", Number(4000)}, {"school_level", Number(12)}});
    } else if (n == "school_level_up") {
      e.props = Props({{"level", Number(11)}, {"game_date", Number(400)}});
    } else if (n == "building_upgraded") {
      e.props = Props({{"building_id", Pick(kTexts)}, {"level", Number(3)}});
    } else if (n == "recruit_student" || n == "Student_Lost" || n == "student_lost") {
      e.props = Props({{"students", Number(60)}, {"dead", Pick(kBooleans)}});
    } else {
      e.props = "{}";
    }
    return e;
  }
};

// Moments over the last 95 business days, on and next to the days' boundaries.
std::vector<absl::Time> Moments() {
  std::vector<absl::Time> out;
  for (std::int64_t days_ago = 0; days_ago <= 95; ++days_ago) {
    const absl::Time start = BoundsOf(BusinessDay(timex::Now()) - days_ago).start;
    out.push_back(start);
    out.push_back(start - absl::Milliseconds(1));
    if (days_ago == 0) {
      // Today only up to now: later moments would be events from the future.
      out.push_back(std::min(start + absl::Minutes(1), timex::Now()));
    } else {
      out.push_back(start + absl::Hours(12));
      out.push_back(BoundsOf(BusinessDay(timex::Now()) - days_ago + 1).start - absl::Milliseconds(1));
    }
  }
  return out;
}

// ---- Comparison.

std::vector<std::string> Labels(const std::vector<BucketStat>& list) {
  std::vector<std::string> out;
  for (const BucketStat& b : list) out.push_back(b.bucket + "=" + std::to_string(b.devices));
  return out;
}

std::string TrimTrailingSpaces(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The answer in a form where the live and the rolled answer must be equal: texts without
// trailing spaces (spellings that differ only there are one group, shown in either spelling),
// and the ordered lists as the sequence of their sort keys plus their rows as a set (rows with
// equal sort keys come in the database's order).
std::string Canonical(const GameplayData& data) {
  boost::json::value v = ToJSON(data);
  boost::json::object& o = v.as_object();
  const std::vector<std::pair<std::string, std::vector<std::string>>> ordered = {
      {"battles", {"starts"}}, {"dispatches", {"total"}}, {"stories", {"starts"}},
      {"choices", {"story_id", "count"}}, {"buildings", {"total"}}};
  for (const auto& [list, sort_keys] : ordered) {
    std::vector<std::string> keys;
    std::vector<std::string> rows;
    for (boost::json::value& row : o.at(list).as_array()) {
      std::string key;
      for (auto& [name, field] : row.as_object()) {
        if (field.is_string()) field = TrimTrailingSpaces(std::string(field.as_string()));
      }
      for (const std::string& k : sort_keys) key += boost::json::serialize(row.as_object().at(k)) + "|";
      keys.push_back(key);
      rows.push_back(boost::json::serialize(row));
    }
    std::sort(rows.begin(), rows.end());
    boost::json::array sorted;
    for (const std::string& r : rows) sorted.emplace_back(boost::json::string(r));
    boost::json::array order;
    for (const std::string& k : keys) order.emplace_back(boost::json::string(k));
    o[list] = boost::json::object{{"order", order}, {"rows", sorted}};
  }
  return boost::json::serialize(v);
}

struct ScopeCase {
  const char* name;
  Scope scope;
};
const std::vector<ScopeCase> kScopes = {
    {"player", {.source = Source::kPlayer, .version = ""}},
    {"all", {.source = Source::kAll, .version = ""}},
    {"player 1.0.0", {.source = Source::kPlayer, .version = "1.0.0"}},
    {"all v2.0", {.source = Source::kAll, .version = "v2.0"}},
};

const std::vector<std::int64_t> kWindows = {1, 7, 30, 90};

// Every window and scope, rolled against live: by `rolled` alone, or by one service per window
// and scope (kWindows x kScopes, in that order), whose caches may hold earlier reads.
void ExpectSameAsLive(DashboardServer& server, const std::vector<const Service*>& rolled, const std::string& stage) {
  const Service live(server.db(), server.redis());
  std::size_t at = 0;
  for (const std::int64_t days : kWindows) {
    for (const ScopeCase& c : kScopes) {
      Result<GameplayData> want = live.GetGameplay(days, c.scope);
      Result<GameplayData> got = rolled[rolled.size() == 1 ? 0 : at++]->GetGameplay(days, c.scope);
      ASSERT_TRUE(want.ok()) << want.error().message();
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(Canonical(*got), Canonical(*want)) << stage << ", days " << days << ", " << c.name;
    }
  }
}

// The same with caches that start empty.
void ExpectSameAsLive(DashboardServer& server, const TestReader& reader, const std::string& stage) {
  const Service rolled(server.db(), server.redis(), &reader);
  ExpectSameAsLive(server, {&rolled}, stage);
}

void GameplayRollupTest::FoldInSlicesAndCompare(int events) {
  Generator gen;
  const std::vector<absl::Time> moments = Moments();
  std::vector<RawEvent> rows;
  for (int i = 0; i < events; ++i) rows.push_back(gen.Next(moments));
  Plant(rows);
  const std::uint64_t top = MaxId();
  ASSERT_GT(top, 100u);

  // The fixture is what it claims: every list has groups, the per-device ones included.
  const Service live(S().db(), S().redis());
  Result<GameplayData> all = live.GetGameplay(90, {.source = Source::kAll, .version = ""});
  ASSERT_TRUE(all.ok());
  for (const std::size_t size : {all->battles.size(), all->dispatches.size(), all->stories.size(),
                                 all->choices.size(), all->buildings.size(), all->progress_years.size(),
                                 all->level_pace.size(), all->student_buckets.size(), all->school_levels.size()}) {
    EXPECT_GT(size, 1u) << boost::json::serialize(ToJSON(*all));
  }

  TestReader reader(S().db());
  ExpectSameAsLive(S(), reader, "nothing folded");

  // Ids are not in time order, so every slice spans old days and so do the events left over.
  const std::vector<std::uint64_t> marks = {top / 5, top / 2, top - 150};
  std::uint64_t after = 0;
  for (const std::uint64_t mark : marks) {
    Fold(after, mark);
    after = mark;
    reader.watermark = mark;
    ++reader.epoch;
    ExpectSameAsLive(S(), reader, "folded to " + std::to_string(mark));
  }

  // A day folded again from scratch (its rows deleted, all its events up to the watermark)
  // comes out the same.
  const DayBounds day = BoundsOf(BusinessDay(timex::Now()) - 6);
  for (const database::Table* t : GameplayRollup().tables) {
    S().Exec("DELETE FROM " + t->name + " WHERE day = ?", {day.text});
  }
  FoldDays({.after = 0, .through = after, .days = {day}});
  ++reader.epoch;
  ExpectSameAsLive(S(), reader, "day re-folded");

  Fold(after, top);
  reader.watermark = top;
  ++reader.epoch;
  ExpectSameAsLive(S(), reader, "all folded");
}

TEST_F(GameplayRollupTest, FoldedInSlicesWithEventsAboveTheWatermarkAnswersAsTheLiveStatements) {
  FoldInSlicesAndCompare(4000);
}

// Days of 23 and 25 hours in the window.
TEST_F(GameplayRollupTest, FoldedInSlicesInAZoneWithDaylightSavingAnswersAsTheLiveStatements) {
  SetZones("Europe/Berlin");
  FoldInSlicesAndCompare(2000);
}

TEST_F(GameplayRollupTest, NoEventsGiveTheEmptyReport) {
  TestReader reader(S().db());
  const Service rolled(S().db(), S().redis(), &reader);
  Result<GameplayData> got = rolled.GetGameplay(30, {});
  ASSERT_TRUE(got.ok()) << got.error().message();
  const Result<GameplayData> want = Service(S().db(), S().redis()).GetGameplay(30, {});
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(boost::json::serialize(ToJSON(*got)), boost::json::serialize(ToJSON(*want)));
}

// Devices that are one under the events' collation on different days (case, accents, trailing
// spaces) stay one device when the closed days and today are merged.
TEST_F(GameplayRollupTest, OneDeviceSpelledDifferentlyOnDifferentDaysIsCountedOnce) {
  const absl::Time old_day = DayStart(3, absl::Hours(10));
  const absl::Time today = DayStart(0, absl::Minutes(1));
  std::vector<RawEvent> rows;
  const auto ev = [](std::string device, std::string name, std::string props, absl::Time at) {
    return RawEvent{.device = std::move(device), .platform = "Windows", .version = "1.0.0",
                    .name = std::move(name), .props = std::move(props), .at = at};
  };
  rows.push_back(ev("Dev", "day_advanced", R"({"date":100})", old_day));
  rows.push_back(ev("dev ", "day_advanced", R"({"date":400})", today));
  rows.push_back(ev("dév", "recruit_student", R"({"students":3})", old_day));
  rows.push_back(ev("DEV", "recruit_student", R"({"students":30})", today));
  rows.push_back(ev("Dev", "school_level_up", R"({"level":2,"game_date":50})", today));
  rows.push_back(ev("dev", "school_level_up", R"({"level":2,"game_date":40})", old_day));
  rows.push_back(ev("dev", "session_end", R"({"school_level":3})", old_day));
  rows.push_back(ev("DÉV", "session_end", R"({"school_level":2})", today));
  Plant(rows);
  // The old day folded; of today, one event folded and the rest above the watermark.
  Fold(0, 7);

  TestReader reader(S().db());
  reader.watermark = 7;
  const Result<GameplayData> got = Service(S().db(), S().redis(), &reader).GetGameplay(7, {});
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(Labels((got->progress_years)), (std::vector<std::string>{"第2年=1"}));
  EXPECT_EQ(Labels((got->student_buckets)), (std::vector<std::string>{"21~50人=1"}));
  EXPECT_EQ(Labels((got->level_pace)), (std::vector<std::string>{"升到2级=40"}));
  EXPECT_EQ(Labels((got->school_levels)), (std::vector<std::string>{"3级=1"}));
  const Result<GameplayData> want = Service(S().db(), S().redis()).GetGameplay(7, {});
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(Canonical(*got), Canonical(*want));
}

// A device's day folded in two slices, one of which had only events without a value (the key
// missing): the value of the other slice stands, whichever came first.
TEST_F(GameplayRollupTest, AValueFoldedIntoADayThatHadNoneYetCounts) {
  struct Case {
    const char* name;
    const char* without;  // an event of the figure whose value is missing
    const char* with;
  };
  const std::vector<Case> cases = {
      {"day_advanced", R"({})", R"({"date":400})"},
      {"recruit_student", R"({"students":null})", R"({"students":30})"},
      {"session_end", R"({"scene":"x"})", R"({"school_level":3,"game_date":800})"},
      {"school_level_up", R"({"level":2})", R"({"level":2,"game_date":40})"},
  };
  for (const bool value_first : {false, true}) {
    SCOPED_TRACE(value_first ? "value first" : "value second");
    SetUp();
    std::vector<RawEvent> first;
    std::vector<RawEvent> second;
    for (const Case& c : cases) {
      const RawEvent without{.device = "dev", .platform = "Windows", .version = "1.0.0", .name = c.name,
                             .props = c.without, .at = DayStart(3, absl::Hours(9))};
      RawEvent with = without;
      with.props = c.with;
      first.push_back(value_first ? with : without);
      second.push_back(value_first ? without : with);
    }
    Plant(first);
    Fold(0, MaxId());
    const std::uint64_t mark = MaxId();
    Plant(second);
    Fold(mark, MaxId());

    TestReader reader(S().db());
    reader.watermark = MaxId();
    const Result<GameplayData> got = Service(S().db(), S().redis(), &reader).GetGameplay(7, {});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(Labels(got->progress_years), (std::vector<std::string>{"第3年=1"}));
    EXPECT_EQ(Labels(got->student_buckets), (std::vector<std::string>{"21~50人=1"}));
    EXPECT_EQ(Labels(got->level_pace), (std::vector<std::string>{"升到2级=40"}));
    EXPECT_EQ(Labels(got->school_levels), (std::vector<std::string>{"3级=1"}));
    const Result<GameplayData> want = Service(S().db(), S().redis()).GetGameplay(7, {});
    ASSERT_TRUE(want.ok());
    EXPECT_EQ(Canonical(*got), Canonical(*want));
  }
}

// The closed days' per-device rows are read once per window, scope and epoch, today's once per
// epoch too: a change of them shows only once the fold state says so. A fold step within the
// cache's step moves the entry forward by the events it folded; a longer one reads today's rows.
TEST_F(GameplayRollupTest, ClosedDaysPerDeviceFiguresAreReadOncePerEpoch) {
  struct Case {
    const char* name;
    std::uint64_t step_ids;
    std::vector<std::string> after_fold;
  };
  const std::vector<Case> cases = {
      {"step within the cache's step", kKeptStepIds, {"1~5人=7", "6~10人=1"}},
      {"step beyond it", 0, {"1~5人=7", "11~20人=1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<RawEvent> rows;
    for (int i = 0; i < 6; ++i) {
      rows.push_back({.device = "dev" + std::to_string(i), .platform = "Windows", .version = "1.0.0",
                      .name = "recruit_student", .props = R"({"students":3})", .at = DayStart(2, absl::Hours(8))});
    }
    rows.push_back({.device = "today", .platform = "Windows", .version = "1.0.0", .name = "recruit_student",
                    .props = R"({"students":8})", .at = DayStart(0, absl::Minutes(1))});
    Plant(rows);
    Fold(0, MaxId());

    TestReader reader(S().db());
    reader.watermark = MaxId();
    reader.epoch = 1;
    GameplayCache cache(4, c.step_ids);
    const auto students = [&] {
      GameplayData data;
      const Status read = reader.Read({}, 30, [&](RollupRead& r) -> Status {
        VARDELLE_ASSIGN_OR_RETURN(data, ReadGameplay(r, cache));
        return Status::Ok();
      });
      if (!read.ok()) throw std::runtime_error(read.error().message());
      return Labels(data.student_buckets);
    };
    EXPECT_EQ(students(), (std::vector<std::string>{"1~5人=6", "6~10人=1"}));
    // Rewritten behind the cache's back: the closed days are not read again...
    S().Exec("UPDATE rollup_students SET value = 60 WHERE day = ?", {DayText(2)});
    EXPECT_EQ(students(), (std::vector<std::string>{"1~5人=6", "6~10人=1"}));
    // ...and neither are today's rows...
    S().Exec("UPDATE rollup_students SET value = 20 WHERE day = ?", {DayText(0)});
    EXPECT_EQ(students(), (std::vector<std::string>{"1~5人=6", "6~10人=1"}));
    // ...while the events not folded yet are read on every request...
    Plant({{.device = "late", .platform = "Windows", .version = "1.0.0", .name = "recruit_student",
            .props = R"({"students":4})", .at = DayStart(0, absl::Minutes(2))}});
    EXPECT_EQ(students(), (std::vector<std::string>{"1~5人=7", "6~10人=1"}));
    // ...and once they are folded, the entry moves forward by them, or reads today's rows.
    Fold(reader.watermark, MaxId());
    reader.watermark = MaxId();
    EXPECT_EQ(students(), c.after_fold);
    reader.epoch = 2;
    EXPECT_EQ(students(), (std::vector<std::string>{"1~5人=1", "11~20人=1", "50人+=6"}));
  }
}

// The closed days read at once on connections of their own count only when those snapshots show
// the read's epoch; under another one they are read in the read's own snapshot.
TEST_F(GameplayRollupTest, ClosedDaysReadApartCountOnlyUnderTheReadsEpoch) {
  struct Case {
    const char* name;
    std::int64_t epoch_meanwhile;
    std::vector<std::string> pace;
  };
  const std::vector<Case> cases = {
      // Rows of closed days change only with the epoch: the same epoch stands for the same rows.
      {"same epoch", 1, {"升到2级=90"}},
      {"epoch moved on", 2, {"升到2级=40"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    std::vector<RawEvent> rows;
    for (int i = 0; i < 6; ++i) {
      rows.push_back({.device = "dev" + std::to_string(i), .platform = "Windows", .version = "1.0.0",
                      .name = "school_level_up", .props = R"({"level":2,"game_date":40})",
                      .at = DayStart(2, absl::Hours(8))});
    }
    Plant(rows);
    Fold(0, MaxId());
    TestReader reader(S().db());
    reader.watermark = MaxId();
    reader.epoch = 1;
    {
      // Idle connections in the pool: the level pace's lane runs only on one of them.
      std::vector<database::Tx> held;
      for (int i = 0; i < 3; ++i) {
        Result<database::Tx> tx = S().db().Begin();
        ASSERT_TRUE(tx.ok());
        held.push_back(std::move(*tx));
      }
    }
    GameplayCache cache(4);
    GameplayData data;
    const Status read = reader.Read({}, 30, [&](RollupRead& r) -> Status {
      // After the read's snapshot began, committed on another connection.
      S().Exec("UPDATE rollup_level_pace SET value = 90 WHERE day = ?", {DayText(2)});
      S().Exec("UPDATE report_fold SET epoch = ? WHERE id = 1", {c.epoch_meanwhile});
      VARDELLE_ASSIGN_OR_RETURN(data, ReadGameplay(r, cache, &S().db()));
      return Status::Ok();
    });
    ASSERT_TRUE(read.ok()) << read.error().message();
    EXPECT_EQ(Labels(data.level_pace), c.pace);
  }
}

// Today's events folded in steps with the epoch unchanged, as the engine folds them through the
// day: services whose caches move forward with each step answer as the live statements.
TEST_F(GameplayRollupTest, TodaysEventsFoldedStepByStepAnswerAsTheLiveStatements) {
  Generator gen;
  std::vector<absl::Time> closed_moments = Moments();
  std::erase_if(closed_moments, [](absl::Time t) { return t >= DayStart(0); });
  std::vector<RawEvent> rows;
  for (int i = 0; i < 1500; ++i) rows.push_back(gen.Next(closed_moments));
  Plant(rows);
  Fold(0, MaxId());

  TestReader reader(S().db());
  reader.watermark = MaxId();
  reader.epoch = 1;
  // One service per window and scope, so that no entry leaves the cache between the steps.
  std::vector<std::unique_ptr<Service>> services;
  std::vector<const Service*> rolled;
  for (std::size_t i = 0; i < kWindows.size() * kScopes.size(); ++i) {
    services.push_back(std::make_unique<Service>(S().db(), S().redis(), &reader));
    rolled.push_back(services.back().get());
  }
  ExpectSameAsLive(S(), rolled, "closed days folded");
  const std::vector<absl::Time> today = {DayStart(0), std::min(DayStart(0, absl::Minutes(1)), timex::Now())};
  for (int step = 1; step <= 4; ++step) {
    rows.clear();
    for (int i = 0; i < 300; ++i) rows.push_back(gen.Next(today));
    Plant(rows);
    // The newest events stay above the watermark.
    const std::uint64_t mark = MaxId() - 40;
    Fold(reader.watermark, mark);
    reader.watermark = mark;
    ExpectSameAsLive(S(), rolled, "step " + std::to_string(step));
  }
}

// The counted lists' groups of the closed days, of today's rows and of the events not folded
// yet merge into the live statement's rows: means rounded as the database divides, texts in
// the order of the props' collation (which pads with spaces), the limits cut after the merge.
TEST_F(GameplayRollupTest, CountedListsMergeAcrossDaysAsTheLiveStatements) {
  const auto ev = [](std::string name, std::string props, absl::Time at) {
    return RawEvent{.device = "dev", .platform = "Windows", .version = "1.0.0", .name = std::move(name),
                    .props = std::move(props), .at = at};
  };
  const absl::Time closed = DayStart(3, absl::Hours(9));
  const absl::Time today = DayStart(0);
  std::vector<RawEvent> folded;
  std::vector<RawEvent> open;
  // Means of 1/32 and -1/32 (0.03125 both ways), 1/3 and 3/2, their values on every part.
  struct Mean {
    const char* btype;
    std::vector<int> closed, today, open;
  };
  const std::vector<Mean> means = {
      {"up", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}},
      {"down", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 0}},
      {"third", {1}, {0}, {0}},
      {"half", {1}, {}, {2}},
  };
  for (const Mean& m : means) {
    const auto battle = [&](int sec, absl::Time at) {
      return ev("battle_end", std::string(R"({"btype":")") + m.btype + R"(","result":"win","duration_sec":)" +
                                  std::to_string(sec) + "}", at);
    };
    for (const int sec : m.closed) folded.push_back(battle(sec, closed));
    for (const int sec : m.today) folded.push_back(battle(sec, today));
    for (const int sec : m.open) open.push_back(battle(sec, today));
  }
  // Story ids around the padding: "s\t" sorts before "s" (and "s "), "s!" after.
  for (const char* id : {R"(s)", R"(s\t)", R"(s!)"}) {
    folded.push_back(ev("story_choice_made", std::string(R"({"story_id":")") + id + R"(","option_id":"a"})", closed));
  }
  open.push_back(ev("story_choice_made", R"({"story_id":"s ","option_id":"a"})", today));
  open.push_back(ev("story_choice_made", R"({"story_id":"s\t","option_id":"b"})", today));
  open.push_back(ev("story_choice_made", R"({"story_id":"s\t","option_id":"b"})", today));
  // Sixty affairs: the closed days alone would keep oa_11 to oa_60, today adds 100 to oa_1 to
  // oa_10, so the top fifty are oa_1 to oa_10 and oa_21 to oa_60.
  for (int i = 1; i <= 60; ++i) {
    const std::string props = R"({"oa":"oa_)" + std::to_string(i) + R"(","result":"success"})";
    for (int n = 0; n < i; ++n) folded.push_back(ev("dispatch_finish", props, closed));
    if (i <= 10) {
      for (int n = 0; n < 60; ++n) folded.push_back(ev("dispatch_finish", props, today));
      for (int n = 0; n < 40; ++n) open.push_back(ev("dispatch_finish", props, today));
    }
  }
  Plant(folded);
  Fold(0, MaxId());
  TestReader reader(S().db());
  reader.watermark = MaxId();
  Plant(open);

  const Result<GameplayData> got = Service(S().db(), S().redis(), &reader).GetGameplay(7, {});
  ASSERT_TRUE(got.ok()) << got.error().message();
  const Result<GameplayData> want = Service(S().db(), S().redis()).GetGameplay(7, {});
  ASSERT_TRUE(want.ok()) << want.error().message();
  EXPECT_EQ(Canonical(*got), Canonical(*want));

  std::map<std::string, double> mean_of;
  for (const BattleStat& b : got->battles) mean_of[b.btype] = b.avg_sec;
  EXPECT_EQ(mean_of, (std::map<std::string, double>{{"up", 0.0313}, {"down", -0.0313}, {"third", 0.3333}, {"half", 1.5}}));
  std::vector<std::string> choices;
  for (const ChoiceStat& c : got->choices) choices.push_back(TrimTrailingSpaces(c.story_id) + "/" + c.option_id + "=" + std::to_string(c.count));
  EXPECT_EQ(choices, (std::vector<std::string>{"s\t/b=2", "s\t/a=1", "s/a=2", "s!/a=1"}));
  std::set<std::string> affairs;
  for (const DispatchStat& d : got->dispatches) affairs.insert(d.oa);
  std::set<std::string> top;
  for (int i = 1; i <= 60; ++i) {
    if (i <= 10 || i > 20) top.insert("oa_" + std::to_string(i));
  }
  EXPECT_EQ(affairs, top);
}

// The statements over the events not folded yet read the ids above the watermark through the
// primary key, never the window's rows through a time or name index.
TEST_F(GameplayRollupTest, TheRemainderReadsAPrimaryKeyRange) {
  Generator gen;
  const std::vector<absl::Time> moments = Moments();
  std::vector<RawEvent> rows;
  for (int i = 0; i < 2000; ++i) rows.push_back(gen.Next(moments));
  Plant(rows);
  S().Exec("ANALYZE TABLE events");
  Result<database::Tx> tx = S().db().Begin();
  ASSERT_TRUE(tx.ok());
  for (const ScopeCase& c : kScopes) {
    const absl::Time start = WindowStart(timex::Now(), 30);
    const RollupRead read{.tx = *tx, .scope = c.scope, .window_start = start,
                          .first = BoundsOf(BusinessDay(start)), .today = BoundsOf(BusinessDay(timex::Now())),
                          .watermark = MaxId() - 10, .epoch = 0};
    for (const Statement& s : GameplayReadStatements(read, MaxId() - 30)) {
      Result<std::vector<database::Row>> plan = tx->Query("EXPLAIN " + s.sql, s.params);
      ASSERT_TRUE(plan.ok()) << plan.error().message() << "\n" << s.sql;
      int events_reads = 0;
      for (const database::Row& step : *plan) {
        if (step.String(2) != "e") continue;
        ++events_reads;
        EXPECT_EQ(step.String(3), "range") << s.sql;
        EXPECT_EQ(step.String(5), "PRIMARY") << s.sql;
      }
      EXPECT_EQ(events_reads, 1) << s.sql;
    }
  }
}

// The tables come out of the migration as declared, so a second start changes nothing, and
// the texts of props keep the JSON column's binary collation.
TEST_F(GameplayRollupTest, TheTablesMigrateOnce) {
  for (const database::Table* t : GameplayRollup().tables) {
    Result<std::optional<database::TableInfo>> info = database::InspectTable(S().db(), t->name);
    ASSERT_TRUE(info.ok() && info->has_value()) << t->name;
    Result<std::vector<std::string>> alter = database::AlterStatements(*t, **info);
    ASSERT_TRUE(alter.ok());
    EXPECT_TRUE(alter->empty()) << t->name << ": " << (alter->empty() ? "" : alter->front());
  }
  EXPECT_EQ(S().Count("SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() "
                      "AND TABLE_NAME = 'rollup_choices' AND COLUMN_NAME IN ('story_id', 'option_id') "
                      "AND COLLATION_NAME = 'utf8mb4_bin'"),
            2);
}

}  // namespace
}  // namespace vardelle::dashboard::testing
