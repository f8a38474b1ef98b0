#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vardelle::common {

// A decimal 64-bit integer: an optional '+' or '-', then ASCII digits, the whole text. nullopt
// for any other text and for values beyond the 64-bit range.
std::optional<std::int64_t> ParseInt64(std::string_view text);

// Like ParseInt64, but a value beyond the 64-bit range becomes the nearest bound rather than
// nullopt: a too large number is still a number.
std::optional<std::int64_t> ParseInt64Clamped(std::string_view text);

// An unsigned decimal 64-bit integer: ASCII digits only (no sign, leading zeros allowed), the
// whole text. nullopt for any other text and for values beyond the 64-bit range.
std::optional<std::uint64_t> ParseUint64Digits(std::string_view text);

}  // namespace vardelle::common
