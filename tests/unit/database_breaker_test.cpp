// The breaker's states, driven by hand.
#include "database/breaker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vardelle::database {
namespace {

using namespace std::chrono_literals;
using State = Breaker::State;

constexpr BreakerOptions kOptions{.failures_to_open = 3, .open_for = 50ms};
// For callers racing each other: a probe is replaced after one period, so the period must be
// far longer than any caller can be held up by the scheduler.
constexpr BreakerOptions kRacing{.failures_to_open = 3, .open_for = 500ms};

void WaitOpenPeriod(const BreakerOptions& options = kOptions) {
  std::this_thread::sleep_for(options.open_for + 20ms);
}

// How many of `n` callers arriving together are let through.
int AllowedOf(Breaker& b, int n) {
  std::atomic<int> allowed{0};
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> callers;
    for (int i = 0; i < n; ++i) {
      callers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        allowed += b.Allow() ? 1 : 0;
      });
    }
    go.store(true);
  }
  return allowed.load();
}

TEST(BreakerTest, OnlyConsecutiveFailuresOpenIt) {
  struct Case {
    const char* name;
    std::vector<char> outcomes;  // f failure, s success, n neutral
    State want;
  };
  const Case cases[] = {
      {"three failures", {'f', 'f', 'f'}, State::kOpen},
      {"two failures", {'f', 'f'}, State::kClosed},
      {"a success between", {'f', 'f', 's', 'f', 'f'}, State::kClosed},
      {"neutral outcomes do not count or reset", {'f', 'n', 'f', 'n', 'f'}, State::kOpen},
      {"more after opening", {'f', 'f', 'f', 'f'}, State::kOpen},
  };
  for (const Case& c : cases) {
    Breaker b(kOptions);
    for (char o : c.outcomes) {
      if (o == 'f') b.Failure();
      if (o == 's') b.Success();
      if (o == 'n') b.Neutral();
    }
    EXPECT_EQ(b.state(), c.want) << c.name;
  }
}

TEST(BreakerTest, OpenRefusesThenLetsExactlyOneProbeThrough) {
  Breaker b(kRacing);
  EXPECT_TRUE(b.Allow());
  b.Trip();
  EXPECT_FALSE(b.Allow());
  EXPECT_TRUE(b.Refusing());
  WaitOpenPeriod(kRacing);
  EXPECT_FALSE(b.Refusing()) << "due for a probe";

  // Many callers at once: one becomes the probe.
  EXPECT_EQ(AllowedOf(b, 16), 1);
  EXPECT_EQ(b.state(), State::kHalfOpen);
  EXPECT_FALSE(b.Refusing()) << "callers already waiting keep waiting during the probe";
}

TEST(BreakerTest, TheProbesOutcomeDecides) {
  struct Case {
    const char* name;
    void (Breaker::*report)();
    State want;
    bool allows_at_once;
  };
  const Case cases[] = {
      {"success closes", &Breaker::Success, State::kClosed, true},
      {"failure reopens", &Breaker::Failure, State::kOpen, false},
      {"neutral gives the turn back", &Breaker::Neutral, State::kOpen, false},
  };
  for (const Case& c : cases) {
    Breaker b(kOptions);
    b.Trip();
    WaitOpenPeriod();
    ASSERT_TRUE(b.Allow()) << c.name;
    (b.*c.report)();
    EXPECT_EQ(b.state(), c.want) << c.name;
    EXPECT_EQ(b.Allow(), c.allows_at_once) << c.name;
  }

  // After a success it takes a full run of failures again.
  Breaker b(kOptions);
  b.Trip();
  WaitOpenPeriod();
  ASSERT_TRUE(b.Allow());
  b.Success();
  b.Failure();
  b.Failure();
  EXPECT_EQ(b.state(), State::kClosed);
}

TEST(BreakerTest, AProbeThatNeverReportsIsReplacedAfterAnotherPeriod) {
  Breaker b(kRacing);
  b.Trip();
  WaitOpenPeriod(kRacing);
  ASSERT_TRUE(b.Allow());
  EXPECT_FALSE(b.Allow());
  for (int round = 0; round < 3; ++round) {
    WaitOpenPeriod(kRacing);
    EXPECT_EQ(AllowedOf(b, 16), 1) << "one replacement probe, round " << round;
  }
}

}  // namespace
}  // namespace vardelle::database
