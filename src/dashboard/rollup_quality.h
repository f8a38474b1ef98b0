#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "dashboard/buckets.h"
#include "dashboard/model.h"
#include "dashboard/quality_report.h"
#include "dashboard/rollup.h"

// The quality report's rollup tables and how the events fold into them.
//
//   rollup_quality_snapshots  per device and day: the id of its latest session_start
//   rollup_quality_sessions   session_end counts per game session length (value counts)
//   rollup_quality_exit_scenes session_end counts per scene
//   rollup_quality_crashes    session_start and abnormal_exit counts (the scope key holds the
//                             version)
//   rollup_quality_load_perf  load_perf counts per tag and total_ms (value counts)
//   rollup_quality_save_load  save_load counts per new-game flag and elapsed_ms (value counts)
namespace vardelle::dashboard {

const ReportRollup& QualityRollup();

// A device's latest snapshot over the closed days of a window.
struct ClosedSnapshot {
  std::uint64_t id = 0;
  // nullopt: its props do not decode, so it counts nowhere.
  std::optional<EnvProps> env;
};

// The merged closed days (first..today-1) of one window and scope: what is expensive to read
// again on every request. Devices are keyed by the collation's weight of their id (with a NULL
// flag), so that ids the database groups together are one device here too.
struct QualityClosed {
  std::unordered_map<std::string, ClosedSnapshot> devices;
  EnvTally env;
  std::array<std::int64_t, kSessionLabels.size()> session_classes{};
  // Sessions per scene by the scene's key (its digest), labelled with one of its spellings.
  std::unordered_map<std::string, BucketStat> exit_scenes;
  std::map<std::string, ValueCounts> load_perf;
  ValueCounts new_game;
  ValueCounts load_save;
};

// Closed-day merges kept per service: each holds some 200 to 300 bytes per device seen in its
// window (20 to 30 MB for 100,000 devices), and the console asks for a few windows and scopes.
inline constexpr std::size_t kQualityClosedWindows = 8;

// The quality report from the rollup rows of the days read.first..read.today and the events
// above read.watermark in the window, all on read.tx: the same answer as the live statements.
// The closed days' part is taken from `cache` or read and put there under
// read.ClosedKey("quality").
Result<QualityData> ReadQuality(const RollupRead& read, ClosedDaysCache<QualityClosed>& cache);

// The statements ReadQuality runs on every request (the closed days' aside), in order: the
// rollup rows of today and of the small tables, and the events above the watermark.
std::vector<Statement> QualityOpenStatements(const RollupRead& read);

}  // namespace vardelle::dashboard
