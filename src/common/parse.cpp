#include "common/parse.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace vardelle::common {
namespace {

// Non-empty and ASCII digits only; from_chars alone would also take a leading '-'.
bool isDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The text without its sign, or nullopt when what follows the sign is not digits.
std::optional<std::string_view> unsignedPart(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (!isDigits(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::uint64_t> ParseUint64Digits(std::string_view text) {
  if (!isDigits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> ParseInt64(std::string_view text) {
  if (!unsignedPart(text)) return std::nullopt;
  // from_chars takes '-' but not '+'.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> ParseInt64Clamped(std::string_view text) {
  const std::optional<std::string_view> digits = unsignedPart(text);
  if (!digits) return std::nullopt;
  const bool negative = text.front() == '-';
  // Digits only, so a failure here is a magnitude beyond 64 bits.
  const std::uint64_t magnitude = ParseUint64Digits(*digits).value_or(std::numeric_limits<std::uint64_t>::max());
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMaxMagnitude = static_cast<std::uint64_t>(kMax);
  if (negative) return magnitude > kMaxMagnitude ? kMin : -static_cast<std::int64_t>(magnitude);
  return magnitude > kMaxMagnitude ? kMax : static_cast<std::int64_t>(magnitude);
}

}  // namespace vardelle::common
