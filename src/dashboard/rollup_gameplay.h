#pragma once

#include <array>
#include <cstdint>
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

using GameplayClosedCache = ClosedDaysCache<GameplayClosedDays>;

// The gameplay report from the rollup rows of the days read.first..read.today and the events
// above read.watermark in the window, all on read.tx: the same answer as the live statements.
// The closed days' per-device figures come from `cache` when it holds read.ClosedKey.
Result<GameplayData> ReadGameplay(const RollupRead& read, GameplayClosedCache& cache);

// The statements ReadGameplay runs: those that merge the counted lists and, per device
// figure, the one over today and the events not folded yet. (The closed days' per-device
// statements, which the cache spares, are not among them.)
std::vector<Statement> GameplayReadStatements(const RollupRead& read);

}  // namespace vardelle::dashboard
