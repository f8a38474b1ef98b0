#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.h"
#include "dashboard/gameplay_report.h"
#include "dashboard/model.h"
#include "dashboard/queries.h"
#include "dashboard/rollup.h"
#include "database/mysql.h"

// The gameplay report's rollup tables, how the events fold into them and how the report is read
// from them.
namespace vardelle::dashboard {

const ReportRollup& GameplayRollup();

// The counted lists (battles, dispatches, stories, choices, buildings, student flow).
inline constexpr std::size_t kCountedLists = 6;
// The per-device figures (progress, level pace, students, school levels).
inline constexpr std::size_t kDeviceFigures = 4;

// One group of a counted list merged over some days: a spelling of each key (nullopt: NULL)
// and its sums, exact (a sum of client numbers may pass int64).
struct CountedGroup {
  std::vector<std::optional<std::string>> keys;
  std::vector<__int128> sums;
};

// A counted list's groups, ascending by identity: per key its NULL flag and the hash of its
// value, as the rollup tables key them.
using CountedGroups = std::vector<std::pair<std::string, CountedGroup>>;

// The per-device figures merged over some days. Devices are keyed by the NULL flag and the
// collation weight of their id, so that ids the events table's collation takes as one device
// are one key here too.
struct DeviceFigures {
  // device key -> the device's number in `values`
  std::unordered_map<std::string, std::uint32_t> devices;
  // Per figure: (device number * 256 + level, the largest or smallest value as stored,
  // unsigned), ascending. Levels are 0 but for the level pace.
  std::array<std::vector<std::pair<std::uint64_t, std::uint64_t>>, kDeviceFigures> values;
  // Every device of the window counted per class, by its merged value.
  ProgressYears years;
  StudentClasses student_classes;
  SchoolLevels levels;
  LevelPace pace;
};

// A window's closed days (all its days but today), merged.
struct GameplayClosedDays {
  std::array<CountedGroups, kCountedLists> lists;
  DeviceFigures figures;
};

// The closed days merged with today's rows as folded up to `watermark`: the counted lists'
// groups of the closed days and today together; today's devices with their merged values, and
// the classes of the closed days and today together.
struct GameplayFoldedDays {
  std::shared_ptr<const GameplayClosedDays> closed;
  std::uint64_t watermark = 0;
  std::array<CountedGroups, kCountedLists> lists;
  DeviceFigures today;
};

// What the gameplay report keeps between requests. An entry holds every device of the window,
// not the events: its size follows the devices and the groups of the counted lists.
using GameplayCache = KeptEntries<GameplayFoldedDays>;

// The gameplay report from the rollup rows of the days read.first..read.today and the events
// above read.watermark in the window, all on read.tx: the same answer as the live statements.
// The closed days come from `cache` when it holds them for the read's window, scope and epoch,
// and so do today's rows; when the watermark moved since, by at most the cache's step, the entry
// moves forward by the events folded in between. A request then reads only the events not
// folded yet. With `pool`, the closed days are read at once on a few connections of their own,
// in snapshots of the read's epoch (which show the same closed days), or else on read.tx.
Result<GameplayData> ReadGameplay(const RollupRead& read, GameplayCache& cache, database::MySQL* pool = nullptr);

// The statements over the events that ReadGameplay runs: on every request (per counted list
// and per device figure, the events not folded yet), then those that move a cache entry folded
// up to `folded_from` to the read's watermark.
std::vector<Statement> GameplayReadStatements(const RollupRead& read, std::uint64_t folded_from);

}  // namespace vardelle::dashboard
