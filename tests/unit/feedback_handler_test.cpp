// The desk's request reading, its rules that need no storage and its record's JSON form.
#include "feedback/handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include <boost/json/serialize.hpp>

#include "absl/time/civil_time.h"
#include "feedback/service.h"
#include "timex/timex.h"

namespace vardelle::feedback {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

TEST(FeedbackPagingTest, PageReadsSignedIntegersAndFallsBackToOne) {
  struct Case {
    // nullopt stands for a parameter missing from the request, as against one that is present but
    // empty.
    std::optional<std::string> param;
    std::int64_t want;
  };
  // A sign is allowed once, leading zeros are harmless, and a space or trailing letter makes the
  // whole text invalid. Zero and negative numbers also lead to page 1.
  const Case cases[] = {
      {std::nullopt, 1},
      {"", 1},
      {"3", 3},
      {"+3", 3},
      {"003", 3},
      {"0", 1},
      {"-3", 1},
      {"abc", 1},
      {"3abc", 1},
      {" 3", 1},
      {"+", 1},
      {"+-3", 1},
      {"9223372036854775807", kMax},
      // Beyond 64 bits it is still a (very large) page, not text.
      {"99999999999999999999", kMax},
      {"-99999999999999999999", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pageOf(c.param), c.want) << (c.param ? *c.param : "(absent)");
  }
}

// Sizes out of range are replaced, not clamped: 101 gives 20 rather than 100, and 0 gives 20
// rather than 1.
TEST(FeedbackPagingTest, PageSizeOutsideOneToHundredIsTwenty) {
  struct Case {
    std::optional<std::string> param;
    std::int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 20}, {"", 20},    {"1", 1},   {"100", 100}, {"+50", 50},
      {"0", 20},          {"101", 20}, {"-5", 20}, {"text", 20}, {"99999999999999999999", 20},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pageSizeOf(c.param), c.want) << (c.param ? *c.param : "(absent)");
  }
}

TEST(FeedbackIDTest, OnlyUnsignedDecimalDigitsWithin64Bits) {
  EXPECT_EQ(parseID("42"), 42u);
  EXPECT_EQ(parseID("0042"), 42u);
  // The largest unsigned 64-bit number still parses; one more, the last of the bad cases, is
  // refused and not wrapped to 0.
  EXPECT_EQ(parseID("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  for (const char* bad : {"", "+1", "-1", "1.0", "1a", " 1", "0x10", "18446744073709551616"}) {
    EXPECT_FALSE(parseID(bad).has_value()) << bad;
  }
}

TEST(FeedbackBodyTest, ReplyNeedsTwoNonEmptyStrings) {
  // Content of blanks counts as non-empty and is returned untrimmed, and an unknown key is
  // ignored.
  std::optional<ReplyRequest> ok = decodeReply(R"({"admin_name":"客服","content":"   ","extra":1})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->admin_name, "客服");
  EXPECT_EQ(ok->content, "   ");
  // In turn: bodies that are not an object, a missing key, an empty string, a value of another
  // type, and text after the closing brace.
  for (const char* bad : {
           "",
           "not json",
           "[]",
           "null",
           R"({"admin_name":"a"})",
           R"({"content":"b"})",
           R"({"admin_name":"","content":"b"})",
           R"({"admin_name":"a","content":""})",
           R"({"admin_name":1,"content":"b"})",
           R"({"admin_name":"a","content":null})",
           R"({"admin_name":"a","content":["b"]})",
           R"({"admin_name":"a","content":"b"} trailing)",
       }) {
    EXPECT_FALSE(decodeReply(bad).has_value()) << bad;
  }
}

TEST(FeedbackBodyTest, StatusIsANonEmptyString) {
  // Decoding checks the form alone: "closed" and " open" pass here, though IsStatus refuses both.
  for (const char* status : {"open", "in_progress", "closed", " open"}) {
    EXPECT_EQ(decodeStatus(std::string(R"({"status":")") + status + "\"}"), status);
  }
  for (const char* bad : {R"({"status":""})", R"({"status":1})", R"({"status":null})", R"({})", "open", "{"}) {
    EXPECT_FALSE(decodeStatus(bad).has_value()) << bad;
  }
}

TEST(FeedbackStatusTest, MustBeOneOfTheSetExactly) {
  for (const char* status : {"open", "in_progress", "resolved", "ignored"}) {
    EXPECT_TRUE(IsStatus(status)) << status;
  }
  // No folding of case, trimming or swapping of hyphen and underscore takes place.
  for (const char* bad : {"Open", "closed", "", " open", "open ", "in-progress"}) {
    EXPECT_FALSE(IsStatus(bad)) << bad;
  }
}

TEST(FeedbackReplyLineTest, TimeIsWrittenInTheBusinessZone) {
  // replyLine writes the time in the zone set here, so this has to come before the call.
  ASSERT_TRUE(timex::Init("Asia/Shanghai").ok());
  // 16:30:05 UTC is 00:30:05 of the next day in Shanghai.
  const absl::Time t = absl::FromCivil(absl::CivilSecond(2024, 5, 1, 16, 30, 5), absl::UTCTimeZone());
  EXPECT_EQ(replyLine(t, "客服小王", "已修复: 1.0.10"), "[2024-05-02 00:30:05] 客服小王: 已修复: 1.0.10");
}

TEST(FeedbackJSONTest, EveryColumnUnderItsNameWithLocalRFC3339Times) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  Feedback fb;
  fb.id = 7;
  fb.device_id = "dev";
  fb.status = "open";
  fb.admin_note = "a\nb";
  // The 120 milliseconds show up as ".12", without the trailing zero; the whole second in
  // updated_at gets no fraction.
  fb.created_at =
      absl::FromCivil(absl::CivilSecond(2024, 5, 1, 10, 0, 0), absl::UTCTimeZone()) + absl::Milliseconds(120);
  fb.updated_at = absl::FromCivil(absl::CivilSecond(2024, 5, 1, 10, 0, 1), absl::UTCTimeZone());
  // Comparing the serialized text fixes the order of the keys too. Fields left unset appear as
  // empty strings instead of being dropped, and the line break in the note is escaped.
  EXPECT_EQ(boost::json::serialize(ToJSON(fb)),
            R"({"id":7,"device_id":"dev","app_version":"","platform":"","category":"","content":"",)"
            R"("contact":"","save_summary":"","log_tail":"","screenshot_path":"","status":"open",)"
            R"("admin_note":"a\nb","created_at":"2024-05-01T18:00:00.12+08:00",)"
            R"("updated_at":"2024-05-01T18:00:01+08:00"})");

  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // Changing TZ alone changes the result, so the JSON times follow the process's local zone. 18:00
  // at +08:00 becomes 10:00, and UTC is written as Z rather than +00:00.
  EXPECT_EQ(ToJSON(fb).as_object().at("created_at").as_string(), "2024-05-01T10:00:00.12Z");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace vardelle::feedback
