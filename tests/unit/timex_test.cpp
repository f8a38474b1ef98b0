/*
 * Checks calendar-day calculations made in one process-wide zone. Init selects that zone, and
 * DayString, StartOfDay, EndOfDay and ParseDay then answer in it, while Loc exposes it. The
 * selection outlives a single test, so every test here calls InitOrFail before its first reader.
 * Instants are mostly built in UTC and compared either with other UTC instants or with text
 * rendered in a named zone.
 */
#include "timex/timex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"

namespace vardelle::timex {
namespace {

// Building instants in UTC keeps the inputs independent of whichever zone Init last selected.
absl::Time Utc(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  return absl::FromCivil(absl::CivilSecond(y, m, d, hh, mm, ss), absl::UTCTimeZone());
}

// The instant as RFC 3339 text with nanoseconds, in the zone given.
std::string In(absl::Time t, std::string_view zone) {
  absl::TimeZone tz;
  // The zone is loaded by name rather than taken from Loc(), so the rendered text does not depend
  // on the state under test. A non-fatal check is needed here because ASSERT macros cannot be used
  // in a function that returns a value.
  EXPECT_TRUE(absl::LoadTimeZone(std::string(zone), &tz)) << zone;
  // Nine fixed fractional digits make the last nanosecond of a day visible, and the offset shows
  // which side of a transition the instant lies on.
  return absl::FormatTime("%Y-%m-%d %H:%M:%E9S %Ez", t, tz);
}

void InitOrFail(std::string_view name) {
  const Status st = Init(name);
  // A fatal assertion in a helper returns only from the helper. The calling test carries on, with
  // the failure recorded.
  ASSERT_TRUE(st.ok()) << st.error().message();
}

TEST(TimexTest, ShanghaiDayOfAnInstantLateInTheUtcDay) {
  InitOrFail("Asia/Shanghai");
  // At +08:00 this is 01:30 on 2 March, so the local day began at 16:00 UTC on 1 March.
  const absl::Time t = Utc(2024, 3, 1, 17, 30, 0);
  EXPECT_EQ(DayString(t), "2024-03-02");
  EXPECT_EQ(In(StartOfDay(t), "Asia/Shanghai"), "2024-03-02 00:00:00.000000000 +08:00");
  EXPECT_EQ(In(EndOfDay(t), "Asia/Shanghai"), "2024-03-02 23:59:59.999999999 +08:00");
  EXPECT_EQ(StartOfDay(t), Utc(2024, 3, 1, 16, 0, 0));
  EXPECT_EQ(Loc().name(), "Asia/Shanghai");
}

TEST(TimexTest, DayBoundariesAcrossTransitions) {
  struct Case {
    std::string_view zone;
    absl::Time instant;
    std::string_view day;
    std::string_view start;  // in the zone
    // The last nanosecond that still belongs to the day, in the zone; its offset differs from that
    // of start when the clocks change during the day.
    std::string_view end;
    // Real elapsed time, not the difference between the wall-clock readings.
    absl::Duration length;
  };
  const Case cases[] = {
      // Spring forward 02:00 -> 03:00: a day of 23 hours.
      {"America/New_York", Utc(2024, 3, 10, 12), "2024-03-10", "2024-03-10 00:00:00.000000000 -05:00",
       "2024-03-10 23:59:59.999999999 -04:00", absl::Hours(23)},
      {"Europe/Berlin", Utc(2024, 3, 31, 1, 30), "2024-03-31", "2024-03-31 00:00:00.000000000 +01:00",
       "2024-03-31 23:59:59.999999999 +02:00", absl::Hours(23)},
      // Just before the local midnight after the change, still the same day.
      {"Europe/Berlin", Utc(2024, 3, 31, 21, 59, 59), "2024-03-31", "2024-03-31 00:00:00.000000000 +01:00",
       "2024-03-31 23:59:59.999999999 +02:00", absl::Hours(23)},
      // Fall back: 25 hours.
      {"Europe/Berlin", Utc(2024, 10, 27, 12), "2024-10-27", "2024-10-27 00:00:00.000000000 +02:00",
       "2024-10-27 23:59:59.999999999 +01:00", absl::Hours(25)},
      // Midnight skipped: the day begins at 01:00.
      {"America/Santiago", Utc(2024, 9, 8, 12), "2024-09-08", "2024-09-08 01:00:00.000000000 -03:00",
       "2024-09-08 23:59:59.999999999 -03:00", absl::Hours(23)},
      // 23:00 to midnight happens twice: the day ends after the second time.
      {"America/Santiago", Utc(2024, 4, 6, 12), "2024-04-06", "2024-04-06 00:00:00.000000000 -03:00",
       "2024-04-06 23:59:59.999999999 -04:00", absl::Hours(25)},
      // Midnight repeated: the day begins at the first one.
      {"America/Havana", Utc(2024, 11, 3, 12), "2024-11-03", "2024-11-03 00:00:00.000000000 -04:00",
       "2024-11-03 23:59:59.999999999 -05:00", absl::Hours(25)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.day));
    InitOrFail(c.zone);
    EXPECT_EQ(DayString(c.instant), c.day);
    const absl::Time start = StartOfDay(c.instant);
    const absl::Time end = EndOfDay(c.instant);
    EXPECT_EQ(In(start, c.zone), c.start);
    EXPECT_EQ(In(end, c.zone), c.end);
    // EndOfDay is inclusive, hence the added nanosecond. For Berlin on 31 March the day runs from
    // 23:00 UTC on the 30th to just before 22:00 UTC on the 31st, which is 23 hours.
    EXPECT_EQ(end - start + absl::Nanoseconds(1), c.length);
    EXPECT_EQ(DayString(start), c.day);
    EXPECT_EQ(DayString(end), c.day);
    // One nanosecond outside either boundary must fall on another date. In Santiago on 8
    // September, the nanosecond before 01:00 -03:00 is 23:59:59.999999999 -04:00 on the 7th.
    EXPECT_NE(DayString(start - absl::Nanoseconds(1)), c.day);
    EXPECT_NE(DayString(end + absl::Nanoseconds(1)), c.day);
    auto parsed = ParseDay(c.day);
    ASSERT_TRUE(parsed.ok()) << parsed.error().message();
    // ParseDay must agree with StartOfDay even where local midnight is skipped or repeated.
    EXPECT_EQ(*parsed, start);
  }
}

TEST(TimexTest, ResultsDoNotDependOnTheCallersZone) {
  InitOrFail("Asia/Shanghai");
  // The same instant however it was built.
  const absl::Time a = absl::FromCivil(absl::CivilSecond(2024, 3, 1, 9, 30, 0), absl::FixedTimeZone(-8 * 3600));
  // 09:30 at eight hours behind UTC is 17:30 UTC, so both values are the same instant; absl::Time
  // carries no zone.
  const absl::Time b = Utc(2024, 3, 1, 17, 30, 0);
  EXPECT_EQ(DayString(a), DayString(b));
  EXPECT_EQ(StartOfDay(a), StartOfDay(b));
}

TEST(TimexTest, ParseDayIsStrict) {
  InitOrFail("Asia/Shanghai");
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: valid
  };
  // Wrong shape, month out of range and day out of range have separate messages. The day limit
  // follows the Gregorian leap rule: 2000 is divisible by 400 and has a 29 February, 1900 is not
  // and has none.
  const Case cases[] = {
      {"2024-03-05", ""},
      {"2024-02-29", ""},
      {"2000-02-29", ""},
      {"2024-12-31", ""},
      {"2024-3-5", "parsing day \"2024-3-5\": want YYYY-MM-DD"},
      {"2024-03-5", "parsing day \"2024-03-5\": want YYYY-MM-DD"},
      {"2024-02-30", "parsing day \"2024-02-30\": day out of range"},
      {"2023-02-29", "parsing day \"2023-02-29\": day out of range"},
      {"1900-02-29", "parsing day \"1900-02-29\": day out of range"},
      {"2024-04-31", "parsing day \"2024-04-31\": day out of range"},
      {"2024-03-00", "parsing day \"2024-03-00\": day out of range"},
      {"2024-13-01", "parsing day \"2024-13-01\": month out of range"},
      {"2024-00-10", "parsing day \"2024-00-10\": month out of range"},
      {"2024/03/05", "parsing day \"2024/03/05\": want YYYY-MM-DD"},
      {"2024.03.05", "parsing day \"2024.03.05\": want YYYY-MM-DD"},
      {"20240305", "parsing day \"20240305\": want YYYY-MM-DD"},
      {"2024-03-05 ", "parsing day \"2024-03-05 \": want YYYY-MM-DD"},
      {"2024-03-05T00:00:00", "parsing day \"2024-03-05T00:00:00\": want YYYY-MM-DD"},
      {" 2024-03-05", "parsing day \" 2024-03-05\": want YYYY-MM-DD"},
      {"+024-03-05", "parsing day \"+024-03-05\": want YYYY-MM-DD"},
      {"2024-0a-05", "parsing day \"2024-0a-05\": want YYYY-MM-DD"},
      {"2024-03-\n5", "parsing day \"2024-03-\\x0a5\": want YYYY-MM-DD"},
      {"", "parsing day \"\": want YYYY-MM-DD"},
  };
  for (const Case& c : cases) {
    auto got = ParseDay(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().message();
      // The round trip must give back the same text, and the parsed instant must already be the
      // start of its day.
      EXPECT_EQ(DayString(*got), c.text);
      EXPECT_EQ(*got, StartOfDay(*got)) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      // The message quotes the input with control characters escaped, so the newline case expects
      // a backslash, x0a and then the 5.
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  // The loop compares ParseDay only with functions of the same module; this pins its result to a
  // concrete local midnight and offset.
  auto day = ParseDay("2024-03-05");
  ASSERT_TRUE(day.ok());
  EXPECT_EQ(In(*day, "Asia/Shanghai"), "2024-03-05 00:00:00.000000000 +08:00");
}

TEST(TimexTest, InitErrorsKeepTheEarlierZone) {
  InitOrFail("Europe/Berlin");
  struct Case {
    std::string_view name;
    std::string_view error;
  };
  // Absolute paths, names with a ".." component and the "file:" form are expected to be invalid,
  // not merely unknown. Lookup is case-sensitive. The name is escaped inside the quotes but
  // repeated verbatim after "unknown time zone".
  const Case cases[] = {
      {"", "timex: timezone name must not be empty"},
      {"Mars/Olympus_Mons", "timex: load location \"Mars/Olympus_Mons\": unknown time zone Mars/Olympus_Mons"},
      {"asia/shanghai", "timex: load location \"asia/shanghai\": unknown time zone asia/shanghai"},
      {"/etc/localtime", "timex: load location \"/etc/localtime\": invalid location name"},
      {"../zoneinfo/UTC", "timex: load location \"../zoneinfo/UTC\": invalid location name"},
      {"Europe/../UTC", "timex: load location \"Europe/../UTC\": invalid location name"},
      {"file:/usr/share/zoneinfo/UTC", "timex: load location \"file:/usr/share/zoneinfo/UTC\": invalid location name"},
      {"Asia/\"x\"", "timex: load location \"Asia/\\\"x\\\"\": unknown time zone Asia/\"x\""},
  };
  for (const Case& c : cases) {
    const Status st = Init(c.name);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().message(), c.error);
    // Berlin is not selected again between cases, so a failed Init that altered the zone would
    // show here.
    EXPECT_EQ(Loc().name(), "Europe/Berlin");
  }
}

TEST(TimexTest, UtcAndFixedNamesResolve) {
  InitOrFail("UTC");
  EXPECT_EQ(DayString(Utc(2024, 3, 1, 23, 59, 59)), "2024-03-01");
  InitOrFail("Etc/GMT+5");  // POSIX sign: five hours behind UTC
  // Five hours back gives 23:59:59 on 1 March, and that local day starts at 05:00 UTC.
  EXPECT_EQ(DayString(Utc(2024, 3, 2, 4, 59, 59)), "2024-03-01");
  EXPECT_EQ(StartOfDay(Utc(2024, 3, 2, 4)), Utc(2024, 3, 1, 5));
}

TEST(TimexTest, LocalIsTheProcessZoneNamedByTz) {
  // TZ has to be set before Init, which resolves "Local" from it.
  ASSERT_EQ(setenv("TZ", "Asia/Tokyo", 1), 0);
  InitOrFail("Local");
  // Tokyo is at +09:00, so 15:00 UTC is exactly local midnight and StartOfDay returns its argument
  // unchanged.
  EXPECT_EQ(StartOfDay(Utc(2024, 3, 1, 15, 0, 0)), Utc(2024, 3, 1, 15, 0, 0));
  EXPECT_EQ(DayString(Utc(2024, 3, 1, 14, 59, 59)), "2024-03-01");
  EXPECT_EQ(DayString(Utc(2024, 3, 1, 15, 0, 0)), "2024-03-02");
}

TEST(TimexTest, NowIsTheClock) {
  InitOrFail("Asia/Shanghai");
  const absl::Time before = absl::Now();
  const absl::Time now = Now();
  // Bracketing Now between two direct clock readings avoids a tolerance; equality is allowed
  // because successive readings may coincide.
  EXPECT_LE(before, now);
  EXPECT_LE(now, absl::Now());
}

}  // namespace
}  // namespace vardelle::timex
