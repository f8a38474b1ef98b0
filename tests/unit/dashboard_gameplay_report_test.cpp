// The gameplay report's per-device classes: the counts kept per class and per value give the
// live rules' answers, also after devices were moved from one value to another.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "dashboard/buckets.h"
#include "dashboard/gameplay_report.h"

namespace vardelle::dashboard {
namespace {

std::vector<std::string> labels(const std::vector<BucketStat>& stats) {
  std::vector<std::string> out;
  for (const BucketStat& s : stats) out.push_back(s.bucket + "=" + std::to_string(s.devices));
  return out;
}

// Uses upperMedian over the full list as the reference for the answer LevelPace derives from its
// counts. Repeated days matter: {4, 4, 9, 1} sorts to 1, 4, 4, 9, and index 2 gives 4.
TEST(LevelPace, IsTheUpperMedianOfTheDaysOfEachLevel) {
  struct Case {
    std::vector<std::int64_t> days;
  };
  const std::vector<Case> cases = {
      {{7}}, {{7, 3}}, {{1, 2, 3}}, {{4, 4, 9, 1}}, {{5, 5, 5, 5, 6}}, {{10, 1, 10, 1, 10, 1}},
      {{100, 3, 50, 7, 7, 7, 2, 90}},
  };
  for (const Case& c : cases) {
    LevelPace pace;
    for (const std::int64_t d : c.days) pace.Add(3, d);
    EXPECT_EQ(labels(pace.Stats()), (std::vector<std::string>{"升到3级=" + std::to_string(upperMedian(c.days))}))
        << ::testing::PrintToString(c.days);
  }
}

TEST(LevelPace, KeepsOnlyShownLevelsAndPositiveDays) {
  LevelPace pace;
  // Had days 0 and -4 been counted, the upper median for level 2 would be 0 instead of 6. Level 10
  // is added before level 2, yet the rows come out by level.
  for (const auto& [level, day] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {1, 5}, {11, 5}, {-2, 5}, {2, 0}, {2, -4}, {10, 8}, {2, 6}}) {
    pace.Add(level, day);
  }
  EXPECT_EQ(labels(pace.Stats()), (std::vector<std::string>{"升到2级=6", "升到10级=8"}));
}

// Devices added, some taken back and added with another value: the same answer as counting
// only the final values.
TEST(PerDeviceClasses, TakingValuesBackEqualsCountingTheFinalOnes) {
  // A fixed seed repeats the same values on each run with a given standard library.
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::int64_t> value(-5, 4000);
  std::vector<std::int64_t> final_values(300);
  ProgressYears years;
  StudentClasses students;
  SchoolLevels levels;
  LevelPace pace;
  for (std::int64_t& v : final_values) {
    v = value(rng);
    years.Add(v);
    // The remainder keeps the sign of v, so negative values also feed the classes with input they
    // must ignore.
    students.Add(v % 70);
    levels.Add(v % 13);
    pace.Add(2 + v % 9, v % 40);
  }
  for (std::size_t i = 0; i < final_values.size(); i += 3) {
    const std::int64_t old = final_values[i];
    const std::int64_t now = value(rng);
    // A weight of -1 takes a device back. It must be given exactly the value that was added, so
    // each argument is derived from old by the same formula as in the first loop.
    years.Add(old, -1);
    students.Add(old % 70, -1);
    levels.Add(old % 13, -1);
    pace.Add(2 + old % 9, old % 40, -1);
    years.Add(now);
    students.Add(now % 70);
    levels.Add(now % 13);
    pace.Add(2 + now % 9, now % 40);
    final_values[i] = now;
  }
  ProgressYears want_years;
  StudentClasses want_students;
  SchoolLevels want_levels;
  LevelPace want_pace;
  for (const std::int64_t v : final_values) {
    want_years.Add(v);
    want_students.Add(v % 70);
    want_levels.Add(v % 13);
    want_pace.Add(2 + v % 9, v % 40);
  }
  EXPECT_EQ(labels(years.Stats()), labels(want_years.Stats()));
  EXPECT_EQ(labels(students.Stats()), labels(want_students.Stats()));
  EXPECT_EQ(labels(levels.Stats()), labels(want_levels.Stats()));
  EXPECT_EQ(labels(pace.Stats()), labels(want_pace.Stats()));
  // Two empty reports would also compare equal, so this makes sure the pace comparison had rows to
  // check.
  EXPECT_FALSE(pace.Stats().empty());
}

// A count that returns to zero must vanish from the rows rather than show as "3级=0", and a level
// left without days has no median to report.
TEST(PerDeviceClasses, AClassEmptiedAgainIsNotShown) {
  SchoolLevels levels;
  levels.Add(3);
  levels.Add(4);
  levels.Add(3, -1);
  EXPECT_EQ(labels(levels.Stats()), (std::vector<std::string>{"4级=1"}));
  LevelPace pace;
  pace.Add(5, 9);
  pace.Add(5, 9, -1);
  EXPECT_TRUE(pace.Stats().empty());
}

}  // namespace
}  // namespace vardelle::dashboard
