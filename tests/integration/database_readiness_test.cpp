// The readiness check against the real MariaDB and Redis, each reached through a loopback
// forwarder that can vanish or hang: which store failed and how, and that a hung store is never
// pinged again while its ping still runs.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "database/readiness.h"
#include "support/tcp_proxy.h"
#include "support/test_env.h"

namespace vardelle::database {
namespace {

using namespace std::chrono_literals;
using ::vardelle::testing::TcpProxy;
using Outcome = Readiness::Outcome;

std::uint16_t PortOf(const std::string& addr) {
  return static_cast<std::uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

std::unique_ptr<MySQL> OpenVia(const ::vardelle::testing::TempDatabase& db, const TcpProxy& proxy) {
  config::MySQLConfig cfg = db.config();
  cfg.host = "127.0.0.1";
  cfg.port = proxy.port();
  Result<std::unique_ptr<MySQL>> opened = MySQL::Open(cfg, "info");
  if (!opened.ok()) throw std::runtime_error(opened.error().message());
  return std::move(*opened);
}

// Both pools and Redis, each behind a forwarder of its own.
struct Stores {
  Stores()
      : admin_proxy(static_cast<std::uint16_t>(admin.config().port)),
        game_proxy(static_cast<std::uint16_t>(game.config().port)),
        redis_proxy(PortOf(::vardelle::testing::RedisTestConfig(0).addr)),
        admin_db(OpenVia(admin, admin_proxy)),
        game_db(OpenVia(game, game_proxy)) {
    config::RedisConfig cfg = ::vardelle::testing::RedisTestConfig(0);
    cfg.addr = redis_proxy.addr();
    Result<std::unique_ptr<Redis>> opened = Redis::Open(cfg);
    if (!opened.ok()) throw std::runtime_error(opened.error().message());
    redis = std::move(*opened);
  }

  TcpProxy& proxy(std::string_view name) {
    return name == "admin_db" ? admin_proxy : name == "game_db" ? game_proxy : redis_proxy;
  }

  ::vardelle::testing::TempDatabase admin;
  ::vardelle::testing::TempDatabase game;
  TcpProxy admin_proxy;
  TcpProxy game_proxy;
  TcpProxy redis_proxy;
  std::unique_ptr<MySQL> admin_db;
  std::unique_ptr<MySQL> game_db;
  std::unique_ptr<Redis> redis;
};

enum class Fault { kNone, kGone, kHung };

TEST(ReadinessTest, NamesTheStoreThatFailedAndIgnoresRedisForReadiness) {
  struct Case {
    const char* what;
    std::string_view store;  // the one faulted
    Fault fault;
    bool want_ready;
    Outcome want;  // for the faulted store; the others are ok
  };
  const Case cases[] = {
      {"all answer", "admin_db", Fault::kNone, true, Outcome::kOk},
      {"admin database gone", "admin_db", Fault::kGone, false, Outcome::kFailed},
      {"game database gone", "game_db", Fault::kGone, false, Outcome::kFailed},
      {"game database hung", "game_db", Fault::kHung, false, Outcome::kTimeout},
      {"redis gone: still ready", "redis", Fault::kGone, true, Outcome::kFailed},
      {"redis hung: still ready", "redis", Fault::kHung, true, Outcome::kTimeout},
  };
  for (const Case& c : cases) {
    Stores s;
    {
      Readiness readiness(*s.admin_db, *s.game_db, *s.redis, 500ms);
      if (c.fault == Fault::kGone) s.proxy(c.store).Refuse();
      if (c.fault == Fault::kHung) s.proxy(c.store).Freeze();
      const Readiness::Report report = readiness.Check();
      EXPECT_EQ(report.ready, c.want_ready) << c.what;
      ASSERT_EQ(report.probes.size(), 3u) << c.what;
      const std::string_view names[] = {"admin_db", "game_db", "redis"};
      for (std::size_t i = 0; i < 3; ++i) {
        const Readiness::Probe& p = report.probes[i];
        EXPECT_EQ(p.name, names[i]) << c.what;
        const Outcome want = p.name == c.store ? c.want : Outcome::kOk;
        EXPECT_EQ(Readiness::OutcomeText(p.outcome), Readiness::OutcomeText(want)) << c.what << ": " << p.name;
        EXPECT_EQ(p.error.empty(), p.outcome != Outcome::kFailed) << c.what << ": " << p.name << ": " << p.error;
      }
      // Let the hung ping end before the stores go.
      s.proxy(c.store).Thaw();
    }
  }
}

TEST(ReadinessTest, AHungPingIsSharedByLaterChecksAndTheStoreAnswersAgainAfterIt) {
  Stores s;
  Readiness readiness(*s.admin_db, *s.game_db, *s.redis, 100ms);
  ASSERT_TRUE(readiness.Check().ready);
  s.game_proxy.Freeze();
  const std::int64_t before = s.game_proxy.connections();
  for (int i = 0; i < 5; ++i) {
    const Readiness::Report r = readiness.Check();
    EXPECT_FALSE(r.ready);
    EXPECT_NE(r.probes[1].outcome, Outcome::kOk);
  }
  // Five checks, but the pings do not pile up: the hung one is waited for again (the connect
  // time-out of a second may end it once, and one more starts).
  EXPECT_LE(s.game_proxy.connections() - before, 2);
  s.game_proxy.Thaw();
  bool ready = false;
  for (int i = 0; i < 50 && !ready; ++i) ready = readiness.Check().ready;
  EXPECT_TRUE(ready);
}

}  // namespace
}  // namespace vardelle::database
