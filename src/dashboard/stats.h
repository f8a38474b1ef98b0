#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "common/periodic.h"
#include "common/result.h"
#include "dashboard/rollup_fold.h"
#include "database/mysql.h"
#include "metrics/metrics.h"

// The daily job: one daily_stats row per finished business day, then the retention purge of
// old events. Which days are done is read from daily_stats on every run, so a failed or
// interrupted run loses nothing.
namespace vardelle::dashboard {

inline constexpr std::chrono::hours kDailyJobInterval{1};
// Rows deleted per purge statement.
inline constexpr std::int64_t kPurgeBatchRows = 10000;

// Counts one business day in the player scope over all versions (new devices, events, daily
// active devices) and upserts its daily_stats row. When a count or the upsert fails, the error
// is logged and returned and no row is written, so a row always holds its day's true figures.
Status rollupDay(database::MySQL& game_db, absl::CivilDay day);

// Rolls up every day after the newest daily_stats row (or, on an empty table, from the day of
// the first device) through yesterday, oldest first. Stops at the first day that fails and
// when `stop` is requested; an unparsable newest date is logged and blocks the rollup.
void aggregateMissingDays(database::MySQL& game_db, std::stop_token stop = {});

// Deletes events received before 00:00 of the day `retention_days` days before today, in
// statements of at most kPurgeBatchRows, logging each batch that deleted rows. Does nothing
// when retention_days <= 0. Stops at a failed batch and when `stop` is requested. Then, given
// `rollups`, the report rollups of the days before the cutoff are dropped (re-folded from what
// is left of their events).
void purgeOldEvents(database::MySQL& game_db, std::int64_t retention_days,
                    std::stop_token stop = {}, Rollups* rollups = nullptr);

// One run of the job: the rollup, then the purge whatever the rollup did. Returns the first
// error of the two (a failed day, a failed purge batch).
Status runDailyJob(database::MySQL& game_db, std::int64_t retention_days, std::stop_token stop = {},
                   Rollups* rollups = nullptr);

// Rolls up every business day from the day of `from` through the last day starting no later
// than `to`, oldest first; returns the error of the first day that fails (later days are left).
Status RecomputeRange(database::MySQL& game_db, absl::Time from, absl::Time to);

struct DailyJobOptions {
  common::Clock::duration interval = kDailyJobInterval;
  // The report rollups the purge keeps true; none: not kept.
  Rollups* rollups = nullptr;
};

// The daily job behind its schedule: one run at Start on a background thread, then one per
// interval, never overlapping, missed beats dropped.
class DailyJob {
 public:
  DailyJob(database::MySQL& game_db, std::int64_t retention_days, DailyJobOptions options = {});

  // One run now on the caller's thread (not while the job is started).
  void RunOnce();
  void Start() { periodic_.Start(); }
  // Wakes and joins the thread; a run in progress ends after its current statement.
  void Stop() { periodic_.Stop(); }
  // The outcome of every run, scheduled or not.
  const metrics::JobMetrics& metrics() const { return metrics_; }

 private:
  void run(std::stop_token stop);

  database::MySQL& game_db_;
  std::int64_t retention_days_;
  Rollups* rollups_;
  metrics::JobMetrics metrics_;
  common::Periodic periodic_;  // last: its thread stops before the fields it reads go
};

// Builds the daily job and starts it. The caller owns it and stops it at shutdown.
std::unique_ptr<DailyJob> StartDailyJob(database::MySQL& game_db, std::int64_t retention_days,
                                        Rollups* rollups = nullptr);

}  // namespace vardelle::dashboard
