#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "dashboard/buckets.h"
#include "dashboard/model.h"
#include "dashboard/quality_report.h"
#include "dashboard/rollup.h"
#include "database/mysql.h"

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

// A device's latest snapshot over some days.
struct DeviceSnapshot {
  std::uint64_t id = 0;
  // nullopt: its props do not decode, so it counts nowhere.
  std::optional<EnvProps> env;
};

// Devices by key: the NULL flag and the collation's weight of their id, so that ids the
// database groups together are one device here too.
using DeviceSnapshots = std::unordered_map<std::string, DeviceSnapshot>;

// The merged closed days (first..today-1) of one window and scope: what is expensive to read
// again on every request.
struct QualityClosed {
  DeviceSnapshots devices;
  EnvTally env;
  std::array<std::int64_t, kSessionLabels.size()> session_classes{};
  // Sessions per scene by the scene's key (its digest), labelled with one of its spellings.
  std::unordered_map<std::string, BucketStat> exit_scenes;
  std::map<std::string, ValueCounts> load_perf;
  ValueCounts new_game;
  ValueCounts load_save;
};

// The closed days merged with today's rows as folded up to `watermark`.
struct QualityFoldedDays {
  std::shared_ptr<const QualityClosed> closed;
  std::uint64_t watermark = 0;
  // Today's latest snapshots of the devices seen today, in layers, oldest first: a device's is
  // the one of the newest layer that holds it. A fold step adds a layer of the devices it
  // changed; layers merge as they pile up, so a step copies about as much as it brings.
  std::vector<std::shared_ptr<const DeviceSnapshots>> today;
  // Every device of the window counted with its latest snapshot, closed days and today.
  EnvTally env;
  // The closed days' and today's together.
  std::array<std::int64_t, kSessionLabels.size()> session_classes{};
  std::unordered_map<std::string, BucketStat> exit_scenes;
  // Today's alone (the closed days' stay in `closed`).
  std::map<std::string, ValueCounts> load_perf;
  ValueCounts new_game;
  ValueCounts load_save;

  // The device's latest snapshot as of `watermark`, today's or the closed days'; null if none.
  const DeviceSnapshot* Find(const std::string& device) const;
};

// Entries kept per service: each holds some 200 to 300 bytes per device seen in its window, once
// more for those seen today (20 to 30 MB for 100,000 devices), and the console asks for a few
// windows and scopes.
inline constexpr std::size_t kQualityClosedWindows = 8;

// What the quality report keeps between requests.
using QualityCache = KeptEntries<QualityFoldedDays>;

// The quality report from the rollup rows of the days read.first..read.today and the events
// above read.watermark in the window, all on read.tx: the same answer as the live statements.
// The closed days and today's rows come from `cache` when it holds them for the read's window,
// scope and epoch; when the watermark moved since, by at most the cache's step, the entry moves
// forward by the events folded in between. A request then reads only the events not folded yet
// and the crash counts per version (a few rows a day). With `pool`, the closed days' snapshots
// are read at once in ranges of days on a few connections of their own, in snapshots of the
// read's epoch (which show the same closed days), or else on read.tx.
Result<QualityData> ReadQuality(const RollupRead& read, QualityCache& cache, database::MySQL* pool = nullptr);

// The statements ReadQuality runs on every request, then those that move an entry folded up to
// `folded_from` to the read's watermark.
std::vector<Statement> QualityReadStatements(const RollupRead& read, std::uint64_t folded_from);

}  // namespace vardelle::dashboard
