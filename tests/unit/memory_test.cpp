// When the service hands freed memory back, and the resident size it decides by.
#include "common/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace vardelle::common {
namespace {

using namespace std::chrono_literals;
constexpr std::size_t kMiB = 1024 * 1024;

struct Sample {
  std::chrono::milliseconds at;
  std::optional<std::size_t> resident_mib;  // nullopt: unreadable
  bool due;
};

struct Case {
  std::string name;
  std::vector<Sample> samples;
};

// Growth 4 MiB, at the latest every 30 s, 1 s to settle after a hand-back; the clock starts at 0.
TEST(TrimPolicy, HandsBackOnGrowthOverTheLevelOrAfterTheInterval) {
  const std::vector<Case> cases = {
      {"flat: only the interval",
       {{500ms, 30, false}, {1000ms, 31, false}, {29500ms, 33, false}, {30000ms, 33, true}, {30500ms, 33, false}}},
      {"a burst of 4 MiB over the level",
       {{500ms, 30, false}, {1000ms, 28, false}, {1500ms, 31, false}, {2000ms, 32, true}}},
      {"the level follows the size down",
       {{500ms, 30, false}, {1000ms, 26, false}, {1500ms, 29, false}, {2000ms, 30, true}}},
      {"just under the growth",
       {{1500ms, 30, false}, {2000ms, 33, false}, {2500ms, 33, false}}},
      {"the size settling after a hand-back sets no level",
       {{1500ms, 20, false}, {2000ms, 25, true}, {2500ms, 21, false}, {2900ms, 23, false},
        {3000ms, 24, false}, {3500ms, 25, false}, {4000ms, 28, true}}},
      {"the interval counts from the last hand-back",
       {{1500ms, 20, false}, {2000ms, 24, true}, {31500ms, 21, false}, {32000ms, 21, true}}},
      {"an unreadable size: the interval alone",
       {{500ms, std::nullopt, false}, {1500ms, 20, false}, {2000ms, std::nullopt, false},
        {30000ms, std::nullopt, true}}},
  };
  for (const Case& c : cases) {
    TrimPolicy policy(4 * kMiB, 30s, 1s, TrimPolicy::Clock::time_point{});
    for (const Sample& s : c.samples) {
      const std::optional<std::size_t> resident =
          s.resident_mib ? std::optional<std::size_t>(*s.resident_mib * kMiB) : std::nullopt;
      EXPECT_EQ(policy.Due(resident, TrimPolicy::Clock::time_point{} + s.at), s.due)
          << c.name << ", at " << s.at.count() << " ms";
    }
  }
}

TEST(Memory, ResidentBytesFollowsTouchedPages) {
  const std::optional<std::size_t> before = ResidentBytes();
  ASSERT_TRUE(before.has_value());
  EXPECT_GT(*before, 0U);
  // 64 MiB touched page by page is resident until freed.
  std::vector<char> block(64 * kMiB);
  for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
  const std::optional<std::size_t> after = ResidentBytes();
  ASSERT_TRUE(after.has_value());
  EXPECT_GE(*after, *before + 48 * kMiB);
}

}  // namespace
}  // namespace vardelle::common
