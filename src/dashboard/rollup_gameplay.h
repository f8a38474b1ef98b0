#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "dashboard/gameplay_report.h"
#include "dashboard/model.h"
#include "dashboard/queries.h"
#include "dashboard/rollup.h"

// The gameplay report's rollup tables, how the events fold into them and how the report is read
// from them.
namespace vardelle::dashboard {

const ReportRollup& GameplayRollup();

// The per-device figures of a window's closed days (all its days but today), merged. Devices
// are keyed by the NULL flag and the collation weight of their id, so that ids the events
// table's collation takes as one device are one key here too.
struct GameplayClosedDays {
  // device key -> the device's number in `values`
  std::unordered_map<std::string, std::uint32_t> devices;
  // Per figure (progress, level pace, students, school levels): (device number * 256 + level,
  // the largest or smallest value as stored, unsigned), ascending. Levels are 0 but for the
  // level pace.
  std::array<std::vector<std::pair<std::uint64_t, std::uint64_t>>, 4> values;
  // The same values counted per class.
  ProgressYears years;
  StudentClasses student_classes;
  SchoolLevels levels;
  LevelPace pace;
};

// The closed days merged with today's rollup rows: today's devices with their merged values
// (in `today`'s devices and values) and the merged classes (in `today`'s classes).
struct GameplayFoldedDays {
  std::shared_ptr<const GameplayClosedDays> closed;
  GameplayClosedDays today;
};

// What the gameplay report keeps between requests: the closed days per window, scope and epoch,
// and those merged with today's rows per watermark too (a fold changes today's rows).
struct GameplayCache {
  explicit GameplayCache(std::size_t entries) : closed(entries), folded(entries) {}
  ClosedDaysCache<GameplayClosedDays> closed;
  ClosedDaysCache<GameplayFoldedDays> folded;
};

// The gameplay report from the rollup rows of the days read.first..read.today and the events
// above read.watermark in the window, all on read.tx: the same answer as the live statements.
// The rows of the closed days and of today come from `cache` when it holds them for the read's
// window, scope, epoch (and watermark); a request then reads only the events not folded yet
// for its per-device figures.
Result<GameplayData> ReadGameplay(const RollupRead& read, GameplayCache& cache);

// The statements ReadGameplay runs on every request: those that merge the counted lists and,
// per device figure, the one over the events not folded yet (not those the cache spares).
std::vector<Statement> GameplayReadStatements(const RollupRead& read);

}  // namespace vardelle::dashboard
