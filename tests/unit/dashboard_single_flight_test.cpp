/*
 * Starts callers on their own threads and checks how SingleFlight shares one computation per key,
 * limits how many run and queue, and turns callers away. A Gate holds a computation open, so a
 * test can arrange running and waiting callers before letting the outcome through. Between steps
 * the tests poll `started` and Waiting(), because launching a thread does not mean its call has
 * arrived. A gate that a computation has entered must be opened before the callers' futures are
 * read or destroyed, since both block until the call returns.
 */
#include "dashboard/single_flight.h"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vardelle::dashboard {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to a generous minute.
template <typename F>
bool Eventually(F done) {
  for (const auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(5ms)) {
    if (done()) return true;
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

constexpr ErrorKind kErrPlanted{"planted"};

// A computation that runs until the test lets it go, counting how often it was started.
struct Gate {
  std::promise<void> open;
  // Shared, because computations for several keys may wait on the same gate; a plain future can be
  // waited out and read by one owner.
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> started{0};

  // The returned function holds a pointer to this Gate, which must outlive the call; the outcome
  // is copied into it.
  std::function<Result<int>()> Compute(Result<int> outcome) {
    return [this, outcome] {
      // Counted before blocking, so a test can see that the computation has begun while it is
      // still held.
      ++started;
      opened.wait();
      return outcome;
    };
  }
};

TEST(SingleFlightTest, CallersOfOneKeyShareTheRunningComputationAndItsOutcome) {
  struct Case {
    const char* what;
    Result<int> outcome;
  };
  const Case cases[] = {{"success", Result<int>(42)}, {"failure", Result<int>(kErrPlanted)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SingleFlight<int> flights({.running = 2, .queued = 8, .wait = 60s});
    Gate gate;
    std::vector<std::future<Result<int>>> callers;
    for (int i = 0; i < 6; ++i) {
      callers.push_back(std::async(std::launch::async, [&] { return flights.Do("k", gate.Compute(c.outcome)); }));
    }
    // Of six callers one computes and five wait. Opening the gate earlier could let a late caller
    // miss the shared run and start a second one.
    ASSERT_TRUE(Eventually([&] { return gate.started == 1 && flights.Waiting() == 5; }));
    gate.open.set_value();
    for (auto& f : callers) {
      Result<int> r = f.get();
      ASSERT_EQ(r.ok(), c.outcome.ok());
      if (r.ok()) {
        EXPECT_EQ(*r, 42);
      } else {
        EXPECT_TRUE(r.error().Is(kErrPlanted));
      }
    }
    EXPECT_EQ(gate.started, 1);
    // Nothing is kept: the next caller computes again.
    EXPECT_EQ(*flights.Do("k", [] { return Result<int>(7); }), 7);
  }
}

TEST(SingleFlightTest, KeysBeyondTheBoundWaitForASlotOrGiveUp) {
  SingleFlight<int> flights({.running = 2, .queued = 8, .wait = 200ms});
  Gate gate;
  auto a = std::async(std::launch::async, [&] { return flights.Do("a", gate.Compute(1)); });
  auto b = std::async(std::launch::async, [&] { return flights.Do("b", gate.Compute(2)); });
  // Both slots must be taken before "c" asks, or it could run at once.
  ASSERT_TRUE(Eventually([&] { return gate.started == 2; }));

  // Both slots stay taken, so a third key and the caller waiting on it give up.
  Gate never;
  auto c = std::async(std::launch::async, [&] { return flights.Do("c", never.Compute(3)); });
  ASSERT_TRUE(Eventually([&] { return flights.Waiting() == 1; }));
  auto c2 = std::async(std::launch::async, [&] { return flights.Do("c", never.Compute(3)); });
  for (auto* f : {&c, &c2}) {
    Result<int> r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is(kErrComputeBusy));
  }
  // Neither caller of "c" got as far as computing, so this gate can stay shut.
  EXPECT_EQ(never.started, 0);

  // A slot set free lets a waiting key run.
  SingleFlight<int> patient({.running = 1, .queued = 8, .wait = 60s});
  Gate first;
  auto p1 = std::async(std::launch::async, [&] { return patient.Do("a", first.Compute(1)); });
  ASSERT_TRUE(Eventually([&] { return first.started == 1; }));
  auto p2 = std::async(std::launch::async, [&] { return patient.Do("b", [] { return Result<int>(2); }); });
  // "b" has to be queued before the slot is freed; otherwise it might simply find the slot empty
  // on arrival.
  ASSERT_TRUE(Eventually([&] { return patient.Waiting() == 1; }));
  first.open.set_value();
  EXPECT_EQ(*p1.get(), 1);
  EXPECT_EQ(*p2.get(), 2);

  // "a" and "b" have by now run longer than the 200ms wait, yet still deliver their outcomes: the
  // limit does not cut a running computation short.
  gate.open.set_value();
  EXPECT_EQ(*a.get(), 1);
  EXPECT_EQ(*b.get(), 2);
}

TEST(SingleFlightTest, BeyondTheQueueANewKeyGivesUpAtOnce) {
  // With an hour's wait, a refusal seen within the polling minute cannot be a time-out.
  SingleFlight<int> flights({.running = 1, .queued = 2, .wait = std::chrono::hours(1)});
  Gate gate;
  std::vector<std::future<Result<int>>> parked;
  parked.push_back(std::async(std::launch::async, [&] { return flights.Do("a", gate.Compute(1)); }));
  ASSERT_TRUE(Eventually([&] { return gate.started == 1; }));
  for (const char* key : {"b", "c"}) {
    // `key` is captured by value, as the loop variable changes while the thread may still be
    // starting.
    parked.push_back(std::async(std::launch::async, [&, key] { return flights.Do(key, gate.Compute(2)); }));
  }
  ASSERT_TRUE(Eventually([&] { return flights.Waiting() == 2; }));
  // A waiter on a running key is no slot waiter: it still joins.
  parked.push_back(std::async(std::launch::async, [&] { return flights.Do("a", gate.Compute(9)); }));
  ASSERT_TRUE(Eventually([&] { return flights.Waiting() == 3; }));

  auto refused = std::async(std::launch::async, [&] { return flights.Do("d", gate.Compute(3)); });
  ASSERT_TRUE(Eventually([&] { return refused.wait_for(0s) == std::future_status::ready; }));
  Result<int> r = refused.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(kErrComputeBusy));

  gate.open.set_value();
  std::vector<int> answers;
  for (auto& f : parked) answers.push_back(*f.get());
  // In the order of parking: "a", "b", "c", then the second caller of "a", which gets 1 and not
  // the 9 of its own function.
  EXPECT_EQ(answers, (std::vector<int>{1, 2, 2, 1}));
  // "a", "b" and "c" ran; the joining caller and the refused "d" started nothing.
  EXPECT_EQ(gate.started, 3);
}

}  // namespace
}  // namespace vardelle::dashboard
