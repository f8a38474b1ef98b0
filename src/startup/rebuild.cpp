/*
 * Rebuilds the report rollups for a range of days as a one-off command. Both days are parsed and
 * compared before anything touches the database; then FoldNow and Rebuild run on a Rollups object
 * made just for this call, whose background fold is never started here.
 */
#include "startup/rebuild.h"

#include <cstdio>

#include "dashboard/rollup_fold.h"
#include "dashboard/window.h"
#include "startup/services.h"
#include "timex/timex.h"

namespace vardelle::startup {

int RebuildReports(const config::Config& cfg, Dependencies& deps, const std::string& from, const std::string& to) {
  const Result<absl::Time> first = timex::ParseDay(from);
  const Result<absl::Time> last = timex::ParseDay(to);
  if (!first.ok() || !last.ok()) {
    std::printf("rebuild reports: days must be YYYY-MM-DD: %s %s\n", from.c_str(), to.c_str());
    return 2;
  }
  // Equal days pass and rebuild that single day.
  if (*last < *first) {
    std::printf("rebuild reports: %s is before %s\n", to.c_str(), from.c_str());
    return 2;
  }
  dashboard::Rollups rollups(*deps.game_db, RollupOptionsOf(cfg.dashboard));
  // Must succeed first: if the pending events can't be folded, no day is rebuilt and the status is
  // 1.
  if (Result<dashboard::FoldOutcome> folded = rollups.FoldNow(); !folded.ok()) {
    std::printf("rebuild reports: fold failed: %s\n", folded.error().message().c_str());
    return 1;
  }
  if (Status st = rollups.Rebuild(dashboard::BusinessDay(*first), dashboard::BusinessDay(*last)); !st.ok()) {
    std::printf("rebuild reports: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("rebuild reports: re-folded %s to %s\n", from.c_str(), to.c_str());
  return 0;
}

}  // namespace vardelle::startup
