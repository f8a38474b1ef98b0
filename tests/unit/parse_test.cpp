/*
 * Runs three text-to-integer parsers over tables of input and expected optional, where nullopt
 * means the text is refused. The two signed parsers share a syntax and differ in what they do with
 * digits beyond the range: one refuses, the other clamps. The unsigned parser takes bare digits
 * without a sign.
 */
#include "common/parse.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <gtest/gtest.h>

namespace vardelle::common {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(ParseInt64Test, TakesASignAndDigitsWithinRange) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // The magnitude of kMin is one more than kMax, so parsing the digits as a positive int64 and
  // negating afterwards would lose the row that expects kMin.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"--1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt64(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ParseInt64ClampedTest, BeyondRangeBecomesTheNearestBound) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> want;
  };
  // Clamping applies to well-formed numbers, with the sign choosing the bound; malformed text is
  // still nullopt and never becomes a bound.
  const Case cases[] = {
      {"42", 42},
      {"+42", 42},
      {"-42", -42},
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"99999999999999999999", kMax},
      {"+99999999999999999999", kMax},
      {"-9223372036854775808", kMin},
      {"-9223372036854775809", kMin},
      {"-99999999999999999999", kMin},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+-1", std::nullopt},
      {"1a", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseInt64Clamped(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(ParseUint64DigitsTest, TakesOnlyDigitsWithinRange) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // Leading zeros don't count toward the range: the 25-character row still equals the maximum, so
  // length alone can't decide overflow. A minus sign is refused even before zero.
  const Case cases[] = {
      {"0", 0},
      {"0042", 42},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"0000018446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"١", std::nullopt},  // Arabic-Indic digit one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseUint64Digits(c.text), c.want) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace vardelle::common
