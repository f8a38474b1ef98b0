#include "dashboard/service.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "common/parse.h"
#include "dashboard/buckets.h"
#include "dashboard/gameplay_report.h"
#include "dashboard/quality_report.h"
#include "dashboard/rollup_errors.h"
#include "dashboard/rollup_events.h"
#include "dashboard/rollup_gameplay.h"
#include "dashboard/rollup_quality.h"
#include "dashboard/window.h"
#include "ingest/changes.h"
#include "ingest/model.h"
#include "timex/timex.h"

namespace vardelle::dashboard {
namespace {

using database::Params;
using database::Row;

// Changing the names or meaning of the cached fields needs a new version in this prefix: entries
// still within their TTL would otherwise be read by the new rules, and cachedFigure would show a
// renamed field as 0.
constexpr std::string_view kCachePrefix = "admin:stats:daily:v4:";

// Takes the first column of the first row. No row counts as 0, while a failed query stays an error
// for the caller to judge.
Result<std::int64_t> count(database::MySQL& db, std::string_view sql, const Params& params) {
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> row, db.QueryRow(sql, params));
  return row ? row->Int64(0) : 0;
}

Result<std::int64_t> count(database::Tx& tx, std::string_view sql, const Params& params) {
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> row, tx.QueryRow(sql, params));
  return row ? row->Int64(0) : 0;
}

// For the counts whose failure the answer shows as 0.
template <typename Db>
std::int64_t countOrZero(Db& db, std::string_view sql, const Params& params) {
  Result<std::int64_t> n = count(db, sql, params);
  return n.ok() ? *n : 0;
}

// ---- Overview cache.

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
  return common::ParseInt64(it->second).value_or(0);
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
    // One malformed item discards the whole list instead of leaving a partial ranking:
    // [{"name":"a","count":3},5] gives an empty list. A missing or null name or count is tolerated
    // and keeps TopEvent's default.
    if (!item.is_object()) return {};
    TopEvent e;
    const boost::json::object& o = item.get_object();
    if (const boost::json::value* name = o.if_contains("name"); name && !name->is_null()) {
      if (!name->is_string()) return {};
      e.name.assign(name->get_string().data(), name->get_string().size());
    }
    if (const boost::json::value* c = o.if_contains("count"); c && !c->is_null()) {
      // The parser yields int64 only for integers that fit it; 3.0 arrives as a double and a
      // larger integer as uint64, and both reject the list.
      if (!c->is_int64()) return {};
      e.count = c->get_int64();
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Runs the statements of a report concurrently: they are independent reads, and over a month
// of telemetry each one keeps a database core busy for up to seconds, so one after the other
// they would add up to more than the console waits for an answer. Rows() hands the results
// out in the report's order and keeps the first failure it meets; once a statement has failed,
// the statements not yet started are skipped.
class ReportRun {
 public:
  // Keeps pointers, not copies, so the statements must outlive the run. The workers start here,
  // before the first Rows() call; 10 statements get 4 workers, 2 get 2, and an empty list gets
  // none.
  ReportRun(database::MySQL& db, std::vector<const Statement*> statements)
      : db_(db), statements_(std::move(statements)), results_(statements_.size()) {
    const std::size_t threads = std::min(kReportParallelism, statements_.size());
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  // The workers hold `this`, so the object must stay where it was built.
  ReportRun(const ReportRun&) = delete;
  ReportRun& operator=(const ReportRun&) = delete;

  // The statement's rows, once they have arrived; none once a statement has failed.
  std::vector<Row> Rows(const Statement& statement) {
    // Looks the statement up by address, not by text: a copy of a listed statement is not found
    // and throws.
    const auto at = std::find(statements_.begin(), statements_.end(), &statement);
    if (at == statements_.end()) throw std::logic_error("ReportRun: statement not in the report");
    const auto i = static_cast<std::size_t>(at - statements_.begin());
    std::unique_lock lock(mu_);
    // Waits for this one slot only; statements further down the list may finish earlier and keep
    // their rows until asked for.
    done_.wait(lock, [&] { return results_[i].has_value(); });
    if (failure_) return {};
    if (!results_[i]->ok()) {
      // Records the failure met first in the order of the Rows() calls, which need not be the
      // first in time: if the third statement fails before the first one does, the first one's
      // error is reported.
      failure_ = results_[i]->error();
      return {};
    }
    // The rows are moved out, so each statement can be asked for only once.
    return std::move(**results_[i]);
  }
  // Set by Rows() alone and read without the lock, so call it from the thread that calls Rows().
  // Before the last Rows() call, an empty value does not yet mean that the report succeeded.
  const std::optional<Error>& failure() const { return failure_; }

 private:
  void work() {
    for (;;) {
      // The atomic increment hands each index to exactly one worker. A worker stops at its first
      // index past the end, so 6 statements and 4 workers leave the counter at 10.
      const std::size_t i = next_.fetch_add(1);
      if (i >= statements_.size()) return;
      std::optional<Error> earlier;
      {
        // The error is copied out so that the query below runs without the lock; holding it there
        // would make the workers take turns.
        std::lock_guard lock(mu_);
        earlier = first_error_;
      }
      // A skipped statement carries the failure that made it skip.
      Result<std::vector<Row>> rows =
          earlier ? Result<std::vector<Row>>(*earlier) : db_.Query(statements_[i]->sql, statements_[i]->params);
      {
        std::lock_guard lock(mu_);
        if (!rows.ok() && !first_error_) first_error_ = rows.error();
        // A skipped statement fills its slot as well: Rows() waits for the slot to have a value
        // and would otherwise block forever.
        results_[i] = std::move(rows);
      }
      done_.notify_all();
    }
  }

  database::MySQL& db_;
  const std::vector<const Statement*> statements_;
  std::mutex mu_;
  std::condition_variable done_;
  // An empty slot means the statement has not finished. The constructor sizes the vector before
  // any worker starts, and it is never resized.
  std::vector<std::optional<Result<std::vector<Row>>>> results_;
  // The failure Rows() has met, for the caller.
  std::optional<Error> failure_;
  // The earliest failure in time, under mu_; it tells the workers to skip what they have not
  // started.
  std::optional<Error> first_error_;
  std::atomic<std::size_t> next_{0};
  // Last, so the threads are joined before the members they use go away.
  std::vector<std::jthread> workers_;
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
    Result<OverviewData> fresh = overview_flights_.Do(key, [&]() -> Result<OverviewData> {
      // The computation that just ended may have filled the cache after this caller missed it.
      if (std::optional<OverviewData> late = readOverviewCache(key)) return std::move(*late);
      Result<OverviewData> computed = computeOverview(scope, today.start, today.text);
      // Only a success is stored, so a failure is not replayed from the cache and a later request
      // computes again.
      if (computed.ok()) writeOverviewCache(key, *computed);
      return computed;
    });
    VARDELLE_ASSIGN_OR_RETURN(data, std::move(fresh));
  }
  // Both are set on every path because the hash stores neither. The TTL is the configured
  // lifetime, not what is left of the entry's.
  data.cache_ttl = kOverviewCacheTTL;
  fillOnlineNow(data, now);
  return data;
}

std::optional<OverviewData> Service::readOverviewCache(const std::string& key) const {
  Result<database::Reply> reply = redis_.Command({"HGETALL", key});
  if (!reply.ok()) return std::nullopt;
  Result<std::vector<std::pair<std::string, std::string>>> pairs = reply->AsPairs();
  // HGETALL answers a missing key with an empty list, so empty means a miss. With at least one
  // field the entry is a hit, and fields that are missing or unreadable show as 0 or an empty
  // list.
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
  if (rollups_ != nullptr && rollups_->enabled()) {
    // Rollups being rebuilt, or a day that ended meanwhile, leave the live statements.
    if (Result<std::optional<OverviewData>> rolled = rolledOverview(scope, day); rolled.ok() && *rolled) {
      return std::move(**rolled);
    }
  }
  const OverviewStatements q = overviewStatements(scope, day_start, day);
  OverviewData data;
  for (auto [statement, figure] : {std::pair{&q.total_devices, &data.total_devices},
                                   std::pair{&q.new_today, &data.new_today},
                                   std::pair{&q.events_today, &data.events_today}}) {
    VARDELLE_ASSIGN_OR_RETURN(*figure, count(game_db_, statement->sql, statement->params));
  }
  VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> top,
                            game_db_.Query(q.top_events.sql, q.top_events.params));
  for (const Row& row : top) data.top_events.push_back({.name = row.String(0), .count = row.Int64(1)});
  // A failed active count leaves the figure at 0.
  data.active_today = countOrZero(game_db_, q.active_today.sql, q.active_today.params);
  return data;
}

Result<std::optional<OverviewData>> Service::rolledOverview(const Scope& scope, const std::string& day) const {
  std::optional<OverviewData> out;
  VARDELLE_TRY(rollups_->Read(scope, 1, [&](RollupRead& read) -> Status {
    if (read.today.text != day) return Status::Ok();
    const OverviewStatements q = overviewStatements(scope, read.today.start, day);
    OverviewData data;
    VARDELLE_ASSIGN_OR_RETURN(data.total_devices, count(read.tx, q.total_devices.sql, q.total_devices.params));
    VARDELLE_ASSIGN_OR_RETURN(data.new_today, count(read.tx, q.new_today.sql, q.new_today.params));
    VARDELLE_ASSIGN_OR_RETURN(TodayEvents events, ReadTodayEvents(read, true));
    data.events_today = events.total;
    data.top_events = TopTen(std::move(events.names));
    data.active_today = countOrZero(read.tx, q.active_today.sql, q.active_today.params);
    out = std::move(data);
    return Status::Ok();
  }));
  return out;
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
  // HSET gives a new key no expiry; without this command the day's figures would stay frozen and
  // the key would never go away.
  p.Add({"EXPIRE", key, std::to_string(kOverviewCacheTTL)});
  // A cache that cannot be written only costs the next request a recount.
  (void)redis_.Exec(p);
}

void Service::fillOnlineNow(OverviewData& data, absl::Time now) const {
  // The lower bound is inclusive: at second 1000000 it is 999880, so a score of exactly 999880
  // still counts. The upper bound is open, so a score slightly ahead of this clock counts too.
  const std::string from = std::to_string(absl::ToUnixSeconds(now) - kOnlineWindowSeconds);
  Result<database::Reply> reply = redis_.Command({"ZCOUNT", ingest::kOnlineDevicesKey, from, "+inf"});
  // A failure leaves online_now as it was; the overview is still answered.
  if (!reply.ok()) return;
  if (Result<std::int64_t> n = reply->AsInt(); n.ok()) data.online_now = *n;
}

Result<std::vector<std::string>> Service::GetVersions() const {
  const Statement q = versionsStatement();
  VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, game_db_.Query(q.sql, q.params));
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Row& row : rows) out.push_back(row.String(0));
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
  for (absl::CivilDay d = first; d <= last; ++d) data.points.push_back({.date = BoundsOf(d).text, .value = 0});

  if (*type == ChartType::kEvents) {
    VARDELLE_TRY(eventsSeries(request.scope, first, today, data.points));
    return data;
  }
  VARDELLE_TRY(deviceSeries(*type, request.scope, first, data.points));
  return data;
}

Status Service::deviceSeries(ChartType type, const Scope& scope, absl::CivilDay first,
                             std::vector<ChartPoint>& points) const {
  const absl::Time now = timex::Now();
  VARDELLE_ASSIGN_OR_RETURN(database::Tx tx, game_db_.Begin(database::Isolation::kRepeatableRead));
  const Status st = [&]() -> Status {
    // The snapshot starts with this read: the counts below are of the same instant. Without
    // the figures nothing is reused.
    const Result<ingest::DeviceChanges> changes = ingest::ReadDeviceChanges(tx);
    const bool settled = changes.ok() && changes->started == changes->finished;
    std::string key;
    std::shared_ptr<const DayCounts> cached;
    if (settled) {
      key = std::string(type == ChartType::kNewDevices ? "new:" : "active:") + timex::Loc().name() + ":" +
            std::string(ScopeWord(scope.source)) + ":" + std::to_string(scope.version.size()) + ":" + scope.version +
            ":" + std::to_string(changes->finished);
      cached = device_days_.Get(key);
    }
    // The days' own statements, sent as one; days over come from the cache when it has them.
    std::vector<Statement> each;
    std::vector<std::size_t> at;
    std::vector<bool> over;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const DayBounds day = BoundsOf(first + static_cast<std::int64_t>(i));
      const bool closed = day.end + absl::FromChrono(kDayOverGrace) <= now;
      if (closed && cached) {
        if (const auto it = cached->find(day.text); it != cached->end()) {
          points[i].value = it->second;
          continue;
        }
      }
      each.push_back(chartStatement(type, scope, day, ChartDay::kOther));
      at.push_back(i);
      over.push_back(closed);
    }
    if (each.empty()) return Status::Ok();
    const Statement q = Combined(each);
    Result<std::vector<Row>> rows = tx.Query(q.sql, q.params);
    if (!rows.ok()) {
      // A failed active count is 0.
      if (type == ChartType::kActiveDevices) return Status::Ok();
      return rows.error();
    }
    auto merged = std::make_shared<DayCounts>(cached ? *cached : DayCounts{});
    bool added = false;
    for (const Row& row : *rows) {
      const auto n = static_cast<std::size_t>(row.Int64(0));
      points[at[n]].value = row.Int64(1);
      if (over[n]) {
        (*merged)[points[at[n]].date] = points[at[n]].value;
        added = true;
      }
    }
    if (settled && added) device_days_.Put(key, std::move(merged));
    return Status::Ok();
  }();
  (void)tx.Rollback();
  return st;
}

Status Service::eventsSeries(const Scope& scope, absl::CivilDay first, const std::string& today,
                             std::vector<ChartPoint>& points) const {
  // Past (and future) days from daily_stats, their statements sent as one; no row, or a failed
  // read, is 0: the rollup has not reached that day.
  std::vector<Statement> each;
  std::vector<std::size_t> at;
  std::optional<std::size_t> today_at;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (points[i].date == today) {
      today_at = i;
      continue;
    }
    each.push_back(chartStatement(ChartType::kEvents, scope, BoundsOf(first + static_cast<std::int64_t>(i)),
                                  ChartDay::kOther));
    at.push_back(i);
  }
  if (!each.empty()) {
    const Statement q = Combined(each);
    if (Result<std::vector<Row>> rows = game_db_.Query(q.sql, q.params); rows.ok()) {
      for (const Row& row : *rows) {
        if (!row.IsNull(1)) points[at[static_cast<std::size_t>(row.Int64(0))]].value = row.Int64(1);
      }
    }
  }
  if (!today_at) return Status::Ok();
  std::int64_t& value = points[*today_at].value;
  if (rollups_ != nullptr && rollups_->enabled()) {
    bool read = false;
    const Status rolled = rollups_->Read(scope, 1, [&](RollupRead& r) -> Status {
      if (r.today.text != today) return Status::Ok();
      VARDELLE_ASSIGN_OR_RETURN(const TodayEvents events, ReadTodayEvents(r, false));
      value = events.total;
      read = true;
      return Status::Ok();
    });
    // Rollups being rebuilt, or a day that ended meanwhile, leave the live count.
    if (rolled.ok() && read) return Status::Ok();
  }
  const Statement q = chartStatement(ChartType::kEvents, scope, BoundsOf(first + static_cast<std::int64_t>(*today_at)),
                                     ChartDay::kToday);
  VARDELLE_ASSIGN_OR_RETURN(value, count(game_db_, q.sql, q.params));
  return Status::Ok();
}

// ---- Client errors.

Result<std::vector<ErrorRow>> Service::GetErrors(std::int64_t days, const Scope& scope) const {
  if (rollups_ != nullptr && rollups_->enabled()) {
    std::vector<ErrorRow> out;
    VARDELLE_TRY(rollups_->Read(scope, days, [this, &out](RollupRead& read) -> Status {
      VARDELLE_ASSIGN_OR_RETURN(out, ReadErrors(read, errors_cache_, &game_db_));
      return Status::Ok();
    }));
    return out;
  }
  const ErrorsStatements q = errorsStatements(scope, WindowStart(timex::Now(), days));
  ReportRun run(game_db_, inOrder(q));
  std::vector<Row> groups = run.Rows(q.groups);
  std::vector<Row> repeats = run.Rows(q.repeats);
  if (run.failure()) return *run.failure();
  return ErrorsFromRows(groups, repeats);
}

// ---- Gameplay.

Result<GameplayData> Service::GetGameplay(std::int64_t days, const Scope& scope) const {
  if (rollups_ != nullptr && rollups_->enabled()) {
    GameplayData data;
    VARDELLE_TRY(rollups_->Read(scope, days, [&](RollupRead& read) -> Status {
      VARDELLE_ASSIGN_OR_RETURN(data, ReadGameplay(read, gameplay_cache_, &game_db_));
      return Status::Ok();
    }));
    return data;
  }

  const GameplayStatements q = gameplayStatements(scope, WindowStart(timex::Now(), days));
  ReportRun run(game_db_, inOrder(q));
  GameplayData data;
  AddBattles(run.Rows(q.battles), data);
  AddDispatches(run.Rows(q.dispatches), data);
  AddStories(run.Rows(q.stories), data);
  AddChoices(run.Rows(q.choices), data);

  // Values come from CAST(... AS UNSIGNED): a negative client value wraps around and reads
  // back negative here, so it is ignored like any other value <= 0.
  ProgressYears years;
  for (const Row& row : run.Rows(q.progress_years)) years.Add(row.Int64(0));
  data.progress_years = years.Stats();

  LevelPace pace;
  for (const Row& row : run.Rows(q.level_pace)) pace.Add(row.Int64(0), row.Int64(1));
  data.level_pace = pace.Stats();

  AddBuildings(run.Rows(q.buildings), data);

  StudentClasses students;
  for (const Row& row : run.Rows(q.students)) students.Add(row.Int64(0));
  data.student_buckets = students.Stats();

  SetStudentFlow(run.Rows(q.student_flow), data);

  SchoolLevels levels;
  for (const Row& row : run.Rows(q.school_levels)) levels.Add(row.Int64(0));
  data.school_levels = levels.Stats();

  if (run.failure()) return *run.failure();
  return data;
}

// ---- Quality.

Result<QualityData> Service::GetQuality(std::int64_t days, const Scope& scope) const {
  if (rollups_ != nullptr && rollups_->enabled()) {
    QualityData data;
    VARDELLE_TRY(rollups_->Read(scope, days, [&](RollupRead& read) -> Status {
      VARDELLE_ASSIGN_OR_RETURN(data, ReadQuality(read, quality_cache_, &game_db_));
      return Status::Ok();
    }));
    return data;
  }

  const QualityStatements q = qualityStatements(scope, WindowStart(timex::Now(), days));
  ReportRun run(game_db_, inOrder(q));
  QualityParts parts;
  for (const Row& row : run.Rows(q.snapshots)) {
    if (const std::optional<EnvProps> env = decodeEnvProps(row.String(0))) parts.env.Add(*env);
  }
  for (const Row& row : run.Rows(q.session_lengths)) parts.AddSession(row.Int64(0), 1);
  for (const Row& row : run.Rows(q.exit_scenes)) {
    parts.exit_scenes.push_back({.bucket = row.String(0), .devices = row.Int64(1)});
  }
  for (const Row& row : run.Rows(q.crash_rates)) {
    parts.crash_rates.push_back(
        {.version = row.String(0), .sessions = row.Int64(1), .abnormal = row.Int64(2)});
  }
  for (const Row& row : run.Rows(q.load_perf)) ++parts.load_perf[row.String(0)][row.Int64(1)];
  for (const Row& row : run.Rows(q.save_load)) {
    ++(row.Int64(0) == 1 ? parts.new_game : parts.load_save)[row.Int64(1)];
  }
  if (run.failure()) return *run.failure();
  return Finish(parts);
}

}  // namespace vardelle::dashboard
