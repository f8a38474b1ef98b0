#pragma once

#include <cstddef>
#include <cstdint>

#include "absl/time/time.h"
#include "common/result.h"
#include "dashboard/queries.h"
#include "dashboard/rollup.h"
#include "database/mysql.h"
#include "ingest/changes.h"

// Today's device figures of a scope without reading every device per request: counts kept up
// to a moment and moved forward by what came since (devices by first_seen, today's daily_active
// rows by added_at), the rest counted live.
namespace vardelle::dashboard {

// Counts are kept up to this long before the reader's clock, twice ingest::kLateWrite: ingest
// counts in device_changes every row that commits more than kLateWrite after its moment, so no
// row below the kept moment can appear after the read that moved it, unless a single commit
// takes more than kLateWrite or the clocks of two instances differ by more.
inline constexpr absl::Duration kTodayDevicesLag = absl::Seconds(10);

struct TodayDeviceCounts {
  // Devices of the scope.
  std::int64_t total = 0;
  // Of them first seen since the start of today, and first seen within today.
  std::int64_t new_today = 0;
  std::int64_t new_within_today = 0;
  // Devices of the scope with a daily_active row for today.
  std::int64_t active = 0;
};

// One per service; safe for concurrent use. Kept counts are tied to the business zone, the day,
// the scope and the changes counted in device_changes other than platform and version changes:
// such a change (a late row or one of a past day, demo data, a change in progress) starts them
// over, and so does a change of the local zone's offset; platform and version changes move them
// by their values before and after (device_moves).
class TodayDevices {
 public:
  // `lag` below kTodayDevicesLag is for tests that move the counts forward without waiting: it
  // misses rows that commit later than the lag after their moment.
  explicit TodayDevices(std::size_t entries = 16, absl::Duration lag = kTodayDevicesLag)
      : lag_(lag), kept_(entries) {}

  // The counts of today (the business day of `now`) in `tx`, a REPEATABLE READ transaction
  // whose snapshot began with reading `changes`, after `now` was taken. Nothing is kept or
  // reused when `changes` failed or says that a change is in progress.
  Result<TodayDeviceCounts> Count(database::Tx& tx, absl::Time now, const Result<ingest::DeviceChanges>& changes,
                                  const Scope& scope) const;

 private:
  struct Kept {
    // Counted are the devices first seen, and today's pairs come, before this moment.
    absl::Time upto;
    // The local zone's UTC offset (seconds) then: DATETIME values pass through it.
    int offset = 0;
    // The last platform or version change counted in.
    std::int64_t last_move = 0;
    std::int64_t total = 0;
    std::int64_t new_today = 0;
    std::int64_t active = 0;
  };
  const absl::Duration lag_;
  mutable ClosedDaysCache<Kept> kept_;
};

}  // namespace vardelle::dashboard
