// The connection pool shared by the MySQL and the Redis clients, over a stand-in connection:
// the counts, reuse, the cap and the wait, Close, and how the breaker and the stall check end
// a wait. The clients' own tests cover it against the real servers.
#include "database/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace vardelle::database {
namespace {

using namespace std::chrono_literals;

constexpr ErrorKind kClosed{"test pool: closed"};
constexpr ErrorKind kUnavailable{"test pool: unavailable"};
constexpr ErrorKind kTimeout{"test pool: timeout"};
constexpr ErrorKind kConnectFailed{"test pool: connect failed"};

struct FakeConn {
  int id = 0;
  bool usable = true;
};

using FakePool = Pool<FakeConn>;
using Reuse = FakePool::Reuse;

PoolErrors Errors() { return {.closed = kClosed, .unavailable = kUnavailable, .timeout = kTimeout}; }

// Opens numbered connections and counts the attempts.
struct Connector {
  std::atomic<int> opened{0};
  bool fail = false;
  Result<std::unique_ptr<FakeConn>> operator()() {
    if (fail) return kConnectFailed;
    return std::make_unique<FakeConn>(FakeConn{.id = ++opened});
  }
};

auto Usable() {
  return [](const FakeConn& c) { return c.usable; };
}

Result<std::unique_ptr<FakeConn>> Take(FakePool& pool, Connector& connector) {
  return pool.Acquire(Usable(), [&] { return connector(); });
}

// Gives a held connection back when a test ends early, so that a waiter it blocks returns and
// the test fails instead of hanging. Declared after the waiter: destroyed before it.
struct GiveBackOnExit {
  FakePool& pool;
  Result<std::unique_ptr<FakeConn>>& held;
  ~GiveBackOnExit() {
    if (held.ok() && *held) pool.Release(std::move(*held), Reuse::kKeep);
  }
};

TEST(Pool, ReusesTheNewestIdleConnectionAndCountsWhatItHolds) {
  Breaker breaker;
  FakePool pool(breaker, {.max_open = 3, .max_idle = 2}, Errors());
  Connector connector;

  auto a = Take(pool, connector);
  auto b = Take(pool, connector);
  auto c = Take(pool, connector);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(pool.Stats().open, 3);
  EXPECT_EQ(pool.Stats().in_use, 3);

  pool.Release(std::move(*a), Reuse::kKeep);
  pool.Release(std::move(*b), Reuse::kKeep);
  // Over max_idle: closed on return.
  pool.Release(std::move(*c), Reuse::kKeep);
  PoolStats s = pool.Stats();
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(s.idle, 2);
  EXPECT_EQ(s.in_use, 0);
  EXPECT_EQ(s.waits, 0);

  auto again = Take(pool, connector);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->id, 2) << "the connection given back last comes out first";
  EXPECT_EQ(connector.opened, 3) << "no new connection while one is idle";

  // Discarded on return whatever the room.
  pool.Release(std::move(*again), Reuse::kDiscard);
  EXPECT_EQ(pool.Stats().open, 1);
  EXPECT_EQ(pool.Stats().idle, 1);
}

TEST(Pool, ClosesIdleConnectionsThatAreNoLongerUsableAndOpensAnother) {
  Breaker breaker;
  FakePool pool(breaker, {.max_open = 1, .max_idle = 1}, Errors());
  Connector connector;
  auto a = Take(pool, connector);
  ASSERT_TRUE(a.ok());
  (*a)->usable = false;
  pool.Release(std::move(*a), Reuse::kKeep);

  auto b = Take(pool, connector);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ((*b)->id, 2);
  EXPECT_EQ(pool.Stats().open, 1) << "the dead connection no longer counts";
}

// A connection left idle for longer than max_idle_time is closed when the pool next moves, so a
// burst's surplus does not stay open; the time counts from the connection's own return.
TEST(Pool, ConnectionsIdleForLongerThanTheIdleTimeAreClosed) {
  Breaker breaker;
  FakePool pool(breaker, {.max_open = 4, .max_idle = 4, .max_idle_time = 50ms}, Errors());
  Connector connector;
  auto a = Take(pool, connector);
  auto b = Take(pool, connector);
  auto c = Take(pool, connector);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  pool.Release(std::move(*a), Reuse::kKeep);
  pool.Release(std::move(*b), Reuse::kKeep);
  EXPECT_EQ(pool.Stats().idle, 2);
  std::this_thread::sleep_for(100ms);

  // Given back now, c stays; a and b had been idle too long.
  pool.Release(std::move(*c), Reuse::kKeep);
  PoolStats s = pool.Stats();
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(s.idle, 1);

  // Taking closes a stale connection too, and opens a new one instead.
  std::this_thread::sleep_for(100ms);
  auto fresh = Take(pool, connector);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ((*fresh)->id, 4);
  EXPECT_EQ(pool.Stats().open, 1);
  pool.Release(std::move(*fresh), Reuse::kKeep);

  // Without an idle time, an idle connection waits as long as it takes.
  FakePool keeping(breaker, {.max_open = 1, .max_idle = 1}, Errors());
  auto kept = Take(keeping, connector);
  ASSERT_TRUE(kept.ok());
  const int id = (*kept)->id;
  keeping.Release(std::move(*kept), Reuse::kKeep);
  std::this_thread::sleep_for(100ms);
  auto again = Take(keeping, connector);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->id, id);
}

// TryAcquire hands out an idle connection or nothing: it never opens one, never waits, and
// leaves the pool's counts as they were when it hands out nothing.
TEST(Pool, TryAcquireTakesOnlyAnIdleConnectionAndNeverWaits) {
  Breaker breaker;
  FakePool pool(breaker, {.max_open = 2, .max_idle = 2, .wait_timeout = 5s}, Errors());
  Connector connector;

  // Room to open one, but nothing idle.
  EXPECT_EQ(pool.TryAcquire(Usable()), nullptr);
  EXPECT_EQ(connector.opened, 0);
  EXPECT_EQ(pool.Stats().open, 0);

  auto a = Take(pool, connector);
  auto b = Take(pool, connector);
  ASSERT_TRUE(a.ok() && b.ok());
  // Every connection taken: nothing, without queueing for one to come back.
  EXPECT_EQ(pool.TryAcquire(Usable()), nullptr);
  EXPECT_EQ(pool.Stats().waits, 0);

  // The newest idle one, counted in use like any other.
  pool.Release(std::move(*a), Reuse::kKeep);
  pool.Release(std::move(*b), Reuse::kKeep);
  std::unique_ptr<FakeConn> got = pool.TryAcquire(Usable());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->id, 2);
  PoolStats s = pool.Stats();
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(s.idle, 1);
  EXPECT_EQ(s.in_use, 1);

  // An idle connection no longer usable is closed, and none replaces it.
  got->usable = false;
  pool.Release(std::move(got), Reuse::kKeep);
  std::unique_ptr<FakeConn> next = pool.TryAcquire(Usable());
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->id, 1);
  EXPECT_EQ(pool.TryAcquire(Usable()), nullptr);
  EXPECT_EQ(pool.Stats().open, 1);
  EXPECT_EQ(connector.opened, 2);
  pool.Release(std::move(next), Reuse::kKeep);

  // Nothing from a refusing breaker or a closed pool, idle connections or not.
  Breaker tripped;
  tripped.Trip();
  FakePool refusing(tripped, {.max_open = 1, .max_idle = 1}, Errors());
  refusing.Adopt();
  refusing.Release(std::make_unique<FakeConn>(), Reuse::kKeep);
  ASSERT_EQ(refusing.Stats().idle, 1);
  EXPECT_EQ(refusing.TryAcquire(Usable()), nullptr);
  pool.Close();
  EXPECT_EQ(pool.TryAcquire(Usable()), nullptr);
}

TEST(Pool, AFailedConnectGivesItsSlotBack) {
  Breaker breaker;
  FakePool pool(breaker, {.max_open = 1, .max_idle = 1}, Errors());
  Connector connector;
  connector.fail = true;
  auto failed = Take(pool, connector);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().Is(kConnectFailed));
  EXPECT_EQ(pool.Stats().open, 0);

  connector.fail = false;
  EXPECT_TRUE(Take(pool, connector).ok());
}

TEST(Pool, AWaiterGetsTheConnectionThatComesBackOrTimesOut) {
  Breaker breaker;
  FakePool pool(breaker, {.max_open = 1, .max_idle = 1, .wait_timeout = 10s}, Errors());
  Connector connector;
  auto held = Take(pool, connector);
  ASSERT_TRUE(held.ok());

  auto waiter = std::async(std::launch::async, [&] { return Take(pool, connector); });
  GiveBackOnExit give_back{pool, held};
  // The waiter counts once it is queued.
  for (int i = 0; i < 1000 && pool.Stats().waits == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(pool.Stats().waits, 1);
  pool.Release(std::move(*held), Reuse::kKeep);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->id, 1);

  FakePool short_wait(breaker, {.max_open = 1, .max_idle = 1, .wait_timeout = 50ms}, Errors());
  auto only = Take(short_wait, connector);
  ASSERT_TRUE(only.ok());
  auto late = Take(short_wait, connector);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(late.error().Is(kTimeout));
}

TEST(Pool, CloseFailsLaterCallsAndClosesConnectionsOnReturn) {
  Breaker breaker;
  FakePool pool(breaker, {.max_open = 2, .max_idle = 2}, Errors());
  Connector connector;
  auto in_use = Take(pool, connector);
  auto idle = Take(pool, connector);
  ASSERT_TRUE(in_use.ok() && idle.ok());
  pool.Release(std::move(*idle), Reuse::kKeep);

  pool.Close();
  EXPECT_EQ(pool.Stats().open, 1);
  EXPECT_EQ(pool.Stats().idle, 0);
  auto after = Take(pool, connector);
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().Is(kClosed));
  pool.Release(std::move(*in_use), Reuse::kKeep);
  EXPECT_EQ(pool.Stats().open, 0);
}

// A breaker that opens while callers wait ends their wait with `unavailable`.
TEST(Pool, AnOpeningBreakerEndsTheWait) {
  Breaker breaker({.failures_to_open = 1, .open_for = 1h});
  FakePool pool(breaker, {.max_open = 1, .max_idle = 1}, Errors());
  Connector connector;
  auto held = Take(pool, connector);
  ASSERT_TRUE(held.ok());

  auto waiter = std::async(std::launch::async, [&] { return Take(pool, connector); });
  GiveBackOnExit give_back{pool, held};
  for (int i = 0; i < 1000 && pool.Stats().waits == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(breaker.Allow());
  pool.Observe(false);
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(kUnavailable));
  pool.Release(std::move(*held), Reuse::kKeep);
}

// Without a time-out the wait lasts as long as the pool moves; when it stands still and the
// probe finds the server hung, the breaker opens and the waiter gives up.
TEST(Pool, AFailedStallCheckTripsTheBreaker) {
  Breaker breaker({.failures_to_open = 3, .open_for = 1h});
  std::atomic<int> probes{0};
  FakePool pool(breaker, {.max_open = 1, .max_idle = 1, .stall_check = 20ms}, Errors(), [&] {
    ++probes;
    return Status(Error("hung"));
  });
  Connector connector;
  auto held = Take(pool, connector);
  ASSERT_TRUE(held.ok());

  auto waiter = std::async(std::launch::async, [&] { return Take(pool, connector); });
  GiveBackOnExit give_back{pool, held};
  ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
  auto got = waiter.get();
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(kUnavailable));
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(breaker.state(), Breaker::State::kOpen);
  pool.Release(std::move(*held), Reuse::kKeep);
}

}  // namespace
}  // namespace vardelle::database
