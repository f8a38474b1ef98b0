#pragma once

#include <cstdint>
#include <vector>

#include "common/result.h"
#include "dashboard/model.h"
#include "dashboard/rollup.h"
#include "database/migrate.h"

// The overview's and the trend chart's rollup: the events of each day per scope key and name.
//
//   rollup_day_events  day, scope key, name_null (the name is NULL), name (COALESCE(name, ''),
//                      under the events table's collation, so that the key merges the names the
//                      live GROUP BY name merges), events
namespace vardelle::dashboard {

const ReportRollup& DayEventsRollup();

const database::Table& DayEventsTable();

// The events received since the start of today in the read's scope (days after today
// included, as the live count has no upper bound): today's rollup rows and the events above
// the watermark.
struct TodayEvents {
  std::int64_t total = 0;
  // Every name with its count, in the collation's order of the names; empty unless asked for.
  std::vector<TopEvent> names;
};

// `by_name` false: only the total is read.
Result<TodayEvents> ReadTodayEvents(const RollupRead& read, bool by_name);

// The ten most frequent names of `names`, most frequent first; equal counts keep their order.
std::vector<TopEvent> TopTen(std::vector<TopEvent> names);

}  // namespace vardelle::dashboard
