// The breakers of the Redis client and the MySQL pools against servers that hang: a freezable
// proxy stands between the client and the real test server, so the shared servers are never
// disturbed. Calls are counted where they arrive (at the proxy), never timed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "database/mysql.h"
#include "database/redis.h"
#include "support/service.h"
#include "support/tcp_proxy.h"
#include "support/test_env.h"

namespace vardelle::database {
namespace {

using namespace std::chrono_literals;
using ::vardelle::testing::TcpProxy;

std::uint16_t PortOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

// Waits (bounded) until `done` holds.
template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// `n` calls of `call` at once; their errors (none for a success).
template <typename Call>
std::vector<std::optional<Error>> AtOnce(int n, Call call) {
  std::vector<std::future<std::optional<Error>>> pending;
  for (int i = 0; i < n; ++i) pending.push_back(std::async(std::launch::async, call));
  std::vector<std::optional<Error>> out;
  for (auto& p : pending) out.push_back(p.get());
  return out;
}

// Long enough that the fail-fast checks never run into a probe, short enough to wait out.
constexpr BreakerOptions kTestBreaker{.failures_to_open = 3, .open_for = 1500ms};

// ---- Redis ----

// A client of the test Redis through `proxy`, with the test breaker; throws when it cannot open.
std::unique_ptr<Redis> OpenVia(const TcpProxy& proxy, config::RedisConfig cfg) {
  cfg.addr = proxy.addr();
  Result<std::unique_ptr<Redis>> opened = Redis::Open(cfg, {.breaker = kTestBreaker});
  if (!opened.ok()) throw std::runtime_error("open redis: " + opened.error().message());
  return std::move(*opened);
}

std::optional<Error> Get(Redis& redis) {
  Result<Reply> r = redis.Command({"GET", "breaker:k"});
  if (r.ok()) return std::nullopt;
  return r.error();
}

TEST(RedisBreakerTest, AHungServerIsFailedFastThenProbedOnceThenTrustedAgain) {
  const config::RedisConfig real = ::vardelle::testing::RedisTestConfig(0);
  TcpProxy proxy(PortOf(real.addr));
  std::unique_ptr<Redis> opened = OpenVia(proxy, real);
  Redis& redis = *opened;
  ASSERT_FALSE(Get(redis).has_value());

  // Three calls wait out their read time-out; they are the failures that open the breaker.
  proxy.Freeze();
  for (const std::optional<Error>& e : AtOnce(3, [&] { return Get(redis); })) {
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->Is(kErrRedisUnavailable)) << e->message();
  }
  ASSERT_EQ(redis.breaker_state(), Breaker::State::kOpen);

  // While open nothing reaches the server.
  const std::int64_t chunks = proxy.chunks();
  const std::int64_t connections = proxy.connections();
  for (int i = 0; i < 20; ++i) {
    std::optional<Error> e = Get(redis);
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->Is(kErrRedisUnavailable)) << e->message();
  }
  Pipeline p;
  p.Add({"GET", "breaker:k"});
  Result<std::vector<Result<Reply>>> piped = redis.Exec(p);
  ASSERT_FALSE(piped.ok());
  EXPECT_TRUE(piped.error().Is(kErrRedisUnavailable));
  EXPECT_EQ(proxy.chunks(), chunks);
  EXPECT_EQ(proxy.connections(), connections);

  // After the open period one call probes; meanwhile the others are still refused.
  std::this_thread::sleep_for(kTestBreaker.open_for + 50ms);
  std::future<std::optional<Error>> probe = std::async(std::launch::async, [&] { return Get(redis); });
  ASSERT_TRUE(Eventually([&] { return proxy.chunks() > chunks || proxy.connections() > connections; }));
  std::optional<Error> beside = Get(redis);
  ASSERT_TRUE(beside.has_value());
  EXPECT_TRUE(beside->Is(kErrRedisUnavailable));
  std::optional<Error> probed = probe.get();
  ASSERT_TRUE(probed.has_value());
  EXPECT_FALSE(probed->Is(kErrRedisUnavailable)) << probed->message();
  EXPECT_EQ(redis.breaker_state(), Breaker::State::kOpen) << "a failed probe opens it again";

  // The server is back: the next probe closes the breaker and calls go through again.
  proxy.Thaw();
  std::this_thread::sleep_for(kTestBreaker.open_for + 50ms);
  EXPECT_FALSE(Get(redis).has_value());
  EXPECT_EQ(redis.breaker_state(), Breaker::State::kClosed);
  for (const std::optional<Error>& e : AtOnce(8, [&] { return Get(redis); })) EXPECT_FALSE(e.has_value());
}

TEST(RedisBreakerTest, ErrorRepliesAndRefusedConnectionsAreToldApart) {
  const config::RedisConfig real = ::vardelle::testing::RedisTestConfig(0);
  TcpProxy proxy(PortOf(real.addr));
  std::unique_ptr<Redis> opened = OpenVia(proxy, real);
  Redis& redis = *opened;

  // The server answers with errors: it is reachable, the breaker stays closed.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(redis.Command({"NOSUCHCOMMAND"}).ok());
  EXPECT_EQ(redis.breaker_state(), Breaker::State::kClosed);

  // A server that went away refuses at once; after three refusals calls stop trying.
  proxy.Refuse();
  for (int i = 0; i < 3; ++i) {
    std::optional<Error> e = Get(redis);
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->Is(kErrRedisUnavailable)) << e->message();
  }
  EXPECT_EQ(redis.breaker_state(), Breaker::State::kOpen);
  const std::int64_t connections = proxy.connections();
  std::optional<Error> e = Get(redis);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->Is(kErrRedisUnavailable));
  EXPECT_EQ(proxy.connections(), connections);
}

// ---- MySQL ----

struct ProxiedPool {
  explicit ProxiedPool(std::int64_t max_open, std::int64_t max_idle)
      : proxy(static_cast<std::uint16_t>(db.config().port)) {
    config::MySQLConfig cfg = db.config();
    cfg.host = "127.0.0.1";
    cfg.port = proxy.port();
    cfg.max_open_conns = max_open;
    cfg.max_idle_conns = max_idle;
    Result<std::unique_ptr<MySQL>> opened =
        MySQL::Open(cfg, "info", {.breaker = kTestBreaker, .stall_check = 200ms});
    if (!opened.ok()) throw std::runtime_error(opened.error().message());
    pool = std::move(*opened);
  }

  std::optional<Error> Select() {
    Result<std::vector<Row>> r = pool->Query("SELECT 1");
    if (r.ok()) return std::nullopt;
    return r.error();
  }

  ::vardelle::testing::TempDatabase db;
  TcpProxy proxy;
  std::unique_ptr<MySQL> pool;
};

TEST(MySQLBreakerTest, ConnectionsToAHungServerOpenTheBreakerThenOneProbeAtATime) {
  // No idle connections: every statement connects anew, as under load past the idle limit.
  ProxiedPool p(0, 0);
  ASSERT_FALSE(p.Select().has_value());

  p.proxy.Freeze();
  for (const std::optional<Error>& e : AtOnce(3, [&] { return p.Select(); })) {
    ASSERT_TRUE(e.has_value());
    EXPECT_FALSE(e->Is(kErrMySQLUnavailable)) << e->message();
  }
  ASSERT_EQ(p.pool->breaker_state(), Breaker::State::kOpen);

  const std::int64_t connections = p.proxy.connections();
  for (int i = 0; i < 20; ++i) {
    std::optional<Error> e = p.Select();
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->Is(kErrMySQLUnavailable)) << e->message();
  }
  Result<Tx> tx = p.pool->Begin();
  ASSERT_FALSE(tx.ok());
  EXPECT_TRUE(tx.error().Is(kErrMySQLUnavailable));
  EXPECT_EQ(p.proxy.connections(), connections);

  std::this_thread::sleep_for(kTestBreaker.open_for + 50ms);
  std::future<std::optional<Error>> probe = std::async(std::launch::async, [&] { return p.Select(); });
  ASSERT_TRUE(Eventually([&] { return p.proxy.connections() > connections; }));
  std::optional<Error> beside = p.Select();
  ASSERT_TRUE(beside.has_value());
  EXPECT_TRUE(beside->Is(kErrMySQLUnavailable));
  ASSERT_TRUE(probe.get().has_value());
  EXPECT_EQ(p.proxy.connections(), connections + 1) << "exactly one probe";

  p.proxy.Thaw();
  std::this_thread::sleep_for(kTestBreaker.open_for + 50ms);
  EXPECT_FALSE(p.Select().has_value());
  EXPECT_EQ(p.pool->breaker_state(), Breaker::State::kClosed);
}

TEST(MySQLBreakerTest, CallersQueuedBehindStatementsOnAHungServerFailFast) {
  // Both connections of the pool are taken by statements that the hung server never answers.
  ProxiedPool p(2, 2);
  {
    // Two transactions held at once open both connections; two statements at once may not, when
    // the first is done before the second asks.
    Result<Tx> a = p.pool->Begin();
    Result<Tx> b = p.pool->Begin();
    ASSERT_TRUE(a.ok() && b.ok());
  }
  ASSERT_EQ(p.pool->Stats().idle, 2);
  p.proxy.Freeze();
  std::vector<std::future<std::optional<Error>>> stuck;
  for (int i = 0; i < 2; ++i) stuck.push_back(std::async(std::launch::async, [&] { return p.Select(); }));
  ASSERT_TRUE(Eventually([&] { return p.pool->Stats().idle == 0; }));

  // The next caller waits, sees no statement finish, finds that the server does not even
  // accept a new connection, and opens the breaker instead of queueing for the read time-out.
  std::optional<Error> queued = p.Select();
  ASSERT_TRUE(queued.has_value());
  EXPECT_TRUE(queued->Is(kErrMySQLUnavailable)) << queued->message();
  EXPECT_EQ(p.pool->breaker_state(), Breaker::State::kOpen);
  const std::int64_t connections = p.proxy.connections();
  for (const std::optional<Error>& e : AtOnce(6, [&] { return p.Select(); })) {
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->Is(kErrMySQLUnavailable)) << e->message();
  }
  EXPECT_EQ(p.proxy.connections(), connections);

  // The server wakes: the held statements get their answers and the pool serves again.
  p.proxy.Thaw();
  for (auto& s : stuck) EXPECT_FALSE(s.get().has_value());
  std::this_thread::sleep_for(kTestBreaker.open_for + 50ms);
  EXPECT_FALSE(p.Select().has_value());
  EXPECT_EQ(p.pool->breaker_state(), Breaker::State::kClosed);
}

TEST(MySQLBreakerTest, ABusyPoolOnALiveServerKeepsQueueing) {
  // Every connection is taken for longer than the stall check, but the server answers: callers
  // wait their turn as before.
  ProxiedPool p(1, 1);
  std::future<std::optional<Error>> slow = std::async(std::launch::async, [&] {
    Result<std::vector<Row>> r = p.pool->Query("SELECT SLEEP(1)");
    return r.ok() ? std::nullopt : std::optional<Error>(r.error());
  });
  ASSERT_TRUE(Eventually([&] { return p.pool->Stats().in_use == 1; }));
  EXPECT_FALSE(p.Select().has_value());
  EXPECT_FALSE(slow.get().has_value());
  EXPECT_EQ(p.pool->breaker_state(), Breaker::State::kClosed);
  EXPECT_GE(p.pool->Stats().waits, 1);
}

TEST(MySQLBreakerTest, ServerErrorsDoNotOpenIt) {
  ProxiedPool p(0, 2);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(p.pool->Exec("SELECT * FROM no_such_table").ok());
  EXPECT_EQ(p.pool->breaker_state(), Breaker::State::kClosed);
}

// ---- the service ----

// With Redis hung, ingest and log-in go on: the rate limit fails open at once instead of holding
// every request for its read time-out.
TEST(ServiceBreakerTest, WithRedisHungEventBatchesAndLogInAreStillAnswered) {
  const config::RedisConfig real = ::vardelle::testing::RedisTestConfig(0);
  TcpProxy proxy(PortOf(real.addr));
  ::vardelle::testing::TestService svc(
      {.configure = [&proxy](config::Config& c) { c.redis.addr = proxy.addr(); }});
  const std::string batch = R"({"device_id":"dev-hang","events":[{"name":"a","ts":1},{"name":"b","ts":2}]})";
  auto post = [&](::vardelle::testing::HttpClient& client) {
    return client.Request("POST", "/api/v1/events", batch,
                          {{"X-App-Key", ::vardelle::testing::TestService::kAppKey}});
  };
  ASSERT_EQ(post(svc.client()).status, 200u);

  proxy.Freeze();
  // The first requests wait out the Redis read time-out and open the breaker.
  std::vector<std::future<unsigned>> first;
  for (int i = 0; i < 3; ++i) {
    first.push_back(std::async(std::launch::async, [&] {
      ::vardelle::testing::HttpClient client("127.0.0.1", svc.port(), {.timeout = 30s});
      return post(client).status;
    }));
  }
  for (auto& f : first) EXPECT_EQ(f.get(), 200u);
  ASSERT_EQ(svc.redis().breaker_state(), Breaker::State::kOpen);
  const std::int64_t chunks = proxy.chunks();
  constexpr int kLater = 20;
  for (int i = 0; i < kLater; ++i) ASSERT_EQ(post(svc.client()).status, 200u);
  const std::string login = std::string(R"({"phone":")") + ::vardelle::testing::TestService::kAdminPhone +
                            R"(","password":")" + ::vardelle::testing::TestService::kAdminPassword + R"("})";
  EXPECT_EQ(svc.client()
                .Request("POST", "/admin/api/auth/login", login, {{"Content-Type", "application/json"}})
                .status,
            200u);
  EXPECT_EQ(proxy.chunks(), chunks) << "no request waited on the hung Redis";

  Result<std::optional<Row>> stored = svc.game_db().QueryRow("SELECT COUNT(*) FROM events WHERE device_id = ?", {"dev-hang"});
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ((*stored)->Int64(0), 2 * (1 + 3 + kLater));
  proxy.Thaw();
}

}  // namespace
}  // namespace vardelle::database
