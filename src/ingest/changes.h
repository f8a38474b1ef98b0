#pragma once

#include <cstdint>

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

struct DeviceChanges {
  std::int64_t started = 0;
  std::int64_t finished = 0;
};

// Before and after a write of several statements or transactions. A start without its finish
// (the process died in between) only keeps readers from reusing counts.
Status StartDeviceChange(database::MySQL& db);
Status FinishDeviceChange(database::MySQL& db);

// Both at once: inside the write's own transaction, or after a write that turned out to touch a
// day already over.
Status CountDeviceChange(database::MySQL& db);
Status CountDeviceChange(database::Tx& tx);

Result<DeviceChanges> ReadDeviceChanges(database::Tx& tx);

}  // namespace vardelle::ingest
