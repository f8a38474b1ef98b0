/*
 * Counts the devices and events of finished business days into daily_stats rows, then deletes
 * events past their retention. A run reads the newest stored day, counts forward from there to
 * yesterday, and purges in batches afterwards, so a backlog is counted while its events still
 * exist. That newest date is the rollup's only record of progress, which is why days are taken in
 * order and a failed day ends the rollup. Errors travel up as a Status to DailyJob, which records
 * outcome and duration.
 */
#include "dashboard/stats.h"

#include <optional>
#include <string>

#include "dashboard/window.h"
#include "logger/logger.h"
#include "timex/timex.h"

namespace vardelle::dashboard {
namespace {


// BETWEEN includes both ends, so the bounds are the day's own first and last instant, not the
// start of the next day.
constexpr std::string_view kCountNewDevices =
    "SELECT COUNT(*) FROM devices WHERE platform NOT LIKE ? AND first_seen BETWEEN ? AND ?";
constexpr std::string_view kCountEvents =
    "SELECT COUNT(*) FROM events WHERE platform NOT LIKE ? AND received_at BETWEEN ? AND ?";
// The platform comes from devices, so an active row whose device has no row there is not counted.
constexpr std::string_view kCountActive =
    "SELECT COUNT(*) FROM daily_active JOIN devices ON devices.device_id = daily_active.device_id "
    "WHERE devices.platform NOT LIKE ? AND daily_active.date = ?";
// A repeated day replaces its figures instead of adding to them, which needs a unique key on date.
constexpr std::string_view kUpsertDailyStats =
    "INSERT INTO daily_stats (date, new_devices, events, dau) VALUES (?, ?, ?, ?) "
    "ON DUPLICATE KEY UPDATE new_devices = VALUES(new_devices), events = VALUES(events), "
    "dau = VALUES(dau)";
constexpr std::string_view kSelectNewestDay = "SELECT MAX(date) FROM daily_stats";
constexpr std::string_view kSelectFirstSeen = "SELECT MIN(first_seen) FROM devices";
// The limit must equal kPurgeBatchRows: the purge loop takes a shorter batch for the last one, so
// a smaller limit here would end it after one statement.
constexpr std::string_view kDeleteOldEvents = "DELETE FROM events WHERE received_at < ? LIMIT 10000";

Result<std::int64_t> count(database::MySQL& db, std::string_view sql, const database::Params& params) {
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<database::Row> row, db.QueryRow(sql, params));
  return row ? row->Int64(0) : 0;
}

// The first day to roll up, or nullopt when there is nothing to start from.
std::optional<absl::CivilDay> firstMissingDay(database::MySQL& db) {
  // A failed read counts as an empty table: the upserts make the repeated days harmless.
  Result<std::optional<database::Row>> newest = db.QueryRow(kSelectNewestDay);
  // Empty for a failed read, for no row, and for the NULL that MAX gives on an empty table; all
  // three fall through to the first device's day.
  const std::string newest_text =
      newest.ok() && *newest ? (*newest)->OptString(0).value_or("") : std::string();
  if (!newest_text.empty()) {
    Result<absl::Time> day = timex::ParseDay(newest_text);
    if (!day.ok()) {
      logger::Error("daily_stats: bad max(date)", {logger::String("date", newest_text)});
      return std::nullopt;
    }
    return BusinessDay(*day) + 1;
  }
  Result<std::optional<database::Row>> first = db.QueryRow(kSelectFirstSeen);
  if (!first.ok() || !*first) return std::nullopt;
  const std::optional<absl::Time> first_seen = (*first)->OptTime(0);
  if (!first_seen) return std::nullopt;
  return BusinessDay(*first_seen);
}

}  // namespace

Status rollupDay(database::MySQL& game_db, absl::CivilDay day) {
  const DayBounds b = BoundsOf(day);
  Result<std::int64_t> new_devices = count(game_db, kCountNewDevices, {kEditorPattern, b.start, b.end});
  // Each count runs only if the one before it succeeded, and otherwise passes that error along, so
  // the single check of dau covers all three.
  Result<std::int64_t> events =
      new_devices.ok() ? count(game_db, kCountEvents, {kEditorPattern, b.start, b.end}) : new_devices;
  Result<std::int64_t> dau = events.ok() ? count(game_db, kCountActive, {kEditorPattern, b.text}) : events;
  if (!dau.ok()) {
    // A row with a missing figure would pass for the truth; the day waits for the next run.
    logger::Error("daily_stats: count failed", {logger::String("date", b.text), logger::Err(dau.error())});
    return dau.error();
  }
  Result<database::ExecResult> upsert =
      game_db.Exec(kUpsertDailyStats, {b.text, *new_devices, *events, *dau});
  if (!upsert.ok()) {
    logger::Error("daily_stats: upsert failed", {logger::String("date", b.text), logger::Err(upsert.error())});
    return upsert.error();
  }
  logger::Info("daily_stats: rolled up " + b.text);
  return Status::Ok();
}

namespace {

// aggregateMissingDays and purgeOldEvents with the error that stopped them.
Status aggregate(database::MySQL& game_db, std::stop_token stop) {
  // Today is still collecting events, so yesterday is the last day with final figures.
  const absl::CivilDay yesterday = BusinessDay(timex::Now()) - 1;
  const std::optional<absl::CivilDay> first = firstMissingDay(game_db);
  if (!first) return Status::Ok();
  // With the 11th stored and yesterday the 14th, this rolls up the 12th, 13th and 14th. With
  // yesterday stored, the first day is today and the loop does nothing.
  for (absl::CivilDay d = *first; d <= yesterday && !stop.stop_requested(); ++d) {
    // Going on after a failure would store a later day, and the next run, starting after the
    // newest date, would skip the failed one for good.
    VARDELLE_TRY(rollupDay(game_db, d));
  }
  return Status::Ok();
}

// The batched delete of the events received before the cutoff's day.
Status purgeEventsBefore(database::MySQL& game_db, const DayBounds& cutoff, std::stop_token stop) {
  while (!stop.stop_requested()) {
    Result<database::ExecResult> deleted = game_db.Exec(kDeleteOldEvents, {cutoff.start});
    if (!deleted.ok()) {
      logger::Error("events purge failed", {logger::Err(deleted.error())});
      return deleted.error();
    }
    const auto rows = static_cast<std::int64_t>(deleted->affected_rows);
    if (rows > 0) {
      logger::Info("events purge: deleted batch",
                   {logger::Int("rows", rows), logger::String("cutoff", cutoff.text)});
    }
    // With 25000 old rows the batches are 10000, 10000 and 5000, and the third ends the loop. With
    // exactly 20000, a third statement deletes nothing and ends it.
    if (rows < kPurgeBatchRows) return Status::Ok();
  }
  return Status::Ok();
}

Status purge(database::MySQL& game_db, std::int64_t retention_days, std::stop_token stop,
             Rollups* rollups) {
  if (retention_days <= 0) return Status::Ok();
  // With 30 days of retention on the 31st, the cutoff is the 1st, whose own events stay.
  const DayBounds cutoff = BoundsOf(BusinessDay(timex::Now()) - retention_days);
  const Status purged = purgeEventsBefore(game_db, cutoff, stop);
  if (rollups == nullptr || stop.stop_requested()) return purged;
  // Also after a failed batch: the days then keep what is left of their events.
  const Status dropped = rollups->DropBefore(cutoff.day);
  if (!dropped.ok()) {
    logger::Error("report rollups: drop of purged days failed", {logger::Err(dropped.error())});
  }
  // The purge's error wins over the drop's, which has been logged by now.
  return purged.ok() ? dropped : purged;
}

}  // namespace

void aggregateMissingDays(database::MySQL& game_db, std::stop_token stop) { (void)aggregate(game_db, stop); }

void purgeOldEvents(database::MySQL& game_db, std::int64_t retention_days, std::stop_token stop,
                    Rollups* rollups) {
  (void)purge(game_db, retention_days, stop, rollups);
}

Status runDailyJob(database::MySQL& game_db, std::int64_t retention_days, std::stop_token stop,
                   Rollups* rollups) {
  const Status rolled = aggregate(game_db, stop);
  const Status purged = purge(game_db, retention_days, stop, rollups);
  return rolled.ok() ? purged : rolled;
}

Status RecomputeRange(database::MySQL& game_db, absl::Time from, absl::Time to) {
  // Tests the start of the day, so a day that the end time falls in is counted whole; nothing runs
  // if that time lies before the first day's start.
  for (absl::CivilDay d = BusinessDay(from); BoundsOf(d).start <= to; ++d) {
    if (Status st = rollupDay(game_db, d); !st.ok()) return st;
  }
  return Status::Ok();
}

// The callback captures this, so the job must stay at one address while its thread runs.
DailyJob::DailyJob(database::MySQL& game_db, std::int64_t retention_days, DailyJobOptions options)
    : game_db_(game_db),
      retention_days_(retention_days),
      rollups_(options.rollups),
      periodic_([this](std::stop_token stop) { run(stop); }, options.interval) {}

// A default stop token never reports a stop, so this run ends only by finishing or failing.
void DailyJob::RunOnce() { run({}); }

void DailyJob::run(std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  const Status st = runDailyJob(game_db_, retention_days_, stop, rollups_);
  metrics_.Record(st.ok(), std::chrono::steady_clock::now() - start);
}

std::unique_ptr<DailyJob> StartDailyJob(database::MySQL& game_db, std::int64_t retention_days,
                                        Rollups* rollups) {
  auto job = std::make_unique<DailyJob>(game_db, retention_days, DailyJobOptions{.rollups = rollups});
  job->Start();
  return job;
}

}  // namespace vardelle::dashboard
