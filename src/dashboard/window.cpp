#include "dashboard/window.h"

#include "common/parse.h"
#include "timex/timex.h"

namespace vardelle::dashboard {

absl::CivilDay BusinessDay(absl::Time t) { return absl::ToCivilDay(t, timex::Loc()); }

DayBounds BoundsOf(absl::CivilDay day) {
  // Noon exists on every day of every zone; timex then finds the day's true first and last
  // instant, also where midnight is skipped or repeated.
  const absl::Time noon = absl::FromCivil(absl::CivilHour(day) + 12, timex::Loc());
  return DayBounds{
      .day = day,
      .start = timex::StartOfDay(noon),
      .end = timex::EndOfDay(noon),
      .text = timex::DayString(noon),
  };
}

absl::Time WindowStart(absl::Time now, std::int64_t days) {
  return BoundsOf(BusinessDay(now) - (days - 1)).start;
}

std::int64_t WindowDays(const std::optional<std::string>& param, std::int64_t fallback) {
  if (!param) return fallback;
  const std::optional<std::int64_t> days = common::ParseInt64(*param);
  if (!days || *days < kMinWindowDays || *days > kMaxWindowDays) return fallback;
  return *days;
}

}  // namespace vardelle::dashboard
