// The client error report through HTTP: grouping by fingerprint, repeats, versions, the
// window and its default, scope and the top twenty.
#include <map>

#include "dashboard_fixture.h"

namespace vardelle::dashboard::testing {
namespace {

// Each case plants `client_error` and `client_error_count` rows straight into the events table,
// requests the report through the signed-in test server and compares the JSON answer. The two
// event kinds play different parts: the first creates a fingerprint's row and supplies its
// sessions, devices, texts and versions, while the second only adds to `repeats` of a row that
// exists. Planted times are offsets from the start of the current business day, so the expected
// windows hold whatever the date. The fixture empties the tables before each test, which is why
// exact lists can be expected.
constexpr std::string_view kErrors = "/admin/api/dashboard/errors";

class ErrorsTest : public DashboardTest {
 protected:
  static Answer Errors(const std::string& query = "") { return S().Get(std::string(kErrors) + query); }

  static EventRow ClientError(std::string device, std::string props, absl::Time at, std::string version = "1.0.0",
                              std::string platform = "Windows") {
    return {.device_id = std::move(device), .name = "client_error", .props = std::move(props), .at = at,
            .platform = std::move(platform), .app_version = std::move(version)};
  }
  // Every repeat comes from device "r", so a report that counted these events as sessions or
  // devices would show up as a wrong number.
  static EventRow Repeats(std::string props, absl::Time at, std::string platform = "Windows") {
    return {.device_id = "r", .name = "client_error_count", .props = std::move(props), .at = at,
            .platform = std::move(platform)};
  }

  // "fp:sessions" per row, in answer order.
  static std::vector<std::string> Sessions(const Answer& a) {
    std::vector<std::string> out;
    for (const auto& row : a.data->as_array()) {
      out.push_back(Str(row.at("fp")) + ":" + std::to_string(Int(row.at("sessions"))));
    }
    return out;
  }
};

TEST_F(ErrorsTest, GroupsByFingerprintWithRepeatsVersionsAndLastSeen) {
  const absl::Time last = DayStart(0, absl::Hours(1) + absl::Milliseconds(123));
  S().PlantEvents({
      ClientError("d1", R"({"fp":"A","type":"TypeError","msg":"m1","scene":"town"})", DayStart(2), "1.1.0"),
      ClientError("d1", R"({"fp":"A","type":"ZError","msg":"m0","scene":"battle"})", DayStart(1)),
      ClientError("d2", R"({"fp":"A","type":"TypeError","msg":"m2"})", last, ""),
      ClientError("d3", R"({"fp":"B","type":"E"})", DayStart(0)),
      ClientError("d4", R"({"type":"NoFp"})", DayStart(0)),
      ClientError("d4", R"({"msg":"x"})", DayStart(0)),
      // Editor clients and events before the window do not count.
      ClientError("e1", R"({"fp":"A"})", DayStart(0), "1.0.0", "WindowsEditor"),
      ClientError("d9", R"({"fp":"A"})", DayStart(7, absl::Hours(23))),
      Repeats(R"({"fp":"A","count":4})", DayStart(0)),
      Repeats(R"({"fp":"A","count":5})", DayStart(3)),
      Repeats(R"({"fp":"A","count":100})", DayStart(0), "UnityEditor"),
      Repeats(R"({"count":7})", DayStart(0)),
      Repeats(R"({"fp":"C","count":3})", DayStart(0)),  // no client_error of C: not listed
  });
  const Answer a = Errors();
  ASSERT_EQ(a.status, 200u) << a.body;
  // Rows come by falling session count; events without a fingerprint form one group under the
  // empty text.
  ASSERT_EQ(Sessions(a), (std::vector<std::string>{"A:3", ":2", "B:1"}));
  const boost::json::object& row = a.data->as_array()[0].as_object();
  std::vector<std::string> keys;
  for (const auto& kv : row) keys.emplace_back(kv.key());
  // Boost.JSON objects keep insertion order, so this pins the order of the fields as well as their
  // names.
  EXPECT_EQ(keys, (std::vector<std::string>{"fp", "type", "msg", "scene", "sessions", "devices", "repeats",
                                            "last_seen", "versions"}));
  // Each text is the greatest value in the group, taken separately: "ZError" comes from the event
  // with "m0", yet the message is "m2" from another device.
  EXPECT_EQ(Str(row.at("type")), "ZError");
  EXPECT_EQ(Str(row.at("msg")), "m2");
  EXPECT_EQ(Str(row.at("scene")), "town");
  // Three sessions but two devices, because d1 reported twice.
  EXPECT_EQ(Int(row.at("devices")), 2);
  // 4 + 5; the editor's 100 is out of scope here.
  EXPECT_EQ(Int(row.at("repeats")), 9);
  EXPECT_EQ(Str(row.at("last_seen")), DayText(0) + "T01:00:00.123+08:00");
  // The empty version of d2 is kept and sorts first, hence the leading comma.
  EXPECT_EQ(Str(row.at("versions")), ", 1.0.0, 1.1.0");

  const boost::json::object& no_fp = a.data->as_array()[1].as_object();
  EXPECT_EQ(Str(no_fp.at("type")), "NoFp");
  EXPECT_EQ(Str(no_fp.at("scene")), "");
  EXPECT_EQ(Int(no_fp.at("repeats")), 7);
  EXPECT_EQ(Str(no_fp.at("versions")), "1.0.0");
  EXPECT_EQ(Int(a.data->as_array()[2].as_object().at("repeats")), 0);

  const Answer all = Errors("?source=all");
  // The editor's event makes the fourth session and its 100 repeats give 109; d9, seven days back,
  // stays outside even at 23:00.
  ASSERT_EQ(Sessions(all), (std::vector<std::string>{"A:4", ":2", "B:1"}));
  EXPECT_EQ(Int(all.data->as_array()[0].as_object().at("repeats")), 109);
  EXPECT_EQ(Sessions(Errors("?version=1.1.0")), (std::vector<std::string>{"A:1"}));
}

TEST_F(ErrorsTest, TheWindowCountsTodayAndDefaultsToSevenDays) {
  // Fingerprint "k" was seen once, k days ago; "late" at the last millisecond of yesterday.
  std::vector<EventRow> rows;
  for (int k : {0, 1, 6, 7, 29, 30, 89, 90}) {
    // Fingerprints are all distinct, so the number of rows answered equals the number of events
    // inside the window.
    rows.push_back(ClientError("d", R"({"fp":")" + std::to_string(k) + R"("})", DayStart(k)));
  }
  rows.push_back(ClientError("d", R"({"fp":"late"})", DayStart(0) - absl::Milliseconds(1)));  // yesterday
  S().PlantEvents(rows);
  struct Case {
    std::string days;
    std::size_t rows;
  };
  // Seven days means days 0 to 6: "0", "1", "6" and "late" make 4. Values outside 1 to 90 fall
  // back to seven days instead of being clamped, so 91 gives 4 and not 8. An encoded plus is read
  // as a sign, whereas a bare one decodes to a space and gets the default.
  const Case cases[] = {
      {"", 4},        {"?days=0", 4}, {"?days=-3", 4}, {"?days=91", 4}, {"?days=abc", 4}, {"?days=7", 4},
      {"?days=1", 1}, {"?days=2", 3}, {"?days=30", 6}, {"?days=90", 8}, {"?days=%2B90", 8}, {"?days=+90", 4},
  };
  for (const Case& c : cases) {
    const Answer a = Errors(c.days);
    ASSERT_EQ(a.status, 200u) << a.body;
    EXPECT_EQ(a.data->as_array().size(), c.rows) << c.days << " " << a.body;
  }
}

TEST_F(ErrorsTest, OnlyTheTwentyWithMostSessionsAreListed) {
  std::vector<EventRow> rows;
  for (int fp = 1; fp <= 25; ++fp) {
    // Fingerprint fN gets N events from one device, so there are no ties and f25 down to f6 must
    // be the twenty kept.
    for (int i = 0; i < fp; ++i) rows.push_back(ClientError("d", R"({"fp":"f)" + std::to_string(fp) + R"("})", DayStart(0)));
  }
  S().PlantEvents(rows);
  const std::vector<std::string> got = Sessions(Errors());
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), "f25:25");
  EXPECT_EQ(got.back(), "f6:6");
}

// Clients send the counts: their sum can pass the int64 range, and is answered as its maximum.
TEST_F(ErrorsTest, RepeatsPastTheInt64RangeAreTheInt64Maximum) {
  struct Case {
    std::string fp;
    std::vector<std::string> counts;
    std::int64_t want;
  };
  // "fits" reaches the maximum exactly; "two_max" would overflow even an unsigned 64-bit sum.
  const Case cases[] = {
      {"fits", {"9223372036854775806", "1"}, 9223372036854775807},
      {"one_past", {"9223372036854775807", "1"}, 9223372036854775807},
      {"two_max", {"18446744073709551615", "18446744073709551615"}, 9223372036854775807},
      {"many", {"9223372036854775807", "9223372036854775807", "9223372036854775807"}, 9223372036854775807},
      {"negative", {"-5", "3"}, 9223372036854775807},  // -5 as UNSIGNED is near 2^64
      {"small", {"2", "3"}, 5},
  };
  std::vector<EventRow> rows;
  for (const Case& c : cases) {
    // Without a `client_error` of its own the fingerprint would not be listed at all.
    rows.push_back(ClientError("d", R"({"fp":")" + c.fp + R"("})", DayStart(0)));
    for (const std::string& n : c.counts) rows.push_back(Repeats(R"({"fp":")" + c.fp + R"(","count":)" + n + "}", DayStart(0)));
  }
  S().PlantEvents(rows);
  const Answer a = Errors();
  ASSERT_EQ(a.status, 200u) << a.body;
  std::map<std::string, std::int64_t> got;
  // All rows tie at one session, so they are looked up by fingerprint, not by position.
  for (const auto& row : a.data->as_array()) got[Str(row.at("fp"))] = Int(row.at("repeats"));
  for (const Case& c : cases) EXPECT_EQ(got[c.fp], c.want) << c.fp << " " << a.body;
}

TEST_F(ErrorsTest, NoErrorsIsAnEmptyList) {
  EXPECT_EQ(Errors().body, R"({"code":0,"message":"success","data":[]})");
}

TEST_F(ErrorsTest, AFailedQueryIs500) {
  S().Exec("RENAME TABLE events TO moved_away");
  const Answer a = Errors();
  // Restored before any check, since the next test's reset truncates `events` and throws if it is
  // missing.
  S().Exec("RENAME TABLE moved_away TO events");
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, R"({"code":500001,"message":"get errors failed"})");
}

}  // namespace
}  // namespace vardelle::dashboard::testing
