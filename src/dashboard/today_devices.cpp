#include "dashboard/today_devices.h"

#include <memory>
#include <optional>
#include <string>

#include "dashboard/window.h"
#include "timex/timex.h"

namespace vardelle::dashboard {
namespace {

// Whole milliseconds, as DATETIME(3) holds them: the moment is compared the same way each time.
absl::Time ToMillis(absl::Time t) { return absl::FromUnixMillis(absl::ToUnixMillis(t)); }

int LocalOffset(absl::Time t) { return absl::LocalTimeZone().At(t).offset; }

}  // namespace

Result<TodayDeviceCounts> TodayDevices::Count(database::Tx& tx, absl::Time now,
                                              const Result<ingest::DeviceChanges>& changes,
                                              const Scope& scope) const {
  const DayBounds today = BoundsOf(BusinessDay(now));
  const int offset = LocalOffset(now);
  const bool settled = changes.ok() && changes->started == changes->finished;
  std::string key;
  std::shared_ptr<const Kept> kept;
  if (settled) {
    key = timex::Loc().name() + ":" + today.text + ":" + std::string(scope.source == Source::kAll ? "all" : "player") +
          ":" + std::to_string(scope.version.size()) + ":" + scope.version + ":" +
          std::to_string(changes->finished - changes->moves);
    kept = kept_.Get(key);
    // Moments on both sides of an offset change do not compare as the instants do.
    if (kept && kept->offset != offset) kept = nullptr;
  }
  std::optional<absl::Time> from;
  absl::Time upto = ToMillis(now - lag_);
  if (kept) {
    from = kept->upto;
    // Another request moved further meanwhile: count on from there.
    if (upto < kept->upto) upto = kept->upto;
  }
  const std::int64_t last_move = changes.ok() ? changes->last_move : 0;
  const Statement q = todayDevicesStatement(scope, today, from, upto, kept ? kept->last_move : 0, last_move);
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<database::Row> row, tx.QueryRow(q.sql, q.params));
  if (!row) return Error("dashboard: today's device counts gave no row");
  Kept base = kept ? *kept : Kept{};
  // What the platform and version changes since did to the kept counts.
  base.total += row->Int64(7);
  base.new_today += row->Int64(8);
  base.active += row->Int64(9);
  const TodayDeviceCounts out{
      .total = base.total + row->Int64(0),
      .new_today = base.new_today + row->Int64(2),
      .new_within_today = base.new_today + row->Int64(4),
      .active = base.active + row->Int64(5),
  };
  if (settled && LocalOffset(upto) == offset && (!kept || upto > kept->upto || last_move > kept->last_move)) {
    kept_.Put(key, std::make_shared<const Kept>(Kept{
                       .upto = upto,
                       .offset = offset,
                       .last_move = last_move,
                       .total = base.total + row->Int64(1),
                       .new_today = base.new_today + row->Int64(3),
                       .active = base.active + row->Int64(6),
                   }));
  }
  return out;
}

}  // namespace vardelle::dashboard
