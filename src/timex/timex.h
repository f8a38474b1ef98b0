#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "common/result.h"

// Business time: every business date ("today", day strings, day boundaries) is reckoned in one
// configured zone, set once by Init.
namespace vardelle::timex {

// Looks the zone up (the database built into the executable serves hosts without one; "Local"
// is the process's local zone) and makes it the business zone.
Status Init(std::string_view name);

// The business zone. Calling any operation below before Init is a programming error.
absl::TimeZone Loc();
absl::Time Now();
absl::Time StartOfDay(absl::Time t);
// 23:59:59.999999999 of t's business day.
absl::Time EndOfDay(absl::Time t);
// YYYY-MM-DD of t's business day.
std::string DayString(absl::Time t);
// 00:00:00 of the strict YYYY-MM-DD day in the business zone.
Result<absl::Time> ParseDay(std::string_view day);

// Looks a zone up by name in the host database or, failing that, in the built-in one.
Result<absl::TimeZone> LoadZone(std::string_view name);

}  // namespace vardelle::timex
