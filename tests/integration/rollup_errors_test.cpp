// The report rollups and the client error report read from them: folded in steps, folded
// twice and at once, an insert still open below the watermark, demo seeding and purge, the
// retention purge, a change of the business zone and the command-line re-fold. The live
// statements over the raw events are the oracle throughout.
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "dashboard/rollup_errors.h"
#include "dashboard/rollup_fold.h"
#include "dashboard/stats.h"
#include "dashboard_fixture.h"
#include "database/migrate.h"
#include "demo/demo.h"
#include "support/server_config.h"

namespace vardelle::dashboard::testing {
namespace {

using ::vardelle::testing::ChildProcess;

// A row of `events` whose columns may be NULL.
struct Ev {
  std::optional<std::string> device;
  std::string name;
  std::string props;
  std::optional<absl::Time> at;
  std::optional<std::string> platform;
  std::optional<std::string> version;
};

// The texts and JSON values the fixture draws from: case and accents, JSON numbers as text,
// null, missing keys, booleans, empty versions, Editor platforms in several spellings.
const std::vector<std::string> kFps = {
    R"("A")", R"("a")", R"("Á")", R"("á")", R"("B")", R"("")", R"("12")", "12", "null", "", R"("ünï")",
    R"("F01")", R"("F02")", R"("F03")", R"("F04")", R"("F05")", R"("F06")", R"("F07")", R"("F08")", R"("F09")",
    R"("F10")", R"("F11")", R"("F12")", R"("F13")", R"("F14")", R"("F15")", R"("F16")", R"("F17")"};
const std::vector<std::string> kTexts = {R"("TypeError")", R"("typeerror")", R"("Týpeerror")", "null", "",
                                         "7", "true", R"("zeta")", R"("Zeta")", R"("")"};
const std::vector<std::string> kCounts = {"4",    R"("7")", "-3",  "1e30", "18446744073709551615",
                                          "true", "null",   "",    "2.5",  "100", "0", R"("abc")"};
const std::vector<std::optional<std::string>> kVersions = {"1.0.0", "1.0.0", "1.1.0", "V2", "v2", "", std::nullopt};
const std::vector<std::optional<std::string>> kPlatforms = {"Windows",     "Windows",   "Android", "WindowsEditor",
                                                            "windowseditor", "UnityEditor", "Editor", std::nullopt,
                                                            "OSXEditor "};

std::string Member(std::string_view key, const std::string& json) {
  return json.empty() ? std::string() : "\"" + std::string(key) + "\":" + json;
}

std::string Object(std::initializer_list<std::string> members) {
  std::string out = "{";
  for (const std::string& m : members) {
    if (m.empty()) continue;
    if (out.size() > 1) out += ",";
    out += m;
  }
  return out + "}";
}

class RollupErrorsTest : public DashboardTest {
 protected:
  static constexpr std::int64_t kWindows[] = {1, 7, 30, 90};

  static std::vector<Scope> Scopes() {
    return {{Source::kPlayer, ""}, {Source::kAll, ""},   {Source::kPlayer, "1.0.0"},
            {Source::kAll, "v2"},  {Source::kPlayer, "V2"}, {Source::kAll, "none"}};
  }

  // 00:00 of the day `days_ago` plus an offset that is often a boundary of the day.
  static absl::Time At(std::mt19937& rnd, std::int64_t days_ago) {
    switch (rnd() % 6) {
      case 0:
        return DayStart(days_ago);
      case 1:
        return DayStart(days_ago - 1) - absl::Milliseconds(1);
      default:
        return DayStart(days_ago, absl::Milliseconds(static_cast<std::int64_t>(rnd() % 86400000)));
    }
  }

  // `n` client errors and error counts over the days up to `max_days_ago` before today (today
  // only up to now).
  static std::vector<Ev> Fixture(std::uint32_t seed, int n, std::int64_t max_days_ago,
                                 std::string_view device_prefix = "d") {
    std::mt19937 rnd(seed);
    const auto pick = [&rnd](const auto& list) { return list[rnd() % list.size()]; };
    std::vector<Ev> out;
    for (int i = 0; i < n; ++i) {
      Ev e;
      const std::int64_t days_ago = static_cast<std::int64_t>(rnd() % (max_days_ago + 1));
      e.at = At(rnd, days_ago);
      if (*e.at > timex::Now()) e.at = timex::Now() - absl::Minutes(1);
      switch (rnd() % 8) {
        case 0:
          e.device = std::nullopt;
          break;
        case 1:
          e.device = "D" + std::to_string(rnd() % 5);  // differs from "d<n>" in case only
          break;
        default:
          e.device = std::string(device_prefix) + std::to_string(rnd() % 25);
      }
      e.platform = pick(kPlatforms);
      e.version = pick(kVersions);
      if (rnd() % 4 == 0) {
        e.name = "client_error_count";
        e.props = Object({Member("fp", pick(kFps)), Member("count", pick(kCounts))});
      } else {
        e.name = "client_error";
        e.props = Object({Member("fp", pick(kFps)), Member("type", pick(kTexts)), Member("msg", pick(kTexts)),
                          Member("scene", pick(kTexts))});
      }
      out.push_back(std::move(e));
    }
    // A day without received_at and an event of another name count nowhere.
    out.push_back({.device = "d1", .name = "client_error", .props = R"({"fp":"A"})", .at = std::nullopt,
                   .platform = "Windows", .version = "1.0.0"});
    out.push_back({.device = "d1", .name = "client_errors", .props = R"({"fp":"A"})", .at = DayStart(1),
                   .platform = "Windows", .version = "1.0.0"});
    return out;
  }

  static void Plant(const std::vector<Ev>& rows) { Plant(S().db(), rows); }

  template <typename Db>
  static void Plant(Db& db, const std::vector<Ev>& rows) {
    constexpr std::size_t kChunk = 500;
    for (std::size_t from = 0; from < rows.size(); from += kChunk) {
      std::string sql =
          "INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, received_at) "
          "VALUES ";
      database::Params params;
      for (std::size_t i = from; i < std::min(rows.size(), from + kChunk); ++i) {
        const Ev& e = rows[i];
        sql += i == from ? "(?, '', ?, ?, ?, ?, 0, ?)" : ", (?, '', ?, ?, ?, ?, 0, ?)";
        params.insert(params.end(), {e.device, e.version, e.platform, e.name, e.props, e.at});
      }
      Result<database::ExecResult> r = db.Exec(sql, params);
      if (!r.ok()) throw std::runtime_error("plant: " + r.error().message());
    }
  }

  // A row as JSON. Versions equal under the column's collation ("V2", "v2") are listed once,
  // spelled as the database meets them first: the spelling is compared without case.
  static std::string RowJSON(ErrorRow row) {
    for (char& c : row.versions) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return boost::json::serialize(ToJSON(std::vector<ErrorRow>{row}));
  }

  // Every group of the live statement without its limit: the rows that ties at the twentieth
  // place may bring.
  static std::vector<std::string> LiveGroups(std::int64_t days, const Scope& scope) {
    const ErrorsStatements q = errorsStatements(scope, WindowStart(timex::Now(), days));
    std::string groups_sql = q.groups.sql;
    groups_sql.erase(groups_sql.rfind(" LIMIT 20"));
    Result<std::vector<database::Row>> groups = S().db().Query(groups_sql, q.groups.params);
    Result<std::vector<database::Row>> repeats = S().db().Query(q.repeats.sql, q.repeats.params);
    if (!groups.ok() || !repeats.ok()) throw std::runtime_error("live groups failed");
    std::vector<std::string> out;
    for (const ErrorRow& row : ErrorsFromRows(*groups, *repeats)) out.push_back(RowJSON(row));
    std::sort(out.begin(), out.end());
    return out;
  }

  // The answer from the rollups equals the live path's for every window and scope: the same
  // sessions in the same order, and every row one of the live groups (rows with equal sessions
  // may come in another order, and ties at the twentieth place may pick others).
  // One service per rollups for the whole test, so that its merged closed days may be kept
  // from one step to the next; each answer is asked twice (the second one from the kept
  // closed days).
  void ExpectSameAsLive(const Rollups& rollups, const std::string& when) {
    ASSERT_TRUE(rollups.enabled()) << when;
    const Service live(S().db(), S().redis());
    std::unique_ptr<Service>& kept = rolled_[&rollups];
    if (!kept) kept = std::make_unique<Service>(S().db(), S().redis(), &rollups);
    const Service& rolled = *kept;
    for (const std::int64_t days : kWindows) {
      for (const Scope& scope : Scopes()) {
        ExpectSameAnswer(live, rolled, days, scope, when);
        ExpectSameAnswer(live, rolled, days, scope, when + " (kept)");
      }
    }
  }

  static void ExpectSameAnswer(const Service& live, const Service& rolled, std::int64_t days, const Scope& scope,
                               const std::string& when) {
    ExpectSameRows(live, rolled.GetErrors(days, scope), days, scope, when);
  }

  static void ExpectSameRows(const Service& live, const Result<std::vector<ErrorRow>>& got, std::int64_t days,
                             const Scope& scope, const std::string& when) {
    {
      {
        SCOPED_TRACE(when + ": days " + std::to_string(days) + ", " + std::string(ScopeWord(scope.source)) +
                     ", version '" + scope.version + "'");
        Result<std::vector<ErrorRow>> want = live.GetErrors(days, scope);
        ASSERT_TRUE(want.ok()) << want.error().message();
        ASSERT_TRUE(got.ok()) << got.error().message();
        std::vector<std::int64_t> want_sessions, got_sessions;
        for (const ErrorRow& r : *want) want_sessions.push_back(r.sessions);
        for (const ErrorRow& r : *got) got_sessions.push_back(r.sessions);
        ASSERT_EQ(got_sessions, want_sessions);
        const std::vector<std::string> all = LiveGroups(days, scope);
        std::vector<std::string> want_rows, got_rows;
        for (const ErrorRow& r : *want) want_rows.push_back(RowJSON(r));
        for (const ErrorRow& r : *got) got_rows.push_back(RowJSON(r));
        std::sort(want_rows.begin(), want_rows.end());
        std::sort(got_rows.begin(), got_rows.end());
        if (want->size() < 20) {
          EXPECT_EQ(got_rows, want_rows);
        } else {
          for (const std::string& row : got_rows) {
            EXPECT_TRUE(std::binary_search(all.begin(), all.end(), row)) << "not a live group: " << row;
          }
        }
      }
    }
  }

  std::map<const Rollups*, std::unique_ptr<Service>> rolled_;

  // The report read from the rollups through `reader`, with `cache` kept between reads.
  static Result<std::vector<ErrorRow>> ReadThrough(const FoldedReader& reader, ErrorsCache& cache,
                                                   std::int64_t days, const Scope& scope) {
    std::vector<ErrorRow> rows;
    const Status read = reader.Read(scope, days, [&](RollupRead& r) -> Status {
      VARDELLE_ASSIGN_OR_RETURN(rows, ReadErrors(r, cache));
      return Status::Ok();
    });
    if (!read.ok()) return read.error();
    return rows;
  }

  static std::uint64_t MaxId() {
    return static_cast<std::uint64_t>(S().Count("SELECT COALESCE(MAX(id), 0) FROM events"));
  }

  static FoldState StateOf(const Rollups& rollups) {
    Result<FoldState> state = rollups.State();
    if (!state.ok()) throw std::runtime_error("state: " + state.error().message());
    return *state;
  }

  static FoldOutcome Fold(Rollups& rollups) {
    Result<FoldOutcome> done = rollups.FoldNow();
    if (!done.ok()) throw std::runtime_error("fold: " + done.error().message());
    return *done;
  }

  // What the rollups hold, to compare with the events at or below the watermark.
  struct Totals {
    std::int64_t sessions = 0;
    std::string repeats;
    std::int64_t pairs = 0;
    bool operator==(const Totals&) const = default;
  };
  static Totals RollupTotals() {
    Result<std::vector<database::Row>> repeats =
        S().db().Query("SELECT CAST(COALESCE(SUM(repeats), 0) AS CHAR) FROM rollup_errors_repeats");
    if (!repeats.ok()) throw std::runtime_error(repeats.error().message());
    return {.sessions = S().Count("SELECT COALESCE(SUM(sessions), 0) FROM rollup_errors_groups"),
            .repeats = (*repeats)[0].String(0),
            .pairs = S().Count("SELECT COUNT(*) FROM rollup_errors_devices")};
  }
  static Totals EventTotals(std::uint64_t watermark) {
    Result<std::vector<database::Row>> repeats = S().db().Query(
        "SELECT CAST(COALESCE(SUM(CAST(JSON_EXTRACT(props,'$.count') AS UNSIGNED)), 0) AS CHAR) FROM events "
        "WHERE name = 'client_error_count' AND received_at IS NOT NULL AND id <= ?",
        {watermark});
    if (!repeats.ok()) throw std::runtime_error(repeats.error().message());
    return {
        .sessions = S().Count(
            "SELECT COUNT(*) FROM events WHERE name = 'client_error' AND received_at IS NOT NULL AND id <= ?",
            {watermark}),
        .repeats = (*repeats)[0].String(0),
        // Pairs per day and scope key: what the devices table must hold.
        .pairs = S().Count(
            "SELECT COUNT(*) FROM (SELECT 1 FROM events WHERE name = 'client_error' AND received_at IS NOT NULL "
            "AND device_id IS NOT NULL AND id <= ? GROUP BY DATE(received_at), "
            "(platform NOT LIKE '%Editor') IS TRUE, app_version IS NULL, COALESCE(app_version, ''), "
            "UNHEX(SHA2(COALESCE(JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp')), ''), 256)), "
            "JSON_EXTRACT(props,'$.fp') IS NULL, device_id) p",
            {watermark}),
    };
  }
};

TEST_F(RollupErrorsTest, FoldedInStepsAnswersAsTheLivePath) {
  Rollups rollups(S().db(), {.grace = std::chrono::seconds(0), .chunk_ids = 37});
  Plant(Fixture(1, 500, 95));
  EXPECT_FALSE(rollups.enabled());
  const FoldOutcome first = Fold(rollups);
  EXPECT_GT(first.chunks, 5);
  EXPECT_EQ(StateOf(rollups).watermark, MaxId());
  EXPECT_GT(S().Count("SELECT COUNT(*) FROM rollup_errors_groups"), 0);
  ExpectSameAsLive(rollups, "all folded");

  // New events on past days, read first as the live remainder, then folded.
  const std::int64_t epoch = StateOf(rollups).epoch;
  Plant(Fixture(2, 300, 40));
  ExpectSameAsLive(rollups, "remainder");
  Fold(rollups);
  EXPECT_GT(StateOf(rollups).epoch, epoch);
  ExpectSameAsLive(rollups, "folded again");

  Plant(Fixture(3, 80, 3));
  ExpectSameAsLive(rollups, "partly folded");

  // Switched off, the reports ignore the rollups.
  Rollups off(S().db(), {.enabled = false});
  Fold(off);
  EXPECT_FALSE(off.enabled());
}

// The merged closed days a service keeps for one window and scope follow every change of
// their rows: new events on past days, a re-fold of days changed by hand, a purge.
TEST_F(RollupErrorsTest, KeptClosedDaysFollowEveryChangeOfTheirRows) {
  Rollups rollups(S().db(), {.grace = std::chrono::seconds(0)});
  const Service live(S().db(), S().redis());
  const Service rolled(S().db(), S().redis(), &rollups);
  const Scope all{Source::kAll, ""};
  Plant(Fixture(11, 300, 20));
  Fold(rollups);
  ExpectSameAnswer(live, rolled, 30, all, "folded");

  // Devices never seen before, on past days.
  Plant(Fixture(12, 100, 20, "new-"));
  Fold(rollups);
  ExpectSameAnswer(live, rolled, 30, all, "new devices folded");

  S().Exec("DELETE FROM events WHERE device_id LIKE 'new-%' AND received_at < ?", {DayStart(2)});
  ASSERT_TRUE(rollups.Rebuild(BusinessDay(DayStart(21)), BusinessDay(DayStart(1))).ok());
  ExpectSameAnswer(live, rolled, 30, all, "re-folded");

  purgeOldEvents(S().db(), 5, {}, &rollups);
  ExpectSameAnswer(live, rolled, 30, all, "purged");
}

// Today folded in steps between reads, as the engine folds it through the day: the kept entries
// move forward by each step's events, read today's rows again after a step longer than the
// cache's, and start over at an epoch change; after every step, and with events still above the
// watermark, each window and scope answers as the live path.
TEST_F(RollupErrorsTest, TodayFoldedInStepsBetweenReadsAnswersAsTheLivePath) {
  StartRollup(ErrorsRollup());
  constexpr std::uint64_t kStepIds = 60;
  Plant(Fixture(21, 400, 20));
  FoldInto(ErrorsRollup(), 0, MaxId());
  FoldedReader reader(S().db());
  reader.watermark = MaxId();
  // Room for every window and scope: no entry leaves the cache between the steps.
  ErrorsCache cache(64, kStepIds);
  const Service live(S().db(), S().redis());
  const auto compare = [&](const std::string& when) {
    for (const std::int64_t days : kWindows) {
      for (const Scope& scope : Scopes()) {
        ExpectSameRows(live, ReadThrough(reader, cache, days, scope), days, scope, when);
        ExpectSameRows(live, ReadThrough(reader, cache, days, scope), days, scope, when + " (kept)");
      }
    }
  };
  compare("closed days and today folded");

  const auto today = [](std::string device, std::string name, std::string props, std::string version = "1.0.0") {
    return Ev{.device = std::move(device), .name = std::move(name), .props = std::move(props),
              .at = std::min(DayStart(0, absl::Minutes(30)), timex::Now()), .platform = "Windows",
              .version = std::move(version)};
  };
  const auto withFixture = [](std::vector<Ev> events, std::uint32_t seed, int n, std::int64_t max_days_ago) {
    std::vector<Ev> more = Fixture(seed, n, max_days_ago, "t");
    events.insert(events.end(), more.begin(), more.end());
    return events;
  };
  struct Step {
    std::string name;
    std::vector<Ev> events;
    // The newest events left above the watermark.
    std::uint64_t unfolded = 0;
    // Events of past days: the fold moves the epoch on.
    bool past_days = false;
  };
  const std::vector<Step> steps = {
      {"devices differing in case, accents and trailing spaces",
       withFixture({today("dup", "client_error", R"({"fp":"A","type":"x"})"),
                    today("DUP", "client_error", R"({"fp":"A","type":"y"})"),
                    today("düp", "client_error", R"({"fp":"A"})", "V2"),
                    today("dup   ", "client_error", R"({"fp":"F01"})", "v2"),
                    today("Düp ", "client_error", R"({"fp":"F01"})", ""),
                    today("d1", "client_error", R"({"fp":"F02"})")},
                   31, 30, 0),
       4},
      {"a fingerprint first seen",
       {today("n1", "client_error", R"({"fp":"late","type":"Late","msg":"m","scene":"s"})"),
        today("n2", "client_error", R"({"fp":"late","type":"Later"})", "0.9"),
        today("n1", "client_error_count", R"({"fp":"late","count":5})"),
        today("N1", "client_error", R"({"fp":"late"})"),
        today("n3", "client_error", R"({"fp":"late"})", "0.9 "),
        today("n4", "client_error_count", R"({"fp":"late","count":"7"})")},
       3},
      {"repeats past int64",
       {today("r1", "client_error_count", R"({"fp":"A","count":18446744073709551615})"),
        today("r2", "client_error_count", R"({"fp":"A","count":18446744073709551615})"),
        today("r3", "client_error_count", R"({"fp":"late","count":9223372036854775807})"),
        today("r4", "client_error_count", R"({"fp":"late","count":9223372036854775807})"),
        today("r5", "client_error_count", R"({"count":18446744073709551615})"),
        today("r6", "client_error_count", R"({"fp":"","count":3})")},
       2},
      {"a step longer than the cache's", withFixture({}, 33, 150, 0), 5},
      {"a received time after today",
       {Ev{.device = "skew", .name = "client_error", .props = R"({"fp":"late","scene":"zz"})",
           .at = timex::Now() + absl::Hours(30), .platform = "Windows", .version = "9.9"},
        today("skew", "client_error", R"({"fp":"late"})")},
       0},
      {"events of past days", withFixture({}, 34, 60, 5), 3, true},
      {"today after the epoch moved on", withFixture({today("dup", "client_error", R"({"fp":"late"})")}, 35, 30, 0),
       0},
  };
  for (const Step& step : steps) {
    Plant(step.events);
    compare(step.name + ": planted");
    const std::uint64_t through = MaxId() - step.unfolded;
    FoldInto(ErrorsRollup(), reader.watermark, through);
    reader.watermark = through;
    if (step.past_days) ++reader.epoch;
    compare(step.name + ": folded");
  }
}

// Between two folds of today an entry answers from what it keeps: today's rows are not read
// again. After a fold it moves forward by the events the fold took when they are few, or reads
// today's rows again; the closed days are read again under another epoch.
TEST_F(RollupErrorsTest, AKeptEntryMovesForwardByTheFoldedEventsOrReadsTodayAgain) {
  struct Case {
    const char* name;
    std::uint64_t step_ids;
    std::int64_t sessions_after_fold;
  };
  const std::vector<Case> cases = {
      {"a step within the cache's", kKeptStepIds, 5},
      {"a step beyond it", 0, 94},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    StartRollup(ErrorsRollup());
    std::vector<Ev> rows;
    for (const char* device : {"a", "b", "c"}) {
      rows.push_back({.device = device, .name = "client_error", .props = R"({"fp":"A"})",
                      .at = DayStart(2, absl::Hours(8)), .platform = "Windows", .version = "1.0.0"});
    }
    rows.push_back({.device = "a", .name = "client_error", .props = R"({"fp":"A"})",
                    .at = std::min(DayStart(0, absl::Minutes(1)), timex::Now()), .platform = "Windows",
                    .version = "1.0.0"});
    Plant(rows);
    FoldInto(ErrorsRollup(), 0, MaxId());
    FoldedReader reader(S().db());
    reader.watermark = MaxId();
    ErrorsCache cache(4, c.step_ids);
    const auto sessions = [&] {
      Result<std::vector<ErrorRow>> got = ReadThrough(reader, cache, 7, {Source::kAll, ""});
      if (!got.ok()) throw std::runtime_error(got.error().message());
      return got->empty() ? std::int64_t{0} : got->front().sessions;
    };
    EXPECT_EQ(sessions(), 4);
    // Rewritten behind the cache's back: neither the closed days nor today's rows are read again...
    S().Exec("UPDATE rollup_errors_groups SET sessions = 10 WHERE day = ?", {DayText(2)});
    S().Exec("UPDATE rollup_errors_groups SET sessions = 90 WHERE day = ?", {DayText(0)});
    EXPECT_EQ(sessions(), 4);
    // ...while the events not folded yet are read on every request...
    Plant({{.device = "d", .name = "client_error", .props = R"({"fp":"A"})",
            .at = std::min(DayStart(0, absl::Minutes(2)), timex::Now()), .platform = "Windows", .version = "1.0.0"}});
    EXPECT_EQ(sessions(), 5);
    // ...and once they are folded, the entry moves forward by them, or reads today's rows.
    FoldInto(ErrorsRollup(), reader.watermark, MaxId());
    reader.watermark = MaxId();
    EXPECT_EQ(sessions(), c.sessions_after_fold);
    ++reader.epoch;
    EXPECT_EQ(sessions(), 101);
  }
}

// Requests of the same windows at once while the engine folds today chunk by chunk: whatever
// watermark each request's snapshot shows, and whichever request moves the kept entry, every
// answer is the live path's (no events arrive meanwhile, so the live answer stands still).
TEST_F(RollupErrorsTest, ConcurrentReadsWhileTodayIsFoldedAnswerAsTheLivePath) {
  Rollups rollups(S().db(), {.grace = std::chrono::seconds(0), .chunk_ids = 23});
  Plant(Fixture(41, 300, 10));
  Fold(rollups);
  Plant(Fixture(42, 1500, 0, "c"));
  const Service live(S().db(), S().redis());
  const Service rolled(S().db(), S().redis(), &rollups);
  const std::vector<Scope> scopes = {{Source::kPlayer, ""}, {Source::kAll, ""}, {Source::kAll, "v2"}};
  std::atomic<bool> folding{true};
  std::thread folder([&] {
    Fold(rollups);
    folding = false;
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (int round = 0; round < 2 || folding; ++round) {
        for (const std::int64_t days : {1, 30}) {
          const Scope& scope = scopes[static_cast<std::size_t>(t + round) % scopes.size()];
          ExpectSameAnswer(live, rolled, days, scope, "reader " + std::to_string(t) + ", round " + std::to_string(round));
        }
      }
    });
  }
  folder.join();
  for (std::thread& r : readers) r.join();
  EXPECT_EQ(StateOf(rollups).watermark, MaxId());
  ExpectSameAsLive(rollups, "folded");
}

// The closed days' devices read at once on connections of their own count only when those
// snapshots show the read's epoch; under another one they are read in the read's own snapshot.
TEST_F(RollupErrorsTest, ClosedDaysReadApartCountOnlyUnderTheReadsEpoch) {
  struct Case {
    const char* name;
    std::int64_t epoch_meanwhile;
    std::int64_t devices;
  };
  const std::vector<Case> cases = {
      // Rows of closed days change only with the epoch: the same epoch stands for the same rows.
      {"same epoch", 1, 12},
      {"epoch moved on", 2, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    StartRollup(ErrorsRollup());
    ASSERT_TRUE(database::AutoMigrate(S().db(), {.tables = {&ReportFoldTable()}, .before = {}, .after = {}}).ok());
    S().Exec("DELETE FROM report_fold");
    S().Exec("INSERT INTO report_fold (id, watermark, epoch, zone, layout) VALUES (1, 0, 1, '', '')");
    std::vector<Ev> rows;
    for (int i = 0; i < 6; ++i) {
      rows.push_back({.device = "dev" + std::to_string(i), .name = "client_error", .props = R"({"fp":"A"})",
                      .at = DayStart(2, absl::Hours(8)), .platform = "Windows", .version = "1.0.0"});
    }
    Plant(rows);
    FoldInto(ErrorsRollup(), 0, MaxId());
    FoldedReader reader(S().db());
    reader.watermark = MaxId();
    {
      // Idle connections in the pool: the most recent closed days' lane runs on one of them.
      std::vector<database::Tx> held;
      for (int i = 0; i < 3; ++i) {
        Result<database::Tx> tx = S().db().Begin();
        ASSERT_TRUE(tx.ok());
        held.push_back(std::move(*tx));
      }
    }
    ErrorsCache cache(4);
    std::vector<ErrorRow> got;
    const Status read = reader.Read({Source::kAll, ""}, 30, [&](RollupRead& r) -> Status {
      // After the read's snapshot began, committed on another connection.
      S().Exec("INSERT INTO rollup_errors_devices (day, in_player, version_null, app_version, fp_key, fp_null, "
               "device_id, fp) SELECT day, in_player, version_null, app_version, fp_key, fp_null, "
               "CONCAT(device_id, 'x'), fp FROM rollup_errors_devices WHERE day = ?",
               {DayText(2)});
      S().Exec("UPDATE report_fold SET epoch = ? WHERE id = 1", {c.epoch_meanwhile});
      VARDELLE_ASSIGN_OR_RETURN(got, ReadErrors(r, cache, &S().db()));
      return Status::Ok();
    });
    ASSERT_TRUE(read.ok()) << read.error().message();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].devices, c.devices);
    EXPECT_EQ(got[0].sessions, 6);
  }
}

TEST_F(RollupErrorsTest, FoldingTwiceOrConcurrentlyFoldsNothingTwice) {
  Rollups a(S().db(), {.grace = std::chrono::seconds(0), .chunk_ids = 13});
  Rollups b(S().db(), {.grace = std::chrono::seconds(0), .chunk_ids = 29});
  Plant(Fixture(4, 400, 30));

  std::atomic<int> failures{0};
  const auto folder = [&failures](Rollups& r) {
    for (int i = 0; i < 4; ++i) {
      if (!r.FoldNow().ok()) ++failures;
    }
  };
  // Events keep arriving meanwhile, each batch in a transaction of its own.
  std::thread writer([] {
    for (std::uint32_t i = 0; i < 6; ++i) Plant(Fixture(100 + i, 40, 5));
  });
  std::thread ta(folder, std::ref(a));
  std::thread tb(folder, std::ref(b));
  writer.join();
  ta.join();
  tb.join();
  EXPECT_EQ(failures.load(), 0);

  Fold(a);
  const std::uint64_t watermark = StateOf(a).watermark;
  EXPECT_EQ(watermark, MaxId());
  const Totals totals = RollupTotals();
  EXPECT_EQ(totals, EventTotals(watermark));
  EXPECT_GT(totals.sessions, 0);

  // Folding again finds nothing.
  EXPECT_EQ(Fold(b).chunks, 0);
  EXPECT_EQ(Fold(a).chunks, 0);
  EXPECT_EQ(RollupTotals(), totals);
  ExpectSameAsLive(a, "folded from two instances");
}

TEST_F(RollupErrorsTest, AnInsertStillOpenWithALowerIdIsNotSkipped) {
  Rollups rollups(S().db(), {.grace = std::chrono::seconds(0), .lock_wait = std::chrono::seconds(1)});
  Plant(Fixture(5, 50, 10));
  Fold(rollups);
  const std::uint64_t before = StateOf(rollups).watermark;

  // Another connection's transaction holds a lower id while a later insert commits.
  Result<database::Tx> open = S().db().Begin();
  ASSERT_TRUE(open.ok());
  ASSERT_TRUE(open->Exec("INSERT INTO events (device_id, session_id, app_version, platform, name, props, "
                         "client_ts, received_at) VALUES ('late', '', '1.0.0', 'Windows', 'client_error', "
                         "'{\"fp\":\"late\"}', 0, ?)",
                         {DayStart(1)})
                  .ok());
  Plant({{.device = "after", .name = "client_error", .props = R"({"fp":"after"})", .at = DayStart(1),
          .platform = "Windows", .version = "1.0.0"}});

  // The fold waits for the open insert and gives up without folding anything.
  Result<FoldOutcome> blocked = rollups.FoldNow();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(database::ErrorCode(blocked.error()), 1205u) << blocked.error().message();
  EXPECT_EQ(StateOf(rollups).watermark, before);
  ExpectSameAsLive(rollups, "insert open");

  ASSERT_TRUE(open->Commit().ok());
  Fold(rollups);
  EXPECT_EQ(StateOf(rollups).watermark, MaxId());
  EXPECT_EQ(S().Count("SELECT COUNT(*) FROM rollup_errors_groups WHERE fp IN ('late', 'after')"), 2);
  EXPECT_EQ(RollupTotals(), EventTotals(MaxId()));
  ExpectSameAsLive(rollups, "insert committed");

  // Events younger than the grace wait for a later fold, and count meanwhile as live.
  Rollups patient(S().db(), {.grace = std::chrono::hours(1)});
  const std::uint64_t folded = StateOf(patient).watermark;
  Plant({{.device = "now", .name = "client_error", .props = R"({"fp":"A"})", .at = timex::Now(),
          .platform = "Windows", .version = "1.0.0"}});
  EXPECT_EQ(Fold(patient).chunks, 0);
  EXPECT_EQ(StateOf(patient).watermark, folded);
  ExpectSameAsLive(patient, "within the grace");
}

TEST_F(RollupErrorsTest, DemoSeedAndPurgeKeepTheAnswer) {
  Rollups rollups(S().db(), {.grace = std::chrono::seconds(0)});
  demo::Service demo(S().db(), S().redis(), {.rollups = &rollups});
  Plant(Fixture(6, 300, 35));
  // Errors of demo devices go with the purge.
  Plant(Fixture(7, 150, 29, "demo-e"));
  Fold(rollups);
  ExpectSameAsLive(rollups, "before seeding");

  ASSERT_TRUE(demo.Seed().ok());
  ExpectSameAsLive(rollups, "seeded");
  Fold(rollups);
  ExpectSameAsLive(rollups, "seeded and folded");

  ASSERT_TRUE(demo.Purge().ok());
  EXPECT_EQ(S().Count("SELECT COUNT(*) FROM events WHERE device_id LIKE 'demo-%'"), 0);
  ExpectSameAsLive(rollups, "purged");
  EXPECT_EQ(RollupTotals(), EventTotals(StateOf(rollups).watermark));
  // The newest events went, the highest id is below the watermark: no reason to start over.
  EXPECT_FALSE(Fold(rollups).rebuilt);
  ExpectSameAsLive(rollups, "purged and folded");
}

TEST_F(RollupErrorsTest, RetentionPurgeDropsTheDaysBeforeTheCutoff) {
  Rollups rollups(S().db(), {.grace = std::chrono::seconds(0)});
  Plant(Fixture(8, 600, 95));
  Fold(rollups);
  const std::int64_t epoch = StateOf(rollups).epoch;
  const std::string cutoff = DayText(20);
  ASSERT_GT(S().Count("SELECT COUNT(*) FROM rollup_errors_groups WHERE day < ?", {cutoff}), 0);

  purgeOldEvents(S().db(), 20, {}, &rollups);
  for (const char* table : {"rollup_errors_groups", "rollup_errors_devices", "rollup_errors_repeats"}) {
    EXPECT_EQ(S().Count(std::string("SELECT COUNT(*) FROM ") + table + " WHERE day < ?", {cutoff}), 0) << table;
  }
  EXPECT_GT(S().Count("SELECT COUNT(*) FROM rollup_errors_groups WHERE day >= ?", {cutoff}), 0);
  EXPECT_GT(StateOf(rollups).epoch, epoch);
  EXPECT_EQ(RollupTotals(), EventTotals(StateOf(rollups).watermark));
  ExpectSameAsLive(rollups, "purged");
}

TEST_F(RollupErrorsTest, AZoneChangeRebuildsTheRollups) {
  Rollups rollups(S().db(), {.grace = std::chrono::seconds(0), .chunk_ids = 101});
  Plant(Fixture(9, 500, 40));
  Fold(rollups);
  EXPECT_EQ(StateOf(rollups).zone, "Asia/Shanghai");

  // Eleven hours behind: most events fall on other business days.
  SetZones("America/Bogota");
  EXPECT_FALSE(rollups.enabled());
  const FoldOutcome rebuilt = Fold(rollups);
  EXPECT_TRUE(rebuilt.rebuilt);
  EXPECT_EQ(StateOf(rollups).zone, "America/Bogota");
  EXPECT_EQ(StateOf(rollups).watermark, MaxId());
  ExpectSameAsLive(rollups, "in the new zone");
}

TEST_F(RollupErrorsTest, EventsEmptiedBehindTheFoldStartItOver) {
  Rollups rollups(S().db(), {.grace = std::chrono::seconds(0)});
  Plant(Fixture(13, 300, 10));
  Fold(rollups);
  S().Exec("TRUNCATE TABLE events");
  Plant(Fixture(14, 100, 10));
  ASSERT_LT(MaxId(), StateOf(rollups).watermark);
  EXPECT_TRUE(Fold(rollups).rebuilt);
  EXPECT_EQ(StateOf(rollups).watermark, MaxId());
  EXPECT_EQ(RollupTotals(), EventTotals(MaxId()));
  ExpectSameAsLive(rollups, "started over");
}

TEST_F(RollupErrorsTest, TheCommandLineRebuildReFoldsDaysWrittenByHand) {
  Rollups rollups(S().db(), {.grace = std::chrono::seconds(0)});
  Plant(Fixture(10, 400, 10));
  Fold(rollups);

  // Rows changed behind the fold's back: the rollups no longer match them.
  S().Exec("DELETE FROM events WHERE name = 'client_error' AND received_at BETWEEN ? AND ?",
           {DayStart(3), DayStart(2)});
  S().Exec("UPDATE events SET props = JSON_SET(props, '$.type', 'zzz') WHERE name = 'client_error' AND "
           "received_at BETWEEN ? AND ?",
           {DayStart(5), DayStart(4)});
  EXPECT_NE(RollupTotals(), EventTotals(StateOf(rollups).watermark));

  const std::string dir = ::vardelle::testing::MakeTempDir("rebuild-reports");
  const std::string config_path = dir + "/config.yaml";
  ::vardelle::testing::WriteFile(config_path, ::vardelle::testing::ServerYaml({
                                                  .port = ::vardelle::testing::FreePort(),
                                                  .admin = S().config().admin_db,
                                                  .game = S().config().game_db,
                                                  .redis_addr = S().config().redis.addr,
                                              }));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
  };
  const Case cases[] = {
      {{"-rebuild-reports", DayText(6)}, 2, "flag needs two arguments: -rebuild-reports FROM TO"},
      {{"-rebuild-reports", "2026-13-01", DayText(0)}, 2, "rebuild reports: days must be YYYY-MM-DD"},
      {{"-rebuild-reports", DayText(0), DayText(6)}, 2, "is before"},
      {{"-rebuild-reports", DayText(6), DayText(1)}, 0, "rebuild reports: re-folded " + DayText(6)},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-config", config_path};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildProcess server(VARDELLE_SERVER_BIN, {.args = args, .env = {{"TZ", kLocalZone}}, .working_dir = ""});
    EXPECT_EQ(server.Wait(std::chrono::seconds(120)), std::optional<int>(c.status)) << server.Stdout() << server.Stderr();
    EXPECT_NE((server.Stdout() + server.Stderr()).find(c.output), std::string::npos)
        << server.Stdout() << server.Stderr();
  }
  EXPECT_EQ(RollupTotals(), EventTotals(StateOf(rollups).watermark));
  ExpectSameAsLive(rollups, "re-folded");
}

}  // namespace
}  // namespace vardelle::dashboard::testing
