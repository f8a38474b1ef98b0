#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "common/result.h"
#include "dashboard/model.h"
#include "dashboard/queries.h"
#include "dashboard/rollup.h"
#include "dashboard/rollup_errors.h"
#include "dashboard/rollup_gameplay.h"
#include "dashboard/rollup_quality.h"
#include "dashboard/single_flight.h"
#include "database/mysql.h"
#include "database/redis.h"

// Read-only analytics over the telemetry tables: overview, versions, trend chart and the
// error, gameplay and quality reports.
namespace vardelle::dashboard {

// The scope of the `source` and `version` parameters: `source` exactly "all" selects every
// client, anything else (absent, empty, "ALL", "player") players only.
Scope ScopeOf(const std::optional<std::string>& source, const std::optional<std::string>& version);

// "all" or "player".
std::string_view ScopeWord(Source source);

// The Redis hash caching the overview figures of one business day (YYYY-MM-DD), scope and
// version: "admin:stats:daily:v4:<day>:<all|player>:<version or all>".
std::string OverviewCacheKey(std::string_view day, const Scope& scope);

// Drops the day's two unfiltered overview entries (player and all scope) with one DEL, after
// the telemetry was rewritten. Failures are ignored; entries of one version lapse by their TTL.
void InvalidateOverviewCache(database::Redis& redis, std::string_view day);

// A device counts as online this many seconds after its latest heartbeat.
inline constexpr std::int64_t kOnlineWindowSeconds = 120;

// A day's device counts are reused this long after the day ended: a device or activity row
// written just before midnight may still be committing.
inline constexpr std::chrono::seconds kDayOverGrace{120};

// The device counts of days over, by day (YYYY-MM-DD).
using DayCounts = std::map<std::string, std::int64_t>;

// The longest chart range, in days.
inline constexpr std::int64_t kMaxChartDays = 366;

// Windows and scopes whose closed days and today's rows the errors report keeps merged.
inline constexpr std::size_t kErrorsKeptEntries = 8;

// Windows and scopes whose closed days the gameplay report keeps merged.
inline constexpr std::size_t kGameplayClosedEntries = 4;

// The errors, gameplay and quality reports run their statements at most this many at a time,
// each on a pooled connection of its own.
inline constexpr std::size_t kReportParallelism = 4;

// Uncached overviews computed at once, each a handful of counts over today's events that can
// keep a database core busy for seconds; a second one at once already cost the ingest a quarter
// of its rate under a flood of new versions (bench/attack).
inline constexpr std::size_t kMaxOverviewComputations = 1;
// Overviews of further keys waiting for a slot, each holding a request worker; beyond them an
// overview fails at once rather than leave the ingest fewer workers.
inline constexpr std::size_t kMaxOverviewQueued = 8;
// How long an overview of a new key waits for a computation slot before it fails.
inline constexpr std::chrono::milliseconds kOverviewSlotWait{30000};

// Chart refusals. Date parse failures carry the parser's text and are free errors.
inline constexpr ErrorKind kErrChartType{"type must be one of: new_devices, events, active_devices",
                                         ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrChartDatesRequired{"start and end dates are required",
                                                  ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrChartEndBeforeStart{"end date must not be before start date",
                                                   ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrChartRangeTooLong{"date range must not exceed 366 days",
                                                 ErrorCategory::kInvalidInput};

// The series named exactly "new_devices", "events" or "active_devices"; nullopt otherwise.
std::optional<ChartType> ChartTypeOf(std::string_view name);

struct ChartRequest {
  std::string type;
  // Echoed unchanged; there is one point per day whatever it says.
  std::string period;
  // First and last day (inclusive), YYYY-MM-DD in the business zone.
  std::string start;
  std::string end;
  Scope scope;
};

// The dashboard queries. Holds only references, so one instance serves all requests. Every
// operation returns a storage error unchanged; `days` is a window of 1 to 90 days counting
// today (WindowDays).
class Service {
 public:
  // `rollups`, when given and enabled, answers the errors, gameplay and quality reports from the
  // report rollups; otherwise they run their statements over the raw events.
  Service(database::MySQL& game_db, database::Redis& redis, const RollupReader* rollups = nullptr)
      : game_db_(game_db), redis_(redis), rollups_(rollups) {}

  // Today's figures in the scope, from the 60-second cache or computed and cached, plus the
  // live online count (never cached, never scoped). Fails only when one of the device or
  // event counts fails; Redis failures and a failed active count just cost the cache or give 0.
  // Misses of one cache key share one computation and its outcome; computations of different
  // keys run at most kMaxOverviewComputations at a time; a miss that finds kMaxOverviewQueued
  // others waiting for a slot, or no free slot within kOverviewSlotWait, fails with
  // kErrComputeBusy.
  Result<OverviewData> GetOverview(const Scope& scope) const;

  // Overview callers waiting right now, for another caller's computation or for a slot.
  std::size_t OverviewWaiting() const { return overview_flights_.Waiting(); }

  // Every non-empty app version seen in events, highest text first.
  Result<std::vector<std::string>> GetVersions() const;

  // One point per day from start to end. Refusals in order: kErrChartType, kErrChartDatesRequired
  // (either date empty), "invalid start date: <parser text>", "invalid end date: <parser
  // text>", kErrChartEndBeforeStart, kErrChartRangeTooLong (more than kMaxChartDays points).
  // Past days of the events series come from daily_stats (player scope, all versions).
  Result<ChartData> GetChart(const ChartRequest& request) const;

  // The twenty client errors with most sessions in the window, grouped by fingerprint.
  Result<std::vector<ErrorRow>> GetErrors(std::int64_t days, const Scope& scope) const;

  Result<GameplayData> GetGameplay(std::int64_t days, const Scope& scope) const;

  Result<QualityData> GetQuality(std::int64_t days, const Scope& scope) const;

 private:
  std::optional<OverviewData> readOverviewCache(const std::string& key) const;
  Result<OverviewData> computeOverview(const Scope& scope, absl::Time day_start,
                                       const std::string& day) const;
  // The overview with today's events from the rollups; none when the day ended meanwhile.
  Result<std::optional<OverviewData>> rolledOverview(const Scope& scope, const std::string& day) const;
  void writeOverviewCache(const std::string& key, const OverviewData& data) const;
  // The new or active devices series of `points` (one a day from `first`). The counts of days
  // over are kept per type, zone, scope and device_changes, and reused while it says that no
  // change is in progress.
  Status deviceSeries(ChartType type, const Scope& scope, absl::CivilDay first, std::vector<ChartPoint>& points) const;
  // The events series of `points` (one a day from `first`).
  Status eventsSeries(const Scope& scope, absl::CivilDay first, const std::string& today,
                      std::vector<ChartPoint>& points) const;
  void fillOnlineNow(OverviewData& data, absl::Time now) const;

  database::MySQL& game_db_;
  database::Redis& redis_;
  const RollupReader* rollups_;
  // The errors report's merged closed days and today's rows, per window, scope and epoch. An
  // entry holds every (fingerprint, device) pair of the window.
  mutable ErrorsCache errors_cache_{kErrorsKeptEntries};
  // The quality report's merged closed days, by RollupRead::ClosedKey.
  // Each entry also holds today's rows merged in, as of the latest watermark read.
  mutable QualityCache quality_cache_{kQualityClosedWindows};
  mutable ClosedDaysCache<DayCounts> device_days_{16};
  // Who is computing which overview right now.
  mutable SingleFlight<OverviewData> overview_flights_{
      {.running = kMaxOverviewComputations, .queued = kMaxOverviewQueued, .wait = kOverviewSlotWait}};
  // The gameplay report's merged closed days and today's folded per-device figures, per window,
  // scope and epoch. An entry holds every device of the window (some tens of MB at 100,000
  // devices), so few are kept.
  mutable GameplayCache gameplay_cache_{kGameplayClosedEntries};
};

}  // namespace vardelle::dashboard
