#include "dashboard/window.h"

#include <charconv>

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

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  // from_chars takes '-' but not '+'.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::int64_t WindowDays(const std::optional<std::string>& param, std::int64_t fallback) {
  if (!param) return fallback;
  const std::optional<std::int64_t> days = ParseInteger(*param);
  if (!days || *days < kMinWindowDays || *days > kMaxWindowDays) return fallback;
  return *days;
}

}  // namespace vardelle::dashboard
