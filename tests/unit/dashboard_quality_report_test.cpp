// The quality report's tallies that both the live statements and the rollups fill: timings
// from value counts as from lists, snapshots counted and taken back out.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "dashboard/quality_report.h"

namespace vardelle::dashboard {
namespace {

// The extremes of the range: adding two of them in 64 bits would overflow, so they test how the
// average is formed.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Puts the row's fields into one string, so a single comparison covers the tag, count, average and
// both percentiles, and a failure prints them together.
std::string text(const LoadPerfRow& r) {
  return r.tag + "|" + std::to_string(r.count) + "|" + std::to_string(r.avg_ms) + "|" + std::to_string(r.p50_ms) +
         "|" + std::to_string(r.p95_ms);
}

// Keeps the order of the stats, so a comparison checks the order as well as the labels and counts.
std::vector<std::string> labels(const std::vector<BucketStat>& stats) {
  std::vector<std::string> out;
  for (const BucketStat& s : stats) out.push_back(s.bucket + "=" + std::to_string(s.devices));
  return out;
}

TEST(PerfRowOfCounts, AgreesWithPerfRowOnTheListItStandsFor) {
  std::vector<std::int64_t> hundred;
  // Counting down gives an unsorted list of 100 values with just seven distinct ones: it begins 2,
  // 1, 0, 6.
  for (std::int64_t i = 100; i >= 1; --i) hundred.push_back(i % 7);
  std::vector<std::int64_t> twenty;
  for (std::int64_t i = 0; i < 20; ++i) twenty.push_back(i / 3);
  const std::vector<std::vector<std::int64_t>> lists = {
      {5},
      {10, 40, 30, 20},
      {3, 3},
      {-7, 0, -7, 2},
      {kMax, kMax, kMax - 2},
      {kMin, kMin, 1},
      {kMin, kMax},
      twenty,
      hundred,
  };
  for (const std::vector<std::int64_t>& values : lists) {
    ValueCounts counts;
    for (std::int64_t v : values) ++counts[v];
    EXPECT_EQ(text(perfRowOfCounts("t", counts)), text(perfRow("t", values))) << values.size();
    // Split in two parts (and an absent one) that overlap in their values.
    ValueCounts odd;
    ValueCounts even;
    // Even positions go to one part, odd ones to the other: {3, 3} leaves a 3 in both, whose
    // counts must be added, and {5} leaves `odd` empty.
    for (std::size_t i = 0; i < values.size(); ++i) ++(i % 2 == 0 ? even : odd)[values[i]];
    const ValueCounts* parts[] = {&odd, nullptr, &even};
    EXPECT_EQ(text(perfRowOfCounts("t", parts)), text(perfRow("t", values))) << values.size();
  }
}

TEST(PerfRowOfCounts, AHugeValueCountedOftenDoesNotOverflow) {
  constexpr std::int64_t kOften = 1'000'000'000'000;
  const ValueCounts counts = {{kMin, 1}, {kMax, kOften}};
  // The one kMin pulls the average about 18446744.07 below kMax; dropping the fraction leaves
  // 9223372036836329062.
  EXPECT_EQ(text(perfRowOfCounts("t", counts)), "t|" + std::to_string(kOften + 1) + "|9223372036836329062" +
                                                   "|" + std::to_string(kMax) + "|" + std::to_string(kMax));
}

TEST(EnvTally, ASnapshotTakenBackOutLeavesNoLabel) {
  const EnvProps old{.gpu = "Old", .mem_mb = 4096, .res = "800x600", .quality = 1, .lang = 7, .mod_subscribed = 0};
  const EnvProps now{.gpu = "New", .mem_mb = 16384, .res = "", .quality = 1, .lang = 0, .mod_subscribed = std::nullopt};
  EnvTally tally;
  tally.Add(old);
  tally.Add(now);
  // A weight of -1 undoes the earlier Add. Quality 1 occurs in both snapshots, so its count goes
  // 1, 2, 1 and the label stays.
  tally.Add(old, -1);
  QualityData data;
  tally.Fill(data);
  EXPECT_EQ(labels(data.gpus), (std::vector<std::string>{"New=1"}));
  EXPECT_EQ(labels(data.mem_buckets), (std::vector<std::string>{"16GB=1"}));
  // The count of 800x600 is back at zero and must not be listed as such, and the empty resolution
  // of `now` adds no label.
  EXPECT_TRUE(data.resolutions.empty());
  EXPECT_EQ(labels(data.quality), (std::vector<std::string>{"档位1=1"}));
  EXPECT_EQ(labels(data.langs), (std::vector<std::string>{"简体中文=1"}));
  EXPECT_TRUE(data.mod_buckets.empty());
}

// Timings split over the report's own counts and kept ones: one row per tag of any part, in
// byte order, as if every value were in one list; a part left empty or absent adds nothing.
TEST(Finish, TimingsOfSeveralPartsCountAsOneList) {
  const std::map<std::string, ValueCounts> closed = {{"b", {{10, 1}, {30, 1}}}, {"a", {}}, {"c", {{5, 2}}}};
  const std::map<std::string, ValueCounts> today = {{"b", {{20, 1}, {40, 1}}}, {"A", {{7, 1}}}};
  const ValueCounts new_game_closed = {{100, 1}};
  const ValueCounts load_save_today = {{50, 3}};
  const ValueCounts none;
  QualityParts parts;
  parts.load_perf = {{"c", {{1, 1}}}, {"d", {}}};
  parts.more_load_perf = {&closed, nullptr, &today};
  parts.more_new_game = {&new_game_closed, &none};
  parts.more_load_save = {nullptr, &load_save_today};
  parts.load_save = {{10, 1}};
  const QualityData data = Finish(parts);
  std::vector<std::string> got;
  for (const LoadPerfRow& r : data.load_perf) got.push_back(text(r));
  EXPECT_EQ(got, (std::vector<std::string>{"A|1|7|7|7", "b|4|25|30|40", "c|3|3|5|5"}));
  got.clear();
  for (const LoadPerfRow& r : data.save_load) got.push_back(text(r));
  EXPECT_EQ(got, (std::vector<std::string>{"新开档|1|100|100|100", "读档|4|40|50|50"}));

  // Nothing anywhere: no rows.
  const std::map<std::string, ValueCounts> blank = {{"x", {}}};
  QualityParts empty;
  empty.more_load_perf = {&blank, nullptr};
  empty.more_new_game = {&none};
  EXPECT_TRUE(Finish(empty).load_perf.empty());
  EXPECT_TRUE(Finish(empty).save_load.empty());
}

}  // namespace
}  // namespace vardelle::dashboard
