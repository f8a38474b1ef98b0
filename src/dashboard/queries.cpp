#include "dashboard/queries.h"

#include <utility>

namespace vardelle::dashboard {
namespace {

using database::Params;


// ---- Scope filters: fixed condition texts, values bound.

// Conditions joined by AND, with their arguments in order.
class Conditions {
 public:
  // Keeps only a view of the text, so `condition` must outlive this object; the callers here pass
  // string literals. Each call binds one argument, so a condition with a second question mark
  // needs its other value appended to the parameters by the caller.
  Conditions& Add(std::string_view condition, database::Value arg) {
    texts_.push_back(condition);
    params_.push_back(std::move(arg));
    return *this;
  }
  // `head`, then " WHERE a AND b" (nothing when there are no conditions).
  std::string Statement(std::string_view head) const {
    std::string sql(head);
    for (std::size_t i = 0; i < texts_.size(); ++i) {
      sql += i == 0 ? " WHERE " : " AND ";
      sql += texts_[i];
    }
    return sql;
  }
  const Params& params() const { return params_; }

 private:
  std::vector<std::string_view> texts_;
  Params params_;
};

// Players only, unless the scope is "all"; then the version. On `devices` these are the
// device's latest platform and version, on `events` the event's own.
void deviceScope(Conditions& where, const Scope& scope) {
  // A NULL platform would fail NOT LIKE as well, since the comparison yields NULL and WHERE keeps
  // true rows alone.
  if (scope.source != Source::kAll) where.Add("platform NOT LIKE ?", kEditorPattern);
  if (!scope.version.empty()) where.Add("app_version = ?", scope.version);
}

void eventScope(Conditions& where, const Scope& scope) { deviceScope(where, scope); }

constexpr std::string_view kCountActive =
    "SELECT COUNT(*) FROM daily_active JOIN devices ON devices.device_id = daily_active.device_id";

// daily_active rows count only through a devices row, filtered by the device's current
// platform and version (also in the all scope, the join stays).
Conditions activeScope(const Scope& scope) {
  Conditions where;
  if (scope.source != Source::kAll) where.Add("devices.platform NOT LIKE ?", kEditorPattern);
  if (!scope.version.empty()) where.Add("devices.app_version = ?", scope.version);
  return where;
}

// The suffix that the raw report queries append to their WHERE text, with its arguments.
struct ScopeSuffix {
  std::string text;
  Params params;
};

ScopeSuffix scopeSuffix(const Scope& scope) {
  ScopeSuffix s;
  AppendEventScope(scope, "", s.text, s.params);
  return s;
}

// One report statement: `head` ends in its WHERE conditions, the scope suffix follows, then
// `tail` (GROUP BY ... or nothing). The window start is the first argument.
Statement reportStatement(std::string_view head, const ScopeSuffix& suffix, std::string_view tail,
                          absl::Time window_start) {
  Statement s;
  s.sql.reserve(head.size() + suffix.text.size() + tail.size());
  s.sql.append(head).append(suffix.text).append(tail);
  s.params.reserve(1 + suffix.params.size());
  // The head's single question mark comes before those of the suffix, so the window start is bound
  // first. With a version filter alone the arguments are window_start, version. The suffix is
  // copied, not moved, as several statements share it.
  s.params.emplace_back(window_start);
  s.params.insert(s.params.end(), suffix.params.begin(), suffix.params.end());
  return s;
}

// ---- Overview.

constexpr std::string_view kCountDevices = "SELECT COUNT(*) FROM devices";
constexpr std::string_view kCountEvents = "SELECT COUNT(*) FROM events";
constexpr std::string_view kTopEventsHead = "SELECT name, COUNT(*) AS count FROM events";
constexpr std::string_view kTopEventsTail = " GROUP BY name ORDER BY count DESC LIMIT 10";

constexpr std::string_view kSelectVersions =
    "SELECT DISTINCT app_version FROM events WHERE app_version <> '' ORDER BY app_version DESC";

// ---- Chart.

constexpr std::string_view kSelectDailyEvents = "SELECT events FROM daily_stats WHERE date = ?";

// ---- Client errors.

constexpr std::string_view kErrorsHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp')) AS fp, "
    "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.type'))) AS etype, "
    "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.msg'))) AS msg, "
    "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.scene'))) AS scene, "
    "COUNT(*) AS sessions, "
    "COUNT(DISTINCT device_id) AS devices, "
    "MAX(received_at) AS last_seen, "
    "GROUP_CONCAT(DISTINCT app_version ORDER BY app_version SEPARATOR ', ') AS versions "
    "FROM events WHERE name = 'client_error' AND received_at >= ?";
// One row per fp, the 20 with the most client_error events. Since the MAX calls in the head work
// column by column, etype, msg and scene of a row may stem from different events.
constexpr std::string_view kErrorsTail = " GROUP BY fp ORDER BY sessions DESC LIMIT 20";
constexpr std::string_view kRepeatsHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp')) AS fp, "
    "SUM(CAST(JSON_EXTRACT(props,'$.count') AS UNSIGNED)) AS repeats "
    "FROM events WHERE name = 'client_error_count' AND received_at >= ?";
// Neither ordered nor limited: the ranking is by the session count of the other statement, which
// this one doesn't compute.
constexpr std::string_view kRepeatsTail = " GROUP BY fp";

// ---- Gameplay.

constexpr std::string_view kBattlesHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.btype')) AS b_type, "
    "SUM(name='battle_start') AS starts, "
    "SUM(name='battle_end' AND JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='win') AS win, "
    "SUM(name='battle_end' AND JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='lose') AS lose, "
    "SUM(name='battle_end' AND JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='giveup') AS giveup, "
    "SUM(name='battle_end') AS total, "
    "COALESCE(AVG(CASE WHEN name='battle_end' THEN "
    "CAST(JSON_EXTRACT(props,'$.duration_sec') AS SIGNED) END),0) AS avg_sec "
    "FROM events WHERE name IN ('battle_start','battle_end') AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.btype') IS NOT NULL";
// MySQL comparisons yield 1 or 0, so the SUMs in the head count matching events. The CASE has no
// ELSE, which makes start events NULL and keeps them out of AVG: one start and ends of 30 and 50
// seconds average 40. A type with starts but no ends gets 0 through COALESCE.
constexpr std::string_view kBattlesTail = " GROUP BY b_type ORDER BY starts DESC";

constexpr std::string_view kDispatchesHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.oa')) AS oa, "
    "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='success') AS success, "
    "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='fail') AS fail, "
    "COUNT(*) AS total "
    "FROM events WHERE name='dispatch_finish' AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.oa') IS NOT NULL";
constexpr std::string_view kDispatchesTail = " GROUP BY oa ORDER BY total DESC LIMIT 50";

// qiyu is a flag, not a count: comparing the SUM with 0 makes it 1 as soon as one start event of
// the story carries it.
constexpr std::string_view kStoriesHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.id')) AS story_id, "
    "SUM(name='story_event_start' AND JSON_EXTRACT(props,'$.qiyu')=true) > 0 AS qiyu, "
    "SUM(name='story_event_start') AS starts, "
    "SUM(name='story_event_end') AS ends "
    "FROM events WHERE name IN ('story_event_start','story_event_end') AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.id') IS NOT NULL";
constexpr std::string_view kStoriesTail = " GROUP BY story_id ORDER BY starts DESC LIMIT 50";

// The limit applies to rows over all stories. As story_id sorts first, the rows cut are those at
// the end of the story order, not the rarest choices.
constexpr std::string_view kChoicesHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.story_id')) AS story_id, "
    "JSON_UNQUOTE(JSON_EXTRACT(props,'$.option_id')) AS option_id, "
    "COUNT(*) AS count "
    "FROM events WHERE name='story_choice_made' AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.story_id') IS NOT NULL";
constexpr std::string_view kChoicesTail =
    " GROUP BY story_id, option_id ORDER BY story_id, count DESC LIMIT 300";

// Two inner selects, each with the scope suffix.
constexpr std::string_view kProgressOpen =
    "SELECT MAX(d) AS d FROM ( SELECT device_id, "
    "CAST(JSON_EXTRACT(props,'$.date') AS UNSIGNED) AS d "
    "FROM events WHERE name='day_advanced' AND received_at >= ?";
// UNION ALL keeps duplicates, which the outer MAX doesn't mind. A device with day_advanced at 120
// and 340 and a session_end at 355 gives a single row with 355.
constexpr std::string_view kProgressUnion =
    " UNION ALL SELECT device_id, CAST(JSON_EXTRACT(props,'$.game_date') AS UNSIGNED) AS d "
    "FROM events WHERE name='session_end' AND JSON_EXTRACT(props,'$.game_date') IS NOT NULL "
    "AND received_at >= ?";
constexpr std::string_view kProgressClose = " ) t GROUP BY device_id";

// The earliest game day on which a device reached a level. MIN decides when a device reports the
// same level more than once: for days 200 and 150 the row holds 150.
constexpr std::string_view kLevelPaceHead =
    "SELECT CAST(JSON_EXTRACT(props,'$.level') AS UNSIGNED) AS l, "
    "MIN(CAST(JSON_EXTRACT(props,'$.game_date') AS UNSIGNED)) AS d "
    "FROM events WHERE name='school_level_up' AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.game_date') IS NOT NULL";
constexpr std::string_view kLevelPaceTail = " GROUP BY device_id, l";

// Level 1 is a build, any higher level an upgrade. An event with level 0 or no level is in neither
// sum but still in total.
constexpr std::string_view kBuildingsHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.building_id')) AS bid, "
    "SUM(CAST(JSON_EXTRACT(props,'$.level') AS UNSIGNED)=1) AS builds, "
    "SUM(CAST(JSON_EXTRACT(props,'$.level') AS UNSIGNED)>1) AS upgrades, "
    "COUNT(*) AS total "
    "FROM events WHERE name='building_upgraded' AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.building_id') IS NOT NULL";
constexpr std::string_view kBuildingsTail = " GROUP BY bid ORDER BY total DESC LIMIT 15";

// One row per device with the highest student count it reported in the window, not the latest one.
constexpr std::string_view kStudentsHead =
    "SELECT MAX(CAST(JSON_EXTRACT(props,'$.students') AS UNSIGNED)) AS s "
    "FROM events WHERE name IN ('recruit_student','student_lost') AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.students') IS NOT NULL";
constexpr std::string_view kStudentsTail = " GROUP BY device_id";

// Without a GROUP BY this returns one row even when no event matches, and its sums are then NULL
// rather than 0. A student_lost event without the dead property is in neither dead nor lost_left,
// because comparing NULL gives NULL.
constexpr std::string_view kStudentFlowHead =
    "SELECT SUM(name='recruit_student') AS recruits, "
    "SUM(name='student_lost' AND JSON_EXTRACT(props,'$.dead')=true) AS dead, "
    "SUM(name='student_lost' AND JSON_EXTRACT(props,'$.dead')<>true) AS lost_left "
    "FROM events WHERE name IN ('recruit_student','student_lost') AND received_at >= ?";

constexpr std::string_view kSchoolLevelsHead =
    "SELECT MAX(CAST(JSON_EXTRACT(props,'$.school_level') AS UNSIGNED)) AS l "
    "FROM events WHERE name='session_end' AND JSON_EXTRACT(props,'$.school_level') IS NOT NULL "
    "AND received_at >= ?";
constexpr std::string_view kSchoolLevelsTail = " GROUP BY device_id";

// ---- Quality.

constexpr std::string_view kSnapshotsHead =
    "SELECT e.props FROM events e JOIN ( SELECT MAX(id) AS id FROM events "
    "WHERE name='session_start' AND received_at >= ?";
// The suffix lands inside the inner select, so the newest session_start is chosen among the events
// in scope. The highest id is taken as the newest, and the join then fetches the props of exactly
// that row, which the grouped select couldn't name.
constexpr std::string_view kSnapshotsTail = " GROUP BY device_id) m ON e.id = m.id";

// Returns one row per session, not an aggregate, so sorting the lengths into classes is left to
// the code that reads the rows.
constexpr std::string_view kSessionLengthsHead =
    "SELECT CAST(JSON_EXTRACT(props,'$.duration_sec') AS SIGNED) AS d "
    "FROM events WHERE name='session_end' AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.duration_sec') IS NOT NULL";

constexpr std::string_view kExitScenesHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.scene')) AS bucket, COUNT(*) AS devices "
    "FROM events WHERE name='session_end' AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.scene') IS NOT NULL";
constexpr std::string_view kExitScenesTail = " GROUP BY bucket ORDER BY devices DESC LIMIT 10";

constexpr std::string_view kCrashRatesHead =
    "SELECT app_version AS version, SUM(name='session_start') AS sessions, "
    "SUM(name='abnormal_exit') AS abnormal "
    "FROM events WHERE name IN ('session_start','abnormal_exit') AND received_at >= ?";
constexpr std::string_view kCrashRatesTail =
    " GROUP BY app_version ORDER BY app_version DESC LIMIT 20";

// Raw timings rather than an average, since percentiles need the whole distribution.
constexpr std::string_view kLoadPerfHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.tag')) AS tag, "
    "CAST(JSON_EXTRACT(props,'$.total_ms') AS SIGNED) AS ms "
    "FROM events WHERE name='load_perf' AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.tag') IS NOT NULL";

constexpr std::string_view kSaveLoadHead =
    "SELECT JSON_EXTRACT(props,'$.new_game')=true AS ng, "
    "CAST(JSON_EXTRACT(props,'$.elapsed_ms') AS SIGNED) AS ms "
    "FROM events WHERE name='save_load' AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.elapsed_ms') IS NOT NULL";

}  // namespace

// new_today and events_today compare timestamps with `day_start`, while active_today matches the
// text `day`, so both arguments have to denote the same day.
OverviewStatements overviewStatements(const Scope& scope, absl::Time day_start, std::string_view day) {
  Conditions all_devices;
  deviceScope(all_devices, scope);
  Conditions new_devices;
  deviceScope(new_devices, scope);
  new_devices.Add("first_seen >= ?", day_start);
  Conditions events;
  eventScope(events, scope);
  events.Add("received_at >= ?", day_start);
  Conditions active = activeScope(scope);
  active.Add("daily_active.date = ?", std::string(day));
  return OverviewStatements{
      .total_devices = {all_devices.Statement(kCountDevices), all_devices.params()},
      .new_today = {new_devices.Statement(kCountDevices), new_devices.params()},
      .events_today = {events.Statement(kCountEvents), events.params()},
      .top_events = {events.Statement(kTopEventsHead) + std::string(kTopEventsTail), events.params()},
      .active_today = {active.Statement(kCountActive), active.params()},
  };
}

Statement versionsStatement() { return {std::string(kSelectVersions), {}}; }

Statement todayDevicesStatement(const Scope& scope, const DayBounds& today, std::optional<absl::Time> from,
                                absl::Time upto, std::int64_t moves_after, std::int64_t moves_through) {
  Statement s;
  // The same scope conditions as the overview's statements, on the device's current values.
  const auto scoped = [&](std::string_view alias) { AppendEventScope(scope, alias, s.sql, s.params); };
  s.sql =
      "SELECT d.n, d.n_before, d.fresh, d.fresh_before, d.fresh_day, a.n + b.n, a.n_before + b.n_before, "
      "m.total, m.fresh, m.active FROM "
      "(SELECT COUNT(*) AS n, COUNT(CASE WHEN first_seen < ? OR first_seen IS NULL THEN 1 END) AS n_before, "
      "COUNT(CASE WHEN first_seen >= ? THEN 1 END) AS fresh, "
      "COUNT(CASE WHEN first_seen >= ? AND first_seen < ? THEN 1 END) AS fresh_before, "
      "COUNT(CASE WHEN first_seen BETWEEN ? AND ? THEN 1 END) AS fresh_day FROM devices WHERE 1 = 1";
  s.params.insert(s.params.end(), {upto, today.start, today.start, upto, today.start, today.end});
  scoped("");
  if (from) {
    s.sql += " AND first_seen >= ?";
    s.params.emplace_back(*from);
  }
  // Today's rows, by the moment they were added; a pair comes with the later of the two moments.
  s.sql +=
      ") d, (SELECT COUNT(*) AS n, COUNT(CASE WHEN (daily_active.added_at < ? OR daily_active.added_at IS NULL) "
      "AND (devices.first_seen < ? OR devices.first_seen IS NULL) THEN 1 END) AS n_before "
      "FROM daily_active JOIN devices ON devices.device_id = daily_active.device_id WHERE daily_active.date = ?";
  s.params.insert(s.params.end(), {upto, upto, today.text});
  if (from) {
    s.sql += " AND daily_active.added_at >= ?";
    s.params.emplace_back(*from);
  }
  scoped("devices.");
  s.sql += ") a, ";
  if (!from) {
    s.sql += "(SELECT 0 AS n, 0 AS n_before) b, (SELECT 0 AS total, 0 AS fresh, 0 AS active) m";
    return s;
  }
  // Rows added before `from` whose device came since.
  s.sql +=
      "(SELECT COUNT(*) AS n, COUNT(CASE WHEN devices.first_seen < ? THEN 1 END) AS n_before "
      "FROM devices JOIN daily_active ON daily_active.device_id = devices.device_id AND daily_active.date = ? "
      "WHERE devices.first_seen >= ? AND (daily_active.added_at < ? OR daily_active.added_at IS NULL)";
  s.params.insert(s.params.end(), {upto, today.text, *from, *from});
  scoped("devices.");
  s.sql += ") b, ";
  if (moves_through <= moves_after) {
    s.sql += "(SELECT 0 AS total, 0 AS fresh, 0 AS active) m";
    return s;
  }
  // The changes of what was counted before `from`: the scope's conditions on the values after,
  // less on the values before, each 1 or 0 (a NULL value matches nothing, as in the counts).
  const auto moved = [&]() {
    const auto matches = [&](std::string_view side) {
      s.sql += "IF(TRUE";
      if (scope.source != Source::kAll) {
        s.sql.append(" AND device_moves.").append(side).append("_platform NOT LIKE ?");
        s.params.emplace_back(kEditorPattern);
      }
      if (!scope.version.empty()) {
        s.sql.append(" AND device_moves.").append(side).append("_version = ?");
        s.params.emplace_back(scope.version);
      }
      s.sql += ", 1, 0)";
    };
    matches("new");
    s.sql += " - ";
    matches("old");
    s.sql += " END), 0) AS SIGNED)";
  };
  s.sql += "(SELECT CAST(COALESCE(SUM(CASE WHEN devices.first_seen < ? OR devices.first_seen IS NULL THEN ";
  s.params.emplace_back(*from);
  moved();
  s.sql += " AS total, CAST(COALESCE(SUM(CASE WHEN devices.first_seen >= ? AND devices.first_seen < ? THEN ";
  s.params.insert(s.params.end(), {today.start, *from});
  moved();
  s.sql +=
      " AS fresh, CAST(COALESCE(SUM(CASE WHEN daily_active.device_id IS NOT NULL AND (daily_active.added_at < ? OR "
      "daily_active.added_at IS NULL) AND (devices.first_seen < ? OR devices.first_seen IS NULL) THEN ";
  s.params.insert(s.params.end(), {*from, *from});
  moved();
  s.sql +=
      " AS active FROM device_moves JOIN devices ON devices.device_id = device_moves.device_id "
      "LEFT JOIN daily_active ON daily_active.device_id = device_moves.device_id AND daily_active.date = ? "
      "WHERE device_moves.id > ? AND device_moves.id <= ?) m";
  s.params.insert(s.params.end(), {today.text, moves_after, moves_through});
  return s;
}

// `which` matters for the events chart alone; the two device charts query the same tables for any
// day.
Statement chartStatement(ChartType type, const Scope& scope, const DayBounds& day, ChartDay which) {
  switch (type) {
    case ChartType::kNewDevices: {
      Conditions where;
      deviceScope(where, scope);
      where.Add("first_seen BETWEEN ? AND ?", day.start);
      Statement s{where.Statement(kCountDevices), where.params()};
      // BETWEEN has two question marks but Add binds one value, so the end is appended here. This
      // works only while the condition is the last one. Both bounds are included: if day.end were
      // the start of the next day, a device first seen at that instant would count on both days.
      s.params.emplace_back(day.end);
      return s;
    }
    case ChartType::kActiveDevices: {
      Conditions where = activeScope(scope);
      where.Add("daily_active.date = ?", day.text);
      return {where.Statement(kCountActive), where.params()};
    }
    case ChartType::kEvents:
      break;
  }
  // Days other than today are read from the stored daily figures, with the date as the only
  // argument, so `scope` plays no part. A date without a stored row gives no row, while the COUNT
  // below gives 0.
  if (which != ChartDay::kToday) return {std::string(kSelectDailyEvents), {day.text}};
  Conditions where;
  eventScope(where, scope);
  where.Add("received_at >= ?", day.start);
  return {where.Statement(kCountEvents), where.params()};
}

void AppendEventScope(const Scope& scope, std::string_view alias, std::string& sql, Params& params) {
  if (scope.source != Source::kAll) {
    sql.append(" AND ").append(alias).append("platform NOT LIKE ?");
    params.emplace_back(kEditorPattern);
  }
  if (!scope.version.empty()) {
    sql.append(" AND ").append(alias).append("app_version = ?");
    params.emplace_back(scope.version);
  }
}

Statement Combined(const std::vector<Statement>& each) {
  Statement out;
  for (std::size_t i = 0; i < each.size(); ++i) {
    out.sql += i == 0 ? "SELECT ? AS i, (" : " UNION ALL SELECT ?, (";
    out.sql.append(each[i].sql).append(")");
    out.params.emplace_back(static_cast<std::int64_t>(i));
    out.params.insert(out.params.end(), each[i].params.begin(), each[i].params.end());
  }
  return out;
}

ErrorsStatements errorsStatements(const Scope& scope, absl::Time window_start) {
  const ScopeSuffix suffix = scopeSuffix(scope);
  return {
      .groups = reportStatement(kErrorsHead, suffix, kErrorsTail, window_start),
      .repeats = reportStatement(kRepeatsHead, suffix, kRepeatsTail, window_start),
  };
}

GameplayStatements gameplayStatements(const Scope& scope, absl::Time window_start) {
  const ScopeSuffix suffix = scopeSuffix(scope);
  const auto report = [&](std::string_view head, std::string_view tail = {}) {
    return reportStatement(head, suffix, tail, window_start);
  };
  // Both inner selects of the progress query carry the window and the scope.
  Statement progress;
  progress.sql.append(kProgressOpen).append(suffix.text);
  progress.sql.append(kProgressUnion).append(suffix.text).append(kProgressClose);
  // One round per inner select, matching the order of the question marks: window, scope, window,
  // scope. With the platform filter and a version that makes 2 * (1 + 2) = 6 arguments.
  for (int i = 0; i < 2; ++i) {
    progress.params.emplace_back(window_start);
    progress.params.insert(progress.params.end(), suffix.params.begin(), suffix.params.end());
  }
  return {
      .battles = report(kBattlesHead, kBattlesTail),
      .dispatches = report(kDispatchesHead, kDispatchesTail),
      .stories = report(kStoriesHead, kStoriesTail),
      .choices = report(kChoicesHead, kChoicesTail),
      .progress_years = std::move(progress),
      .level_pace = report(kLevelPaceHead, kLevelPaceTail),
      .buildings = report(kBuildingsHead, kBuildingsTail),
      .students = report(kStudentsHead, kStudentsTail),
      .student_flow = report(kStudentFlowHead),
      .school_levels = report(kSchoolLevelsHead, kSchoolLevelsTail),
  };
}

QualityStatements qualityStatements(const Scope& scope, absl::Time window_start) {
  const ScopeSuffix suffix = scopeSuffix(scope);
  const auto report = [&](std::string_view head, std::string_view tail = {}) {
    return reportStatement(head, suffix, tail, window_start);
  };
  return {
      .snapshots = report(kSnapshotsHead, kSnapshotsTail),
      .session_lengths = report(kSessionLengthsHead),
      .exit_scenes = report(kExitScenesHead, kExitScenesTail),
      .crash_rates = report(kCrashRatesHead, kCrashRatesTail),
      .load_perf = report(kLoadPerfHead),
      .save_load = report(kSaveLoadHead),
  };
}

// The pointers refer into `s`, so it has to outlive the vector; a temporary argument would leave
// them dangling. The order is that of the struct's members, here and in the overloads below.
std::vector<const Statement*> inOrder(const OverviewStatements& s) {
  return {&s.total_devices, &s.new_today, &s.events_today, &s.top_events, &s.active_today};
}

std::vector<const Statement*> inOrder(const ErrorsStatements& s) { return {&s.groups, &s.repeats}; }

std::vector<const Statement*> inOrder(const GameplayStatements& s) {
  return {&s.battles,   &s.dispatches, &s.stories,  &s.choices,      &s.progress_years,
          &s.level_pace, &s.buildings, &s.students, &s.student_flow, &s.school_levels};
}

std::vector<const Statement*> inOrder(const QualityStatements& s) {
  return {&s.snapshots, &s.session_lengths, &s.exit_scenes, &s.crash_rates, &s.load_perf, &s.save_load};
}

}  // namespace vardelle::dashboard
