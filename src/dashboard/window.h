#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"

// Business days and report windows. Day arithmetic is done on calendar dates in the business
// zone (timex), never by adding multiples of 24 hours, so days of 23 or 25 hours come out right.
namespace vardelle::dashboard {

// One business day: its first and last instant and its YYYY-MM-DD text.
struct DayBounds {
  absl::CivilDay day;
  absl::Time start;
  absl::Time end;  // 23:59:59.999999999
  std::string text;
};

// The business day that holds `t`.
absl::CivilDay BusinessDay(absl::Time t);

// Start, end and text of a business day. Requires timex::Init.
DayBounds BoundsOf(absl::CivilDay day);

// 00:00 of the business day `days - 1` days before the day of `now`: the start of a report window
// of `days` days counting today.
absl::Time WindowStart(absl::Time now, std::int64_t days);

// Default windows of the reports, and the range every report accepts.
inline constexpr std::int64_t kErrorsDefaultDays = 7;
inline constexpr std::int64_t kGameplayDefaultDays = 30;
inline constexpr std::int64_t kQualityDefaultDays = 30;
inline constexpr std::int64_t kMinWindowDays = 1;
inline constexpr std::int64_t kMaxWindowDays = 90;

// The `days` query parameter: an integer from 1 to 90; absent, not an integer or out of range
// gives `fallback`.
std::int64_t WindowDays(const std::optional<std::string>& param, std::int64_t fallback);

}  // namespace vardelle::dashboard
