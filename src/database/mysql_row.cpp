/*
 * Converts the cells of a fetched row to the type a caller asks for. A getter tries the matching
 * kind first, then those it can convert, and ends at zero, an empty string or the epoch. The Opt
 * getters test for NULL first and then call the plain ones. An index past the end throws from
 * at().
 */
#include "database/mysql_row.h"

#include <cmath>
#include <limits>

#include "absl/strings/numbers.h"
#include "database/mysql_value.h"
#include "database/statement_log.h"

namespace vardelle::database {
namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// Sums of client-sent counts are DECIMAL (text here) and can pass the int64 range: they read as
// the nearest end of it, never wrapped. 2^63 is exact as a double; the cast below it is defined.
std::int64_t Clamped(double d) {
  // NaN fails both comparisons below and would reach a cast that is undefined for it.
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return kInt64Max;
  if (d <= -9223372036854775808.0) return kInt64Min;
  return static_cast<std::int64_t>(d);
}

}  // namespace

bool Row::IsNull(std::size_t i) const {
  return std::holds_alternative<std::monostate>(cells_.at(i));
}

std::int64_t Row::Int64(std::size_t i) const {
  const Cell& c = cells_.at(i);
  if (const auto* v = std::get_if<std::int64_t>(&c)) return *v;
  // The same 64 bits: CAST(-5 AS UNSIGNED) reads as -5 again.
  if (const auto* v = std::get_if<std::uint64_t>(&c)) return static_cast<std::int64_t>(*v);
  if (const auto* v = std::get_if<double>(&c)) return Clamped(*v);
  if (const auto* v = std::get_if<std::string>(&c)) {
    std::int64_t out = 0;
    // Whole numbers are parsed as integers first because a double is exact only up to 2^53:
    // "9007199254740993" would lose its last digit. "12.75" fails here and is cut to 12 through
    // the double; "9223372036854775808" overflows here and is clamped to the maximum.
    if (absl::SimpleAtoi(*v, &out)) return out;
    double d = 0;
    if (absl::SimpleAtod(*v, &d)) return Clamped(d);
    return 0;
  }
  if (const auto* v = std::get_if<absl::Time>(&c)) return absl::ToUnixSeconds(*v);
  return 0;
}

std::uint64_t Row::Uint64(std::size_t i) const {
  const Cell& c = cells_.at(i);
  if (const auto* v = std::get_if<std::uint64_t>(&c)) return *v;
  // Text is tried as unsigned before Int64 sees it, so values above the int64 maximum survive
  // instead of being clamped.
  if (const auto* v = std::get_if<std::string>(&c)) {
    std::uint64_t out = 0;
    if (absl::SimpleAtoi(*v, &out)) return out;
  }
  // Other kinds go through Int64, so a negative value wraps: -1 reads as 18446744073709551615.
  return static_cast<std::uint64_t>(Int64(i));
}

double Row::Double(std::size_t i) const {
  const Cell& c = cells_.at(i);
  if (const auto* v = std::get_if<double>(&c)) return *v;
  if (const auto* v = std::get_if<std::int64_t>(&c)) return static_cast<double>(*v);
  if (const auto* v = std::get_if<std::uint64_t>(&c)) return static_cast<double>(*v);
  if (const auto* v = std::get_if<std::string>(&c)) {
    double out = 0;
    return absl::SimpleAtod(*v, &out) ? out : 0;
  }
  // NULL ends here, and so does a time, which Int64 would give as Unix seconds.
  return 0;
}

std::string Row::String(std::size_t i) const {
  const Cell& c = cells_.at(i);
  if (const auto* v = std::get_if<std::string>(&c)) return *v;
  if (const auto* v = std::get_if<std::int64_t>(&c)) return std::to_string(*v);
  if (const auto* v = std::get_if<std::uint64_t>(&c)) return std::to_string(*v);
  if (const auto* v = std::get_if<double>(&c)) return RenderValue(Value(*v));
  if (const auto* v = std::get_if<absl::Time>(&c)) return FormatLocal(*v, "%Y-%m-%d %H:%M:%E3S");
  return "";
}

absl::Time Row::Time(std::size_t i) const {
  const Cell& c = cells_.at(i);
  if (const auto* v = std::get_if<absl::Time>(&c)) return *v;
  // Text and numbers are not parsed as times; they give the epoch just as NULL does.
  return absl::UnixEpoch();
}

std::optional<std::int64_t> Row::OptInt64(std::size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return Int64(i);
}

std::optional<std::string> Row::OptString(std::size_t i) const {
  if (IsNull(i)) return std::nullopt;
  return String(i);
}

std::optional<absl::Time> Row::OptTime(std::size_t i) const {
  // A zero date was stored as NULL by FromMySQLTime, so it gives nullopt here, while a real
  // 1970-01-01 remains a value.
  if (IsNull(i)) return std::nullopt;
  return Time(i);
}

}  // namespace vardelle::database
