#include "dashboard/service.h"

#include <array>
#include <map>
#include <unordered_map>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "dashboard/buckets.h"
#include "dashboard/window.h"
#include "ingest/handler.h"
#include "timex/timex.h"

namespace vardelle::dashboard {
namespace {

using database::Params;
using database::Row;

// Development clients report platforms such as "WindowsEditor".
constexpr std::string_view kEditorPattern = "%Editor";
constexpr std::string_view kCachePrefix = "admin:stats:daily:v4:";

// ---- Scope filters: fixed condition texts, values bound.

// Conditions joined by AND, with their arguments in order.
class Conditions {
 public:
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
  if (scope.source != Source::kAll) {
    s.text += " AND platform NOT LIKE ?";
    s.params.emplace_back(kEditorPattern);
  }
  if (!scope.version.empty()) {
    s.text += " AND app_version = ?";
    s.params.emplace_back(scope.version);
  }
  return s;
}

// One report statement: `head` ends in "received_at >= ?" (or another condition), the scope
// suffix follows, then `tail` (GROUP BY ... or nothing). The window start is the first argument.
struct Statement {
  std::string sql;
  Params params;
};

Statement reportStatement(std::string_view head, const ScopeSuffix& suffix, std::string_view tail,
                          absl::Time window_start) {
  Statement s;
  s.sql.reserve(head.size() + suffix.text.size() + tail.size());
  s.sql.append(head).append(suffix.text).append(tail);
  s.params.reserve(1 + suffix.params.size());
  s.params.emplace_back(window_start);
  s.params.insert(s.params.end(), suffix.params.begin(), suffix.params.end());
  return s;
}

Result<std::int64_t> count(database::MySQL& db, std::string_view sql, const Params& params) {
  Result<std::optional<Row>> row = db.QueryRow(sql, params);
  if (!row.ok()) return row.error();
  return *row ? (*row)->Int64(0) : 0;
}

// For the counts whose failure the answer shows as 0.
std::int64_t countOrZero(database::MySQL& db, std::string_view sql, const Params& params) {
  Result<std::int64_t> n = count(db, sql, params);
  return n.ok() ? *n : 0;
}

// ---- Overview.

constexpr std::string_view kCountDevices = "SELECT COUNT(*) FROM devices";
constexpr std::string_view kCountEvents = "SELECT COUNT(*) FROM events";
constexpr std::string_view kTopEventsHead = "SELECT name, COUNT(*) AS count FROM events";
constexpr std::string_view kTopEventsTail = " GROUP BY name ORDER BY count DESC LIMIT 10";

constexpr std::string_view kSelectVersions =
    "SELECT DISTINCT app_version FROM events WHERE app_version <> '' ORDER BY app_version DESC";

constexpr std::string_view kFieldTotalDevices = "total_devices";
constexpr std::string_view kFieldNewToday = "new_today";
constexpr std::string_view kFieldActiveToday = "active_today";
constexpr std::string_view kFieldEventsToday = "events_today";
constexpr std::string_view kFieldTopEvents = "top_events";

// A cached figure: base-10 int64, or 0 when it cannot be read.
std::int64_t cachedFigure(const std::unordered_map<std::string, std::string>& fields,
                          std::string_view name) {
  auto it = fields.find(std::string(name));
  if (it == fields.end()) return 0;
  return ParseInteger(it->second).value_or(0);
}

// The cached list, or an empty one when the text is not a list of {name, count}.
std::vector<TopEvent> cachedTopEvents(const std::unordered_map<std::string, std::string>& fields) {
  auto it = fields.find(std::string(kFieldTopEvents));
  if (it == fields.end()) return {};
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(it->second, ec);
  if (ec || !v.is_array()) return {};
  std::vector<TopEvent> out;
  for (const boost::json::value& item : v.get_array()) {
    if (!item.is_object()) return {};
    TopEvent e;
    const boost::json::object& o = item.get_object();
    if (const boost::json::value* name = o.if_contains("name"); name && !name->is_null()) {
      if (!name->is_string()) return {};
      e.name.assign(name->get_string().data(), name->get_string().size());
    }
    if (const boost::json::value* c = o.if_contains("count"); c && !c->is_null()) {
      if (!c->is_int64()) return {};
      e.count = c->get_int64();
    }
    out.push_back(std::move(e));
  }
  return out;
}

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
constexpr std::string_view kErrorsTail = " GROUP BY fp ORDER BY sessions DESC LIMIT 20";
constexpr std::string_view kRepeatsHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp')) AS fp, "
    "SUM(CAST(JSON_EXTRACT(props,'$.count') AS UNSIGNED)) AS repeats "
    "FROM events WHERE name = 'client_error_count' AND received_at >= ?";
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
constexpr std::string_view kBattlesTail = " GROUP BY b_type ORDER BY starts DESC";

constexpr std::string_view kDispatchesHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.oa')) AS oa, "
    "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='success') AS success, "
    "SUM(JSON_UNQUOTE(JSON_EXTRACT(props,'$.result'))='fail') AS fail, "
    "COUNT(*) AS total "
    "FROM events WHERE name='dispatch_finish' AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.oa') IS NOT NULL";
constexpr std::string_view kDispatchesTail = " GROUP BY oa ORDER BY total DESC LIMIT 50";

constexpr std::string_view kStoriesHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.id')) AS story_id, "
    "SUM(name='story_event_start' AND JSON_EXTRACT(props,'$.qiyu')=true) > 0 AS qiyu, "
    "SUM(name='story_event_start') AS starts, "
    "SUM(name='story_event_end') AS ends "
    "FROM events WHERE name IN ('story_event_start','story_event_end') AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.id') IS NOT NULL";
constexpr std::string_view kStoriesTail = " GROUP BY story_id ORDER BY starts DESC LIMIT 50";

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
constexpr std::string_view kProgressUnion =
    " UNION ALL SELECT device_id, CAST(JSON_EXTRACT(props,'$.game_date') AS UNSIGNED) AS d "
    "FROM events WHERE name='session_end' AND JSON_EXTRACT(props,'$.game_date') IS NOT NULL "
    "AND received_at >= ?";
constexpr std::string_view kProgressClose = " ) t GROUP BY device_id";

constexpr std::string_view kLevelPaceHead =
    "SELECT CAST(JSON_EXTRACT(props,'$.level') AS UNSIGNED) AS l, "
    "MIN(CAST(JSON_EXTRACT(props,'$.game_date') AS UNSIGNED)) AS d "
    "FROM events WHERE name='school_level_up' AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.game_date') IS NOT NULL";
constexpr std::string_view kLevelPaceTail = " GROUP BY device_id, l";

constexpr std::string_view kBuildingsHead =
    "SELECT JSON_UNQUOTE(JSON_EXTRACT(props,'$.building_id')) AS bid, "
    "SUM(CAST(JSON_EXTRACT(props,'$.level') AS UNSIGNED)=1) AS builds, "
    "SUM(CAST(JSON_EXTRACT(props,'$.level') AS UNSIGNED)>1) AS upgrades, "
    "COUNT(*) AS total "
    "FROM events WHERE name='building_upgraded' AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.building_id') IS NOT NULL";
constexpr std::string_view kBuildingsTail = " GROUP BY bid ORDER BY total DESC LIMIT 15";

constexpr std::string_view kStudentsHead =
    "SELECT MAX(CAST(JSON_EXTRACT(props,'$.students') AS UNSIGNED)) AS s "
    "FROM events WHERE name IN ('recruit_student','student_lost') AND received_at >= ? "
    "AND JSON_EXTRACT(props,'$.students') IS NOT NULL";
constexpr std::string_view kStudentsTail = " GROUP BY device_id";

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
constexpr std::string_view kSnapshotsTail = " GROUP BY device_id) m ON e.id = m.id";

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

constexpr std::string_view kNewGameTag = "新开档";
constexpr std::string_view kLoadSaveTag = "读档";

// Runs the statements of a report one after the other; the first failure is kept and the
// later ones are skipped.
class ReportRun {
 public:
  ReportRun(database::MySQL& db, absl::Time window_start, const Scope& scope)
      : db_(db), start_(window_start), suffix_(scopeSuffix(scope)) {}

  // The rows of head + scope suffix + tail; empty once a statement has failed.
  std::vector<Row> Rows(std::string_view head, std::string_view tail = {}) {
    return run(reportStatement(head, suffix_, tail, start_));
  }
  // The rows of a statement made here (progress years).
  std::vector<Row> Rows(Statement statement) { return run(std::move(statement)); }

  const ScopeSuffix& suffix() const { return suffix_; }
  absl::Time start() const { return start_; }
  // The first failure, if any.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  std::vector<Row> run(Statement statement) {
    if (failure_) return {};
    Result<std::vector<Row>> rows = db_.Query(statement.sql, statement.params);
    if (!rows.ok()) {
      failure_ = rows.error();
      return {};
    }
    return std::move(*rows);
  }

  database::MySQL& db_;
  absl::Time start_;
  ScopeSuffix suffix_;
  std::optional<Error> failure_;
};

}  // namespace

Scope ScopeOf(const std::optional<std::string>& source, const std::optional<std::string>& version) {
  return Scope{
      .source = source && *source == "all" ? Source::kAll : Source::kPlayer,
      .version = version.value_or(""),
  };
}

std::string_view ScopeWord(Source source) { return source == Source::kAll ? "all" : "player"; }

std::string OverviewCacheKey(std::string_view day, const Scope& scope) {
  std::string key(kCachePrefix);
  key.append(day).append(":").append(ScopeWord(scope.source)).append(":");
  key.append(scope.version.empty() ? std::string_view("all") : std::string_view(scope.version));
  return key;
}

void InvalidateOverviewCache(database::Redis& redis, std::string_view day) {
  const std::string player = OverviewCacheKey(day, Scope{.source = Source::kPlayer, .version = ""});
  const std::string all = OverviewCacheKey(day, Scope{.source = Source::kAll, .version = ""});
  (void)redis.Command({"DEL", player, all});
}

std::optional<ChartType> ChartTypeOf(std::string_view name) {
  if (name == "new_devices") return ChartType::kNewDevices;
  if (name == "events") return ChartType::kEvents;
  if (name == "active_devices") return ChartType::kActiveDevices;
  return std::nullopt;
}

// ---- Overview and versions.

Result<OverviewData> Service::GetOverview(const Scope& scope) const {
  // One instant for the day, the cache key and the online window.
  const absl::Time now = timex::Now();
  const DayBounds today = BoundsOf(BusinessDay(now));
  const std::string key = OverviewCacheKey(today.text, scope);

  OverviewData data;
  if (std::optional<OverviewData> cached = readOverviewCache(key)) {
    data = std::move(*cached);
  } else {
    Result<OverviewData> fresh = computeOverview(scope, today.start, today.text);
    if (!fresh.ok()) return fresh.error();
    data = std::move(*fresh);
    writeOverviewCache(key, data);
  }
  data.cache_ttl = kOverviewCacheTTL;
  fillOnlineNow(data, now);
  return data;
}

std::optional<OverviewData> Service::readOverviewCache(const std::string& key) const {
  Result<database::Reply> reply = redis_.Command({"HGETALL", key});
  if (!reply.ok()) return std::nullopt;
  Result<std::vector<std::pair<std::string, std::string>>> pairs = reply->AsPairs();
  if (!pairs.ok() || pairs->empty()) return std::nullopt;
  std::unordered_map<std::string, std::string> fields(pairs->begin(), pairs->end());
  OverviewData data;
  data.total_devices = cachedFigure(fields, kFieldTotalDevices);
  data.new_today = cachedFigure(fields, kFieldNewToday);
  data.active_today = cachedFigure(fields, kFieldActiveToday);
  data.events_today = cachedFigure(fields, kFieldEventsToday);
  data.top_events = cachedTopEvents(fields);
  return data;
}

Result<OverviewData> Service::computeOverview(const Scope& scope, absl::Time day_start,
                                              const std::string& day) const {
  OverviewData data;

  Conditions all_devices;
  deviceScope(all_devices, scope);
  Result<std::int64_t> total = count(game_db_, all_devices.Statement(kCountDevices), all_devices.params());
  if (!total.ok()) return total.error();
  data.total_devices = *total;

  Conditions new_devices;
  deviceScope(new_devices, scope);
  new_devices.Add("first_seen >= ?", day_start);
  Result<std::int64_t> fresh = count(game_db_, new_devices.Statement(kCountDevices), new_devices.params());
  if (!fresh.ok()) return fresh.error();
  data.new_today = *fresh;

  Conditions events;
  eventScope(events, scope);
  events.Add("received_at >= ?", day_start);
  Result<std::int64_t> events_today = count(game_db_, events.Statement(kCountEvents), events.params());
  if (!events_today.ok()) return events_today.error();
  data.events_today = *events_today;

  std::string top_sql = events.Statement(kTopEventsHead);
  top_sql += kTopEventsTail;
  Result<std::vector<Row>> top = game_db_.Query(top_sql, events.params());
  if (!top.ok()) return top.error();
  for (const Row& row : *top) data.top_events.push_back({.name = row.String(0), .count = row.Int64(1)});

  // A failed active count leaves the figure at 0.
  Conditions active = activeScope(scope);
  active.Add("daily_active.date = ?", day);
  data.active_today = countOrZero(game_db_, active.Statement(kCountActive), active.params());
  return data;
}

void Service::writeOverviewCache(const std::string& key, const OverviewData& data) const {
  database::Pipeline p;
  p.Add(std::vector<std::string>{
      "HSET", key,
      std::string(kFieldTotalDevices), std::to_string(data.total_devices),
      std::string(kFieldNewToday), std::to_string(data.new_today),
      std::string(kFieldActiveToday), std::to_string(data.active_today),
      std::string(kFieldEventsToday), std::to_string(data.events_today),
      std::string(kFieldTopEvents), boost::json::serialize(ToJSON(data.top_events)),
  });
  p.Add({"EXPIRE", key, std::to_string(kOverviewCacheTTL)});
  // A cache that cannot be written only costs the next request a recount.
  (void)redis_.Exec(p);
}

void Service::fillOnlineNow(OverviewData& data, absl::Time now) const {
  const std::string from = std::to_string(absl::ToUnixSeconds(now) - kOnlineWindowSeconds);
  Result<database::Reply> reply = redis_.Command({"ZCOUNT", ingest::kOnlineDevicesKey, from, "+inf"});
  if (!reply.ok()) return;
  if (Result<std::int64_t> n = reply->AsInt(); n.ok()) data.online_now = *n;
}

Result<std::vector<std::string>> Service::GetVersions() const {
  Result<std::vector<Row>> rows = game_db_.Query(kSelectVersions);
  if (!rows.ok()) return rows.error();
  std::vector<std::string> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) out.push_back(row.String(0));
  return out;
}

// ---- Chart.

Result<ChartData> Service::GetChart(const ChartRequest& request) const {
  const std::optional<ChartType> type = ChartTypeOf(request.type);
  if (!type) return kErrChartType;
  if (request.start.empty() || request.end.empty()) return kErrChartDatesRequired;
  Result<absl::Time> start = timex::ParseDay(request.start);
  if (!start.ok()) return start.error().Wrap("invalid start date: ");
  Result<absl::Time> end = timex::ParseDay(request.end);
  if (!end.ok()) return end.error().Wrap("invalid end date: ");
  if (*end < *start) return kErrChartEndBeforeStart;
  const absl::CivilDay first = BusinessDay(*start);
  const absl::CivilDay last = BusinessDay(*end);
  if (last - first + 1 > kMaxChartDays) return kErrChartRangeTooLong;

  const std::string today = timex::DayString(timex::Now());
  ChartData data{.type = request.type, .period = request.period, .points = {}};
  data.points.reserve(static_cast<std::size_t>(last - first + 1));

  for (absl::CivilDay d = first; d <= last; ++d) {
    const DayBounds day = BoundsOf(d);
    std::int64_t value = 0;
    switch (*type) {
      case ChartType::kNewDevices: {
        Conditions where;
        deviceScope(where, request.scope);
        where.Add("first_seen BETWEEN ? AND ?", day.start);
        Params params = where.params();
        params.emplace_back(day.end);
        Result<std::int64_t> n = count(game_db_, where.Statement(kCountDevices), params);
        if (!n.ok()) return n.error();
        value = *n;
        break;
      }
      case ChartType::kActiveDevices: {
        Conditions where = activeScope(request.scope);
        where.Add("daily_active.date = ?", day.text);
        value = countOrZero(game_db_, where.Statement(kCountActive), where.params());
        break;
      }
      case ChartType::kEvents: {
        if (day.text == today) {
          Conditions where;
          eventScope(where, request.scope);
          where.Add("received_at >= ?", day.start);
          Result<std::int64_t> n = count(game_db_, where.Statement(kCountEvents), where.params());
          if (!n.ok()) return n.error();
          value = *n;
        } else {
          // No row yet (or a failed read) is 0: the rollup has not reached that day.
          Result<std::vector<Row>> rows = game_db_.Query(kSelectDailyEvents, {day.text});
          if (rows.ok() && !rows->empty()) value = rows->front().Int64(0);
        }
        break;
      }
    }
    data.points.push_back({.date = day.text, .value = value});
  }
  return data;
}

// ---- Client errors.

Result<std::vector<ErrorRow>> Service::GetErrors(std::int64_t days, const Scope& scope) const {
  ReportRun run(game_db_, WindowStart(timex::Now(), days), scope);
  std::vector<Row> groups = run.Rows(kErrorsHead, kErrorsTail);
  std::vector<Row> repeats = run.Rows(kRepeatsHead, kRepeatsTail);
  if (run.failure()) return *run.failure();

  std::unordered_map<std::string, std::int64_t> repeats_by_fp;
  for (const Row& row : repeats) repeats_by_fp[row.String(0)] = row.Int64(1);

  std::vector<ErrorRow> out;
  out.reserve(groups.size());
  for (const Row& row : groups) {
    ErrorRow e{
        .fp = row.String(0),
        .type = row.String(1),
        .msg = row.String(2),
        .scene = row.String(3),
        .sessions = row.Int64(4),
        .devices = row.Int64(5),
        .repeats = 0,
        .last_seen = row.OptTime(6),
        .versions = row.String(7),
    };
    if (auto it = repeats_by_fp.find(e.fp); it != repeats_by_fp.end()) e.repeats = it->second;
    out.push_back(std::move(e));
  }
  return out;
}

// ---- Gameplay.

Result<GameplayData> Service::GetGameplay(std::int64_t days, const Scope& scope) const {
  ReportRun run(game_db_, WindowStart(timex::Now(), days), scope);
  GameplayData data;

  for (const Row& row : run.Rows(kBattlesHead, kBattlesTail)) {
    BattleStat b{
        .btype = row.String(0),
        .starts = row.Int64(1),
        .win = row.Int64(2),
        .lose = row.Int64(3),
        .giveup = row.Int64(4),
        .total = row.Int64(5),
        .abandoned = 0,
        .avg_sec = row.Double(6),
    };
    // Battles started and never ended; more ends than starts is no negative count.
    b.abandoned = b.starts > b.total ? b.starts - b.total : 0;
    data.battles.push_back(std::move(b));
  }

  for (const Row& row : run.Rows(kDispatchesHead, kDispatchesTail)) {
    data.dispatches.push_back({.oa = row.String(0),
                               .success = row.Int64(1),
                               .fail = row.Int64(2),
                               .total = row.Int64(3)});
  }

  for (const Row& row : run.Rows(kStoriesHead, kStoriesTail)) {
    data.stories.push_back({.story_id = row.String(0),
                            .qiyu = row.Int64(1),
                            .starts = row.Int64(2),
                            .ends = row.Int64(3)});
  }

  for (const Row& row : run.Rows(kChoicesHead, kChoicesTail)) {
    data.choices.push_back(
        {.story_id = row.String(0), .option_id = row.String(1), .count = row.Int64(2)});
  }

  {
    // Both inner selects carry the window and the scope.
    Statement progress;
    progress.sql.append(kProgressOpen).append(run.suffix().text);
    progress.sql.append(kProgressUnion).append(run.suffix().text).append(kProgressClose);
    for (int i = 0; i < 2; ++i) {
      progress.params.emplace_back(run.start());
      progress.params.insert(progress.params.end(), run.suffix().params.begin(),
                             run.suffix().params.end());
    }
    std::array<std::int64_t, kProgressYearBuckets> years{};
    // Values come from CAST(... AS UNSIGNED): a negative client value wraps around and reads
    // back negative here, so it is ignored like any other value <= 0.
    for (const Row& row : run.Rows(std::move(progress))) {
      if (std::optional<std::size_t> year = progressYearIndex(row.Int64(0))) ++years[*year];
    }
    for (std::size_t i = 0; i < years.size(); ++i) {
      if (years[i] > 0) data.progress_years.push_back({.bucket = progressYearLabel(i), .devices = years[i]});
    }
  }

  {
    std::map<std::int64_t, std::vector<std::int64_t>> days_by_level;
    for (const Row& row : run.Rows(kLevelPaceHead, kLevelPaceTail)) {
      const std::int64_t level = row.Int64(0);
      const std::int64_t day = row.Int64(1);
      if (level >= kMinPaceLevel && level <= kMaxPaceLevel && day > 0) days_by_level[level].push_back(day);
    }
    for (auto& [level, values] : days_by_level) {
      data.level_pace.push_back(
          {.bucket = "升到" + std::to_string(level) + "级", .devices = upperMedian(std::move(values))});
    }
  }

  for (const Row& row : run.Rows(kBuildingsHead, kBuildingsTail)) {
    data.buildings.push_back({.id = row.String(0),
                              .builds = row.Int64(1),
                              .upgrades = row.Int64(2),
                              .total = row.Int64(3)});
  }

  {
    FixedBuckets students(kStudentLabels);
    for (const Row& row : run.Rows(kStudentsHead, kStudentsTail)) {
      if (std::optional<std::size_t> i = studentIndex(row.Int64(0))) students.Add(*i);
    }
    data.student_buckets = students.Stats();
  }

  {
    std::vector<Row> flow = run.Rows(kStudentFlowHead);
    if (!flow.empty()) {
      data.student_flow = {.recruits = flow[0].Int64(0), .dead = flow[0].Int64(1), .left = flow[0].Int64(2)};
    }
  }

  {
    std::array<std::int64_t, kMaxShownSchoolLevel> levels{};
    for (const Row& row : run.Rows(kSchoolLevelsHead, kSchoolLevelsTail)) {
      const std::int64_t level = row.Int64(0);
      if (level >= 1 && level <= kMaxShownSchoolLevel) ++levels[static_cast<std::size_t>(level - 1)];
    }
    for (std::size_t i = 0; i < levels.size(); ++i) {
      if (levels[i] > 0) data.school_levels.push_back({.bucket = std::to_string(i + 1) + "级", .devices = levels[i]});
    }
  }

  if (run.failure()) return *run.failure();
  return data;
}

// ---- Quality.

Result<QualityData> Service::GetQuality(std::int64_t days, const Scope& scope) const {
  ReportRun run(game_db_, WindowStart(timex::Now(), days), scope);
  QualityData data;

  {
    LabelCounts gpus;
    LabelCounts resolutions;
    LabelCounts quality;
    LabelCounts langs;
    FixedBuckets memory(kMemoryLabels);
    FixedBuckets mods(kModLabels);
    for (const Row& row : run.Rows(kSnapshotsHead, kSnapshotsTail)) {
      const std::optional<EnvProps> env = decodeEnvProps(row.String(0));
      if (!env) continue;
      if (!env->gpu.empty()) ++gpus[env->gpu];
      if (env->mem_mb > 0) memory.Add(memoryIndex(env->mem_mb));
      if (!env->res.empty()) ++resolutions[env->res];
      if (env->quality) ++quality["档位" + std::to_string(*env->quality)];
      if (env->lang) ++langs[std::string(languageLabel(*env->lang))];
      if (env->mod_subscribed) mods.Add(modIndex(*env->mod_subscribed));
    }
    data.gpus = topBuckets(gpus, 10);
    data.mem_buckets = memory.Stats();
    data.resolutions = topBuckets(resolutions, 10);
    data.quality = topBuckets(quality, 0);
    data.langs = topBuckets(langs, 0);
    data.mod_buckets = mods.Stats();
  }

  {
    FixedBuckets lengths(kSessionLabels);
    for (const Row& row : run.Rows(kSessionLengthsHead)) lengths.Add(sessionIndex(row.Int64(0)));
    data.session_dur = lengths.Stats();
  }

  for (const Row& row : run.Rows(kExitScenesHead, kExitScenesTail)) {
    data.exit_scenes.push_back({.bucket = row.String(0), .devices = row.Int64(1)});
  }

  for (const Row& row : run.Rows(kCrashRatesHead, kCrashRatesTail)) {
    data.crash_rates.push_back(
        {.version = row.String(0), .sessions = row.Int64(1), .abnormal = row.Int64(2)});
  }

  {
    std::map<std::string, std::vector<std::int64_t>> by_tag;
    for (const Row& row : run.Rows(kLoadPerfHead)) by_tag[row.String(0)].push_back(row.Int64(1));
    for (auto& [tag, values] : by_tag) data.load_perf.push_back(perfRow(tag, std::move(values)));
  }

  {
    std::vector<std::int64_t> new_game;
    std::vector<std::int64_t> load_save;
    for (const Row& row : run.Rows(kSaveLoadHead)) {
      (row.Int64(0) == 1 ? new_game : load_save).push_back(row.Int64(1));
    }
    if (!new_game.empty()) data.save_load.push_back(perfRow(std::string(kNewGameTag), std::move(new_game)));
    if (!load_save.empty()) data.save_load.push_back(perfRow(std::string(kLoadSaveTag), std::move(load_save)));
  }

  if (run.failure()) return *run.failure();
  return data;
}

}  // namespace vardelle::dashboard
