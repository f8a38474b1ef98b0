// The trend chart through HTTP: validation order and messages, the range cap, day stepping in
// zones with and without daylight saving, and the three series.
#include "dashboard_fixture.h"

namespace vardelle::dashboard::testing {
namespace {

// Requests the chart endpoint through HTTP and compares the day-by-day points with rows planted in
// the database. Most tests turn the answer into "date=value" strings with Points, so one
// comparison checks dates, values, order and the absence of extra days. The planted instants sit
// on or near day boundaries, where a wrong zone or step would move them to a neighbouring day.
// Error tests look at the status, code and message, and some rename a table for the length of one
// request to make a query fail.
constexpr std::string_view kChart = "/admin/api/dashboard/chart";

class ChartTest : public DashboardTest {
 protected:
  // The query is appended as it stands, so callers must percent-encode it themselves.
  static Answer Chart(const std::string& query) { return S().Get(std::string(kChart) + "?" + query); }

  // The points as "date=value".
  static std::vector<std::string> Points(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& p : a["points"].as_array()) {
      out.push_back(Str(p.at("date")) + "=" + std::to_string(Int(p.at("value"))));
    }
    return out;
  }

  // Builds an instant that does not depend on the configured zone, so a test can place a device on
  // either side of a local midnight.
  static absl::Time UTC(int y, int m, int d, int hh, int mm, int ss = 0) {
    return absl::FromCivil(absl::CivilSecond(y, m, d, hh, mm, ss), absl::UTCTimeZone());
  }
};

// Takes the expected text from the date parser itself, so the tests check that it is passed on,
// not how it is worded. The argument must be an invalid day, because the error is read without
// asking whether there is one.
std::string parserText(std::string_view day) { return timex::ParseDay(day).error().message(); }

TEST_F(ChartTest, ValidationRunsInItsOrderWithItsMessages) {
  struct Case {
    std::string query;
    std::string message;
  };
  const std::string type_message = "type must be one of: new_devices, events, active_devices";
  const std::string required = "start and end dates are required";
  // Each row breaks one rule or several, and the message shows which is checked first: type,
  // presence of both dates, start, end, their order, then the length. With start=2025-3-5 and
  // end=bad only the start is reported. The length counts both ends: 2024-01-01 to 2025-01-01 is
  // 366 days of 2024 plus one, 367, and so just over the cap.
  const Case cases[] = {
      {"", type_message},
      {"type=Events", type_message},  // before the (missing) dates are looked at
      {"type=event&start=2025-3-5&end=x", type_message},
      {"type=events", required},
      {"type=new_devices&start=2025-03-05", required},
      {"type=active_devices&start=&end=2025-03-05", required},
      {"type=events&start=2025-3-5&end=2025-03-06", "invalid start date: " + parserText("2025-3-5")},
      {"type=events&start=2025-3-5&end=bad", "invalid start date: " + parserText("2025-3-5")},
      {"type=events&start=2025-03-05&end=2025-02-30", "invalid end date: " + parserText("2025-02-30")},
      {"type=events&start=2025-03-05&end=2025-03-05x", "invalid end date: " + parserText("2025-03-05x")},
      {"type=events&start=2025-03-05&end=2025-03-04", "end date must not be before start date"},
      {"type=events&start=2024-01-01&end=2025-01-01", "date range must not exceed 366 days"},
      {"type=events&start=1000-01-01&end=9999-12-31", "date range must not exceed 366 days"},
  };
  for (const Case& c : cases) {
    const Answer a = Chart(c.query);
    EXPECT_EQ(a.status, 400u) << c.query;
    EXPECT_EQ(a.code, 400001) << c.query;
    EXPECT_EQ(a.message, c.message) << c.query;
    EXPECT_FALSE(a.data.has_value()) << c.query;
  }
  // An empty parser text would let the comparisons above pass without any reason being given to
  // the client.
  EXPECT_NE(parserText("2025-3-5"), "");
}

TEST_F(ChartTest, RangesUpTo366DaysAreAnswered) {
  // 2024 is a leap year: 2024-01-01 to 2024-12-31 is 366 days.
  const Answer a = Chart("type=events&start=2024-01-01&end=2024-12-31");
  ASSERT_EQ(a.status, 200u) << a.body;
  const auto& points = a["points"].as_array();
  ASSERT_EQ(points.size(), 366u);
  // January's 31 days and 28 days of February come before it, so index 59 is the leap day.
  EXPECT_EQ(Str(points[59].at("date")), "2024-02-29");
  EXPECT_EQ(Str(points[365].at("date")), "2024-12-31");
}

TEST_F(ChartTest, TheFirstAndLastDaysOfTheCalendarAreAnswered) {
  for (const char* type : {"new_devices", "events", "active_devices"}) {
    // The end of 9999-12-31 falls in the year 10000, which four-digit date text cannot hold, and
    // the first range starts at the other limit. A bound computed one day outside the calendar
    // must not turn into an error.
    for (const char* range : {"start=9999-12-30&end=9999-12-31", "start=0001-01-01&end=0001-01-02"}) {
      const Answer a = Chart(std::string("type=") + type + "&" + range);
      EXPECT_EQ(a.status, 200u) << type << " " << range << ": " << a.body;
      // The expectation above does not stop the test, so all six combinations are tried. This
      // guard avoids reading points from an answer that failed.
      if (a.status == 200u) {
        EXPECT_EQ(a["points"].as_array().size(), 2u);
      }
    }
  }
}

TEST_F(ChartTest, PeriodIsEchoedAndDayWhenAbsent) {
  struct Case {
    std::string query;
    std::string period;
  };
  // An absent period becomes "day", but one given as empty is echoed as empty. The last query is
  // the UTF-8 percent-encoding of the character expected beside it.
  const Case cases[] = {{"", "day"}, {"&period=week", "week"}, {"&period=", ""}, {"&period=%E6%9C%88", "月"}};
  for (const Case& c : cases) {
    const Answer a = Chart("type=new_devices&start=2024-05-01&end=2024-05-03" + c.query);
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(Str(a["type"]), "new_devices");
    EXPECT_EQ(Str(a["period"]), c.period);
    EXPECT_EQ(a["points"].as_array().size(), 3u) << "one point per day, whatever the period";
  }
  std::vector<std::string> keys;
  const Answer one = Chart("type=events&start=2024-05-01&end=2024-05-01");
  for (const auto& kv : one.data->as_object()) keys.emplace_back(kv.key());
  // Comparing the keys as a list also fixes their order in the answer and rules out extra ones.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "period", "points"}));
}

TEST_F(ChartTest, NewDevicesPerDayAcrossALeapDayWithScopeAndVersion) {
  const absl::TimeZone sh = timex::Loc();
  // Local wall-clock time plus milliseconds, since a civil second cannot express the last instant
  // before midnight.
  const auto at = [&](int m, int d, int hh, int mm, int ss, int ms) {
    return absl::FromCivil(absl::CivilSecond(2024, m, d, hh, mm, ss), sh) + absl::Milliseconds(ms);
  };
  // Device a falls in the last millisecond of 02-28 and b on the first instant of 02-29, so a day
  // includes its start and excludes its end. Device f lies exactly on the end of the range and
  // must not be counted.
  S().PlantDevices({
      {.device_id = "a", .first_seen = at(2, 28, 23, 59, 59, 999)},
      {.device_id = "b", .first_seen = at(2, 29, 0, 0, 0, 0)},
      {.device_id = "c", .first_seen = at(2, 29, 12, 0, 0, 0), .app_version = "2.0"},
      {.device_id = "e", .first_seen = at(2, 29, 13, 0, 0, 0), .platform = "UnityEditor"},
      {.device_id = "f", .first_seen = at(3, 2, 0, 0, 0, 0)},
  });
  struct Case {
    std::string scope;
    std::vector<std::string> points;
  };
  // For 02-29 the default scope counts b and c but not the Editor device e, giving 2. With
  // source=all e joins in and makes 3, and version=2.0 leaves only c.
  const Case cases[] = {
      {"", {"2024-02-27=0", "2024-02-28=1", "2024-02-29=2", "2024-03-01=0"}},
      {"&source=all", {"2024-02-27=0", "2024-02-28=1", "2024-02-29=3", "2024-03-01=0"}},
      {"&version=2.0", {"2024-02-27=0", "2024-02-28=0", "2024-02-29=1", "2024-03-01=0"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Points(Chart("type=new_devices&start=2024-02-27&end=2024-03-01" + c.scope)), c.points) << c.scope;
  }
  EXPECT_EQ(Points(Chart("type=new_devices&start=2024-02-29&end=2024-02-29")),
            (std::vector<std::string>{"2024-02-29=2"}));
}

TEST_F(ChartTest, DaysOf23And25HoursAreSteppedByTheCalendar) {
  SetZones("Europe/Berlin");
  S().PlantDevices({
      {.device_id = "a", .first_seen = UTC(2024, 3, 30, 23, 30)},  // 03-31 00:30 CET
      {.device_id = "b", .first_seen = UTC(2024, 3, 31, 21, 30)},  // 03-31 23:30 CEST
      {.device_id = "c", .first_seen = UTC(2024, 3, 31, 22, 30)},  // 04-01 00:30 CEST
      {.device_id = "d", .first_seen = UTC(2024, 10, 27, 22, 30)},  // 10-27 23:30 CET
      {.device_id = "e", .first_seen = UTC(2024, 10, 27, 23, 0)},   // 10-28 00:00 CET
  });
  // 03-31 has 23 hours. Adding 24 hours to its midnight would lead to 04-01 01:00, and device c at
  // 00:30 would be counted a day early, giving 3 and 0 instead of 2 and 1.
  EXPECT_EQ(Points(Chart("type=new_devices&start=2024-03-30&end=2024-04-01")),
            (std::vector<std::string>{"2024-03-30=0", "2024-03-31=2", "2024-04-01=1"}));
  // 10-27 has 25 hours. Adding 24 hours to its midnight would lead to 23:00 of the same day, and
  // device d at 23:30 would slip into 10-28.
  EXPECT_EQ(Points(Chart("type=new_devices&start=2024-10-26&end=2024-10-28")),
            (std::vector<std::string>{"2024-10-26=0", "2024-10-27=1", "2024-10-28=1"}));
}

TEST_F(ChartTest, EventsComeFromTheRollupForPastDaysAndAreCountedLiveToday) {
  // DayText counts days back from today, so a negative argument is a future day. No rollup row is
  // planted for yesterday, although a raw event is.
  S().PlantDailyStats(DayText(3), 1, 30, 1);
  S().PlantDailyStats(DayText(2), 1, 20, 1);
  S().PlantDailyStats(DayText(-1), 1, 99, 1);  // a row for tomorrow is shown as it is
  S().PlantEvents({
      // Raw events of past days are not looked at.
      {.device_id = "p", .name = "x", .at = DayStart(3, absl::Hours(1))},
      {.device_id = "p", .name = "x", .at = DayStart(1, absl::Hours(1))},
      // Today: two players' events (one of version 2.0) and one Editor event.
      {.device_id = "p", .name = "x", .at = DayStart(0)},
      {.device_id = "q", .name = "x", .at = timex::Now(), .app_version = "2.0"},
      {.device_id = "e", .name = "x", .at = DayStart(0, absl::Seconds(1)), .platform = "WindowsEditor"},
  });
  // Six days, from three days ago to the day after tomorrow, so past, present and future are
  // covered by one request.
  const std::string range = "type=events&start=" + DayText(3) + "&end=" + DayText(-2);
  struct Case {
    std::string scope;
    std::int64_t today;
  };
  // Today's count is filtered by scope: p and q give 2, the Editor event makes 3, and version=2.0
  // leaves q. In the last row p and e remain, as neither was given another version. The rollup
  // values are the same under each scope, because they are not filtered.
  const Case cases[] = {{"", 2}, {"&source=all", 3}, {"&version=2.0", 1}, {"&source=all&version=1.0.0", 2}};
  for (const Case& c : cases) {
    EXPECT_EQ(Points(Chart(range + c.scope)),
              (std::vector<std::string>{DayText(3) + "=30", DayText(2) + "=20", DayText(1) + "=0",
                                        DayText(0) + "=" + std::to_string(c.today), DayText(-1) + "=99",
                                        DayText(-2) + "=0"}))
        << c.scope;
  }
}

TEST_F(ChartTest, ActiveDevicesFollowTheDevicesCurrentPlatformAndVersion) {
  S().PlantDevices({
      {.device_id = "p", .first_seen = DayStart(9)},
      {.device_id = "v", .first_seen = DayStart(9), .app_version = "2.0"},
      {.device_id = "e", .first_seen = DayStart(9), .platform = "MacEditor"},
  });
  // "ghost" has an activity row but no device row. Scope is decided by the device, so it is not
  // counted even with source=all.
  S().PlantActive({{"p", DayText(2)}, {"v", DayText(2)}, {"e", DayText(2)}, {"ghost", DayText(2)},
                   {"p", DayText(1)}, {"e", DayText(0)}});
  const std::string range = "type=active_devices&start=" + DayText(2) + "&end=" + DayText(0);
  struct Case {
    std::string scope;
    std::vector<std::int64_t> values;
  };
  // Two days ago p and v count by default, source=all adds e, and version=2.0 leaves v. Today only
  // the Editor device is active, so the value is 0 unless source=all is given.
  const Case cases[] = {{"", {2, 1, 0}}, {"&source=all", {3, 1, 1}}, {"&version=2.0", {1, 0, 0}}};
  for (const Case& c : cases) {
    EXPECT_EQ(Points(Chart(range + c.scope)),
              (std::vector<std::string>{DayText(2) + "=" + std::to_string(c.values[0]),
                                        DayText(1) + "=" + std::to_string(c.values[1]),
                                        DayText(0) + "=" + std::to_string(c.values[2])}))
        << c.scope;
  }
}

TEST_F(ChartTest, AFailedActiveCountIsZeroButOtherFailuresAre400WithTheirText) {
  // With this device and its activity the healthy answer for yesterday would be 1, so the 0
  // expected below can only come from the failed count.
  S().PlantDevices({{.device_id = "p", .first_seen = DayStart(1)}});
  S().PlantActive({{"p", DayText(1)}});

  S().Exec("RENAME TABLE daily_active TO moved_away");
  const Answer active = Chart("type=active_devices&start=" + DayText(1) + "&end=" + DayText(1));
  // The table is renamed back before anything is asserted, because a failing ASSERT leaves the
  // test at once and would keep the table away from whatever runs next.
  S().Exec("RENAME TABLE moved_away TO daily_active");
  ASSERT_EQ(active.status, 200u) << active.body;
  EXPECT_EQ(Points(active), (std::vector<std::string>{DayText(1) + "=0"}));

  // A missing rollup table is only a missing row for past days.
  S().Exec("RENAME TABLE daily_stats TO moved_away");
  const Answer past = Chart("type=events&start=" + DayText(1) + "&end=" + DayText(1));
  S().Exec("RENAME TABLE moved_away TO daily_stats");
  EXPECT_EQ(past.status, 200u) << past.body;

  struct Case {
    const char* table;
    std::string query;
  };
  // Both ranges run up to today. For events this is essential: past days come from the rollup, and
  // only today's live count reads the events table.
  const Case cases[] = {
      {"devices", "type=new_devices&start=" + DayText(1) + "&end=" + DayText(0)},
      {"events", "type=events&start=" + DayText(1) + "&end=" + DayText(0)},
  };
  for (const Case& c : cases) {
    S().Exec(std::string("RENAME TABLE ") + c.table + " TO moved_away");
    const Answer a = Chart(c.query);
    S().Exec(std::string("RENAME TABLE moved_away TO ") + c.table);
    EXPECT_EQ(a.status, 400u) << c.table;
    EXPECT_EQ(a.code, 400001) << c.table;
    // The database's own wording must reach the client, so a fixed phrase from its missing-table
    // error is looked for.
    EXPECT_NE(a.message.find("doesn't exist"), std::string::npos) << "not the database's text: " << a.message;
    EXPECT_FALSE(a.data.has_value());
  }
}

}  // namespace
}  // namespace vardelle::dashboard::testing
