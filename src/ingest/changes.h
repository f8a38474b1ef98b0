#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "common/result.h"
#include "database/migrate.h"
#include "database/mysql.h"

// Writes that can change the device counts of days already over (a device's platform or app
// version, devices rows of those days, daily_active rows of those days) are counted in the one
// row of device_changes: `started` goes up before such a write and `finished` after it, or both
// in the write's own transaction. A reader that finds the two equal in its snapshot knows that
// counts of past days computed at the same `finished` still hold.
namespace vardelle::ingest {

// A new devices or daily_active row that commits more than this after its moment (first_seen,
// added_at) is counted as a change: a reader that keeps counts up to a moment at least twice
// this far back then never misses a row committed after it read.
inline constexpr absl::Duration kLateWrite = absl::Seconds(5);

const database::Table& DeviceChangesTable();

// One row per change of a device's platform or version, with its values before and after, in
// the order of the changes' commits (each is written after its count in device_changes, whose
// row lock it holds until it commits), so that counts kept by the devices' current values can
// move with them instead of starting over.
const database::Table& DeviceMovesTable();

struct DeviceChanges {
  std::int64_t started = 0;
  std::int64_t finished = 0;
  // Of the changes counted, those logged in device_moves; and the highest id there.
  std::int64_t moves = 0;
  std::int64_t last_move = 0;
};

// A device's stored values before and after a change.
struct DeviceMove {
  std::string device_id;
  std::optional<std::string> old_version;
  std::optional<std::string> old_platform;
  std::optional<std::string> new_version;
  std::optional<std::string> new_platform;
};

// Before and after a write of several statements or transactions. A start without its finish
// (the process died in between) only keeps readers from reusing counts.
Status StartDeviceChange(database::MySQL& db);
Status FinishDeviceChange(database::MySQL& db);

// Both at once: inside the write's own transaction, or after a write that turned out to touch a
// day already over.
Status CountDeviceChange(database::MySQL& db);
Status CountDeviceChange(database::Tx& tx);

// Counts a change of the device's platform or version and logs it, inside the change's own
// transaction; moves older than two days leave the log meanwhile.
Status CountDeviceMove(database::Tx& tx, const DeviceMove& move);

Result<DeviceChanges> ReadDeviceChanges(database::Tx& tx);

}  // namespace vardelle::ingest
