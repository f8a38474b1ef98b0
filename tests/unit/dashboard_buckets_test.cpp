// The in-memory rules of the dashboard reports: classes, medians, percentiles, top lists, the
// decoding of session snapshots, the `days` window and the scope parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "dashboard/buckets.h"
#include "dashboard/service.h"
#include "dashboard/window.h"
#include "timex/timex.h"

namespace vardelle::dashboard {
namespace {

// Flattens each row to "label=count", so a single vector comparison checks labels, counts and
// order together.
std::vector<std::string> labels(const std::vector<BucketStat>& stats) {
  std::vector<std::string> out;
  for (const BucketStat& s : stats) out.push_back(s.bucket + "=" + std::to_string(s.devices));
  return out;
}

// Equal counts are ordered by the bytes of the label, so "Z" (0x5A) comes before "a" (0x61). A
// limit of 0 means no cut, and a limit of 3 may split a tie: "Z" and "a" stay while "b", also with
// 2, drops out.
TEST(TopBuckets, SortsByCountThenLabelAndCutsAtN) {
  const LabelCounts counts = {{"b", 2}, {"a", 2}, {"c", 5}, {"d", 1}, {"Z", 2}};
  EXPECT_EQ(labels(topBuckets(counts, 0)),
            (std::vector<std::string>{"c=5", "Z=2", "a=2", "b=2", "d=1"}));
  EXPECT_EQ(labels(topBuckets(counts, 3)), (std::vector<std::string>{"c=5", "Z=2", "a=2"}));
  EXPECT_TRUE(topBuckets({}, 10).empty());
}

TEST(TopBuckets, ElevenAdaptersWithOneDeviceEachKeepTheTenFirstInByteOrder) {
  LabelCounts counts;
  // Fills the map from k down to a, eleven labels with equal counts, so only the label order can
  // decide that "GPU k" is the one left out.
  for (char c = 'k'; c >= 'a'; --c) counts[std::string("GPU ") + c] = 1;
  const std::vector<BucketStat> top = topBuckets(counts, 10);
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(top.front().bucket, "GPU a");
  EXPECT_EQ(top.back().bucket, "GPU j");
}

// Add takes a class index, not a label or a raw value: 4 is "64GB+" and 0 is "≤4GB". The rows
// follow the label table even though "64GB+" has the larger count, and classes without a count are
// left out.
TEST(FixedBuckets, EmitsCountedLabelsInTheirFixedOrder) {
  FixedBuckets b(kMemoryLabels);
  b.Add(4);
  b.Add(0);
  b.Add(4);
  EXPECT_EQ(labels(b.Stats()), (std::vector<std::string>{"≤4GB=1", "64GB+=2"}));
  EXPECT_TRUE(FixedBuckets(kModLabels).Stats().empty());
}

TEST(PerfRow, CountMeanAndPercentiles) {
  struct Case {
    std::vector<std::int64_t> values;
    std::int64_t avg, p50, p95;
  };
  std::vector<std::int64_t> twenty, hundred;
  for (int i = 0; i < 20; ++i) twenty.push_back(i);
  for (int i = 99; i >= 0; --i) hundred.push_back(i);  // unsorted input
  const Case cases[] = {
      {{40, 10, 30, 20}, 25, 30, 40},
      {{7}, 7, 7, 7},
      {{1, 2}, 1, 2, 2},          // n = 2: the larger value for both
      {twenty, 9, 10, 18},        // indexes 10 and 18
      {hundred, 49, 50, 94},      // indexes 50 and 94
      {{-7, 0}, -3, 0, 0},        // the mean truncates toward zero
  };
  for (const Case& c : cases) {
    const LoadPerfRow row = perfRow("t", c.values);
    EXPECT_EQ(row.tag, "t");
    EXPECT_EQ(row.count, static_cast<std::int64_t>(c.values.size()));
    EXPECT_EQ(row.avg_ms, c.avg) << c.values.size();
    EXPECT_EQ(row.p50_ms, c.p50) << c.values.size();
    EXPECT_EQ(row.p95_ms, c.p95) << c.values.size();
  }
}

// The sum is 3 * kMax - 2, which a 64-bit total could not hold from the second addition on. The
// exact mean is kMax - 2/3, and truncation makes it kMax - 1.
TEST(PerfRow, HugeTimingsDoNotOverflowTheMean) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const LoadPerfRow row = perfRow("t", {kMax, kMax, kMax - 2});
  EXPECT_EQ(row.avg_ms, kMax - 1);
}

// The result is the element at index n / 2 of the sorted values, so with two values the larger
// wins and no average is taken.
TEST(UpperMedian, MiddleOrUpperMiddle) {
  EXPECT_EQ(upperMedian({200, 100}), 200);
  EXPECT_EQ(upperMedian({400, 100, 150}), 150);
  EXPECT_EQ(upperMedian({5}), 5);
}

// A game year has 360 days and counting starts at day 1, so the index fits (day - 1) / 360: day
// 360 gives 0, day 361 gives 1 and day 3600 gives 9. From day 3601 on everything shares the last
// class, and days below 1 belong to no class.
TEST(ProgressYears, BoundariesOfTheGameYear) {
  struct Case {
    std::int64_t day;
    std::optional<std::string> label;
  };
  const Case cases[] = {
      {0, std::nullopt}, {-1, std::nullopt}, {1, "第1年"},    {360, "第1年"},
      {361, "第2年"},    {3600, "第10年"},   {3601, "10年+"}, {std::numeric_limits<std::int64_t>::max(), "10年+"},
  };
  for (const Case& c : cases) {
    const std::optional<std::size_t> index = progressYearIndex(c.day);
    // Stops the test on a mismatch, so the label below is dereferenced only when both the index
    // and the expected label exist.
    ASSERT_EQ(index.has_value(), c.label.has_value()) << c.day;
    if (index) {
      EXPECT_EQ(progressYearLabel(*index), *c.label) << c.day;
    }
  }
}

// The upper end of each class is inclusive: 5 is still in the first class and 6 opens the second.
// Zero and negative counts get no index at all, so callers must check the optional before using it
// on kStudentLabels.
TEST(StudentBuckets, Boundaries) {
  struct Case {
    std::int64_t students;
    std::optional<std::string_view> label;
  };
  const Case cases[] = {{0, std::nullopt}, {-3, std::nullopt}, {1, "1~5人"},    {5, "1~5人"},
                        {6, "6~10人"},     {10, "6~10人"},     {11, "11~20人"}, {20, "11~20人"},
                        {21, "21~50人"},   {50, "21~50人"},    {51, "50人+"}};
  for (const Case& c : cases) {
    const std::optional<std::size_t> index = studentIndex(c.students);
    ASSERT_EQ(index.has_value(), c.label.has_value()) << c.students;
    if (index) {
      EXPECT_EQ(kStudentLabels[*index], *c.label) << c.students;
    }
  }
}

// The limits fit whole units of 1024 MB, rounded down before comparing: 5119 / 1024 = 4 stays in
// "≤4GB", while 5120 / 1024 = 5 moves to "8GB". In the same way 33791 gives 32 and 33792 gives 33,
// the first value of "64GB+".
TEST(QualityClasses, MemoryBoundaries) {
  struct Case {
    std::int64_t mem_mb;
    std::string_view label;
  };
  const Case cases[] = {{1, "≤4GB"},     {4096, "≤4GB"},  {5119, "≤4GB"},  {5120, "8GB"},
                        {8192, "8GB"},   {9215, "8GB"},   {9216, "16GB"},  {16384, "16GB"},
                        {17408, "32GB"}, {32768, "32GB"}, {33791, "32GB"}, {33792, "64GB+"}};
  for (const Case& c : cases) EXPECT_EQ(kMemoryLabels[memoryIndex(c.mem_mb)], c.label) << c.mem_mb;
}

// Zero mods is a class of its own here, unlike zero students. Language codes outside the known
// ones, negative ones included, share the fallback label instead of failing.
TEST(QualityClasses, ModsLanguagesAndSessionLengths) {
  EXPECT_EQ(kModLabels[modIndex(0)], "未订阅");
  EXPECT_EQ(kModLabels[modIndex(1)], "1~5个");
  EXPECT_EQ(kModLabels[modIndex(5)], "1~5个");
  EXPECT_EQ(kModLabels[modIndex(6)], "6~20个");
  EXPECT_EQ(kModLabels[modIndex(20)], "6~20个");
  EXPECT_EQ(kModLabels[modIndex(21)], "20个+");

  EXPECT_EQ(languageLabel(0), "简体中文");
  EXPECT_EQ(languageLabel(1), "繁体中文");
  EXPECT_EQ(languageLabel(2), "韩语");
  EXPECT_EQ(languageLabel(7), "其他");
  EXPECT_EQ(languageLabel(-1), "其他");

  struct Case {
    std::int64_t seconds;
    std::string_view label;
  };
  // Session classes include their lower bound and exclude the upper one: 299 seconds is below 5
  // minutes, 300 already starts the next class. A negative length falls into the shortest class.
  const Case cases[] = {{-5, "<5分钟"},      {0, "<5分钟"},      {299, "<5分钟"},
                        {300, "5~15分钟"},   {899, "5~15分钟"},  {900, "15~30分钟"},
                        {1799, "15~30分钟"}, {1800, "30~60分钟"}, {3599, "30~60分钟"},
                        {3600, "1~2小时"},   {7199, "1~2小时"},  {7200, "2小时+"}};
  for (const Case& c : cases) EXPECT_EQ(kSessionLabels[sessionIndex(c.seconds)], c.label) << c.seconds;
}

// Absent and null give the same result, but it depends on the field: gpu falls back to empty text
// and mem_mb to 0, while lang and mod_subscribed stay unset. They need that difference because 0
// is a real language code and a real mod count. An unknown key is ignored whatever its value is.
TEST(DecodeEnvProps, ReadsTheSixKeysAndTreatsNullAsAbsent) {
  const std::optional<EnvProps> env = decodeEnvProps(
      R"({"gpu":"RTX 4090","mem_mb":16384,"res":"2560x1440","quality":3,"lang":null,"other":[1]})");
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->gpu, "RTX 4090");
  EXPECT_EQ(env->mem_mb, 16384);
  EXPECT_EQ(env->res, "2560x1440");
  EXPECT_EQ(env->quality, 3);
  EXPECT_FALSE(env->lang.has_value());
  EXPECT_FALSE(env->mod_subscribed.has_value());

  const std::optional<EnvProps> empty = decodeEnvProps(R"({"gpu":null,"mem_mb":null})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->gpu, "");
  EXPECT_EQ(empty->mem_mb, 0);
}

// One bad value discards the whole snapshot, so the valid gpu in the first case is lost too.
// Numbers are judged by how they are written: 8192.0 and 8e3 are whole in value but still
// rejected.
TEST(DecodeEnvProps, SkipsSnapshotsWithAValueOfTheWrongKind) {
  const char* rejected[] = {
      R"({"mem_mb":"8GB","gpu":"x"})",  // text for a number
      R"({"mem_mb":8192.0})",           // a fraction
      R"({"mem_mb":8e3})",              // an exponent
      R"({"quality":18446744073709551615})",  // beyond int64
      R"({"gpu":5})",                   // a number for text
      R"({"res":true})",
      R"({"lang":[0]})",
      R"({"mod_subscribed":{}})",
      R"([1,2])",
      R"("text")",
      R"(not json)",
      "",
  };
  for (const char* text : rejected) EXPECT_FALSE(decodeEnvProps(text).has_value()) << text;
}

// A number outside 1 to 90 yields the default and is not clamped, so "91" gives 30 rather than 90.
// One leading plus sign and leading zeros are accepted, but spaces, fractions and exponents are
// not, and a number too large for 64 bits also falls back.
TEST(WindowDays, IntegersFromOneToNinetyElseTheDefault) {
  struct Case {
    std::optional<std::string> param;
    std::int64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 30}, {"", 30},    {"0", 30},   {"-3", 30}, {"91", 30},  {"abc", 30},
      {"5.0", 30},        {" 5", 30},  {"5 ", 30},  {"1e1", 30}, {"99999999999999999999", 30},
      {"+", 30},          {"+-5", 30}, {"1", 1},    {"90", 90}, {"+5", 5},   {"007", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowDays(c.param, 30), c.want) << c.param.value_or("<absent>");
}

// The match is case-sensitive, and any other text quietly narrows the report to players instead of
// raising an error.
TEST(Scope, OnlyExactlyAllSelectsEveryClient) {
  struct Case {
    std::optional<std::string> source;
    Source want;
  };
  const Case cases[] = {{std::nullopt, Source::kPlayer}, {"", Source::kPlayer},
                        {"player", Source::kPlayer},     {"ALL", Source::kPlayer},
                        {"xyz", Source::kPlayer},        {"all", Source::kAll}};
  for (const Case& c : cases) EXPECT_EQ(ScopeOf(c.source, std::nullopt).source, c.want);
}

// The key is built from the parsed scope, not from the raw parameters, so "ALL" ends up under
// "player" just as a missing source does. Requests that mean the same scope therefore share one
// entry.
TEST(OverviewCacheKey, DayScopeAndVersionWithAllForNoVersion) {
  struct Case {
    std::optional<std::string> source, version;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "admin:stats:daily:v4:2024-03-02:player:all"},
      {"all", "", "admin:stats:daily:v4:2024-03-02:all:all"},
      {"ALL", "1.2.0", "admin:stats:daily:v4:2024-03-02:player:1.2.0"},
      // A version named "all" shares the unfiltered entry.
      {"all", "all", "admin:stats:daily:v4:2024-03-02:all:all"},
  };
  for (const Case& c : cases) EXPECT_EQ(OverviewCacheKey("2024-03-02", ScopeOf(c.source, c.version)), c.want);
}

TEST(ChartType, ExactNamesOnly) {
  EXPECT_EQ(ChartTypeOf("new_devices"), ChartType::kNewDevices);
  EXPECT_EQ(ChartTypeOf("events"), ChartType::kEvents);
  EXPECT_EQ(ChartTypeOf("active_devices"), ChartType::kActiveDevices);
  EXPECT_FALSE(ChartTypeOf("Events").has_value());
  EXPECT_FALSE(ChartTypeOf("").has_value());
}

// timex::Init sets the zone that timex::Loc returns, state that outlives a single test. Running it
// before each test undoes the switch to Berlin made below, whatever the test order.
class BusinessDays : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(timex::Init("Asia/Shanghai").ok()); }
};

TEST_F(BusinessDays, WindowStartCountsTodayAsTheFirstDay) {
  // 2024-03-01 17:30 UTC is 2024-03-02 01:30 in Shanghai.
  const absl::Time now = absl::FromCivil(absl::CivilSecond(2024, 3, 1, 17, 30, 0), absl::UTCTimeZone());
  const absl::TimeZone sh = timex::Loc();
  // A window of n days starts n - 1 days before the local date of now. With n = 7 it runs from 25
  // February to 2 March and includes 29 February; taking the date in UTC would start every window
  // a day early.
  EXPECT_EQ(WindowStart(now, 1), absl::FromCivil(absl::CivilDay(2024, 3, 2), sh));
  EXPECT_EQ(WindowStart(now, 7), absl::FromCivil(absl::CivilDay(2024, 2, 25), sh));
  EXPECT_EQ(WindowStart(now, 90), absl::FromCivil(absl::CivilDay(2023, 12, 4), sh));
}

// Berlin moves its clocks forward on this day, so it lasts 23 hours: midnight is 23:00 UTC at
// first and 22:00 UTC by the next night. Adding 24 hours to the start would reach an hour into 1
// April. The end is inclusive, one nanosecond before the next midnight.
TEST_F(BusinessDays, BoundsOfADayWithAMissingHour) {
  ASSERT_TRUE(timex::Init("Europe/Berlin").ok());
  const DayBounds b = BoundsOf(absl::CivilDay(2024, 3, 31));
  EXPECT_EQ(b.text, "2024-03-31");
  EXPECT_EQ(b.start, absl::FromCivil(absl::CivilSecond(2024, 3, 30, 23, 0, 0), absl::UTCTimeZone()));
  EXPECT_EQ(b.end, absl::FromCivil(absl::CivilSecond(2024, 3, 31, 22, 0, 0), absl::UTCTimeZone()) -
                       absl::Nanoseconds(1));
}

}  // namespace
}  // namespace vardelle::dashboard
