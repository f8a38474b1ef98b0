#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "common/result.h"

// Business time: every business date ("today", day strings, day boundaries) is reckoned in one
// configured zone, set once by Init.
namespace vardelle::timex {

// Looks the zone up (the database built into the executable serves hosts without one; "Local"
// is the process's local zone) and makes it the business zone. Errors: "timex: timezone name
// must not be empty", "timex: load location \"<name>\": <lookup error>"; the zone is kept then.
Status Init(std::string_view name);

// The business zone. Calling any operation below before Init is a programming error: it throws
// std::logic_error "timex: Init must be called before Loc".
absl::TimeZone Loc();
absl::Time Now();
// The first instant of t's business day (00:00, or the end of a gap that swallows midnight).
absl::Time StartOfDay(absl::Time t);
// The last instant of t's business day: 23:59:59.999999999, the later one when the hour repeats.
absl::Time EndOfDay(absl::Time t);
// YYYY-MM-DD of t's business day.
std::string DayString(absl::Time t);
// StartOfDay of the strict YYYY-MM-DD day in the business zone. Errors:
// "parsing day \"<text>\": want YYYY-MM-DD" (length, separators, digits), "... month out of
// range", "... day out of range".
Result<absl::Time> ParseDay(std::string_view day);

// Looks a zone up by name in the host database or, failing that, in the built-in one. Errors:
// "unknown time zone <name>", "invalid location name" (empty, a path, or with "..").
Result<absl::TimeZone> LoadZone(std::string_view name);

}  // namespace vardelle::timex
