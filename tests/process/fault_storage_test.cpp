// The built server while its MariaDB or Redis is killed or frozen under event load, on servers
// of this binary's own: it answers only with its storage failure while the database is gone,
// loses no acknowledged batch, and serves again by itself soon after the database is back.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "support/event_load.h"
#include "support/http_client.h"
#include "support/private_storage.h"
#include "support/process.h"
#include "support/server_config.h"

namespace vardelle::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kStoreFailed = R"({"code":500001,"message":"store failed"})";

// Rate limits far above what the load sends.
constexpr const char* kUnlimited = "  events_per_min: 1000000\n  heartbeat_per_min: 1000000\n";

PrivateMariaDB* mariadb = nullptr;
PrivateRedis* redis = nullptr;

// One MariaDB and one Redis for the whole binary: initialising a data directory takes seconds.
class PrivateStorage : public ::testing::Environment {
 public:
  void SetUp() override {
    mariadb = new PrivateMariaDB();
    redis = new PrivateRedis();
  }
  void TearDown() override {
    delete redis;
    delete mariadb;
    redis = nullptr;
    mariadb = nullptr;
  }
};

const auto* const kStorage = ::testing::AddGlobalTestEnvironment(new PrivateStorage);

class FaultStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(mariadb, nullptr);
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    game_ = "game_" + name;
    mariadb->CreateDatabase("admin_" + name);
    mariadb->CreateDatabase(game_);
    dir_ = MakeTempDir("vardelle-fault-");
    port_ = FreePort();
    WriteFile(dir_ + "/config.yaml", ServerYaml({.port = port_,
                                                 .admin = mariadb->Config("admin_" + name),
                                                 .game = mariadb->Config(game_),
                                                 .redis_addr = redis->addr(),
                                                 .ingest_lines = kUnlimited}));
    server_ = std::make_unique<ChildProcess>(
        VARDELLE_SERVER_BIN,
        ChildProcess::Options{
            .args = {"-config", dir_ + "/config.yaml"}, .env = {{"TZ", "Asia/Shanghai"}}, .working_dir = dir_});
    ASSERT_TRUE(server_->WaitForOutput("[OK] HTTP API: :" + std::to_string(port_), seconds(60))) << server_->Stdout();
  }

  void TearDown() override {
    if (mariadb) mariadb->Thaw();
    if (redis) redis->Thaw();
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->Wait(seconds(20)), std::optional<int>(0)) << server_->Stdout();
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // One batch of one event from device `device`: the status, 0 when no answer came.
  unsigned Probe(const std::string& device) {
    try {
      HttpClient client("127.0.0.1", static_cast<std::uint16_t>(port_), {.timeout = seconds(5)});
      return client
          .Request("POST", "/api/v1/events", R"({"device_id":")" + device + R"(","events":[{"name":"probe"}]})",
                   {{"X-App-Key", "process-test-key"}, {"Content-Type", "application/json"}})
          .status;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // How long after now a probe batch is first stored; fails the test past `limit`.
  milliseconds ServedAgainWithin(milliseconds limit) {
    const auto start = Clock::now();
    int probes = 0;
    while (Probe("probe") != 200) {
      const auto waited = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
      if (waited > limit || ++probes > 1000) {
        ADD_FAILURE() << "not served again " << waited.count() << " ms after the database came back\n"
                      << server_->Stdout().substr(0, 20000);
        return waited;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
    const auto served = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    std::printf("served again %lld ms after the storage came back\n", static_cast<long long>(served.count()));
    return served;
  }

  std::int64_t StoredEvents(const std::string& prefix) const {
    const std::string n =
        mariadb->Scalar("SELECT COUNT(*) FROM `" + game_ + "`.events WHERE device_id LIKE '" + prefix + "-%'");
    try {
      return std::stoll(n);
    } catch (const std::exception&) {
      ADD_FAILURE() << "cannot count the stored events: " << n;
      return -1;
    }
  }

  // Nothing acknowledged is missing, nothing stored was not sent; the answers other than 200
  // are those in `allowed`.
  void ExpectLoadAccountedFor(const EventLoad& load, const std::string& prefix,
                              const std::vector<std::string_view>& allowed) {
    const std::int64_t stored = StoredEvents(prefix);
    std::printf("%lld batches, %lld events acknowledged, %lld not, %lld stored\n",
                static_cast<long long>(load.batches()), static_cast<long long>(load.acknowledged()),
                static_cast<long long>(load.unacknowledged()), static_cast<long long>(stored));
    EXPECT_GT(load.acknowledged(), 0);
    EXPECT_GE(stored, load.acknowledged()) << "acknowledged events lost";
    EXPECT_LE(stored, load.acknowledged() + load.unacknowledged());
    for (const auto& [answer, count] : load.others()) {
      std::printf("  %lld x %s\n", static_cast<long long>(count), answer.c_str());
      bool ok = false;
      for (std::string_view a : allowed) ok = ok || answer == a;
      EXPECT_TRUE(ok) << count << " x " << answer;
    }
    EXPECT_FALSE(server_->Wait(milliseconds(0)).has_value()) << "the server exited:\n" << server_->Stdout();
  }

  std::string game_;
  std::string dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
};

const std::string kFailure = "500 " + std::string(kStoreFailed);
const std::string kHeartbeatFailure = "heartbeat " + kFailure;

// Lets the load run on for `d`.
void KeepLoading(milliseconds d) { std::this_thread::sleep_for(d); }

// Down for a moment, and for just longer than the pool's fail-fast period after the first
// failures, so that the server returns right after a check of it failed.
TEST_F(FaultStorageTest, MariaDBKilledUnderLoadAndRestarted) {
  for (const milliseconds down : {milliseconds(1500), milliseconds(5300)}) {
    SCOPED_TRACE("down for " + std::to_string(down.count()) + " ms");
    const std::string prefix = "kill" + std::to_string(down.count());
    EventLoad load(port_, prefix, 3, true);
    KeepLoading(milliseconds(800));
    mariadb->Kill();
    KeepLoading(down);
    const auto restart = Clock::now();
    mariadb->Start();
    std::printf("restarted in %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - restart).count()));
    const milliseconds served = ServedAgainWithin(seconds(5));
    EXPECT_LE(served, seconds(5));
    const std::int64_t before = load.acknowledged();
    KeepLoading(milliseconds(700));
    load.Stop();
    EXPECT_GT(load.acknowledged(), before) << "the load was not served after the restart";
    ExpectLoadAccountedFor(load, prefix, {kFailure, kHeartbeatFailure});
  }
}

TEST_F(FaultStorageTest, MariaDBFrozenUnderLoadAndThawed) {
  EventLoad load(port_, "freeze", 3, true);
  KeepLoading(milliseconds(800));
  mariadb->Freeze();
  KeepLoading(milliseconds(2000));
  mariadb->Thaw();
  ServedAgainWithin(seconds(5));
  const std::int64_t before = load.acknowledged();
  KeepLoading(milliseconds(700));
  load.Stop();
  EXPECT_GT(load.acknowledged(), before) << "the load was not served after the thaw";
  ExpectLoadAccountedFor(load, "freeze", {kFailure, kHeartbeatFailure});
}

// Redis only serves the rate limit and presence: ingest goes on without it.
TEST_F(FaultStorageTest, RedisKilledAndFrozenUnderLoad) {
  EventLoad load(port_, "redis", 3, true);
  KeepLoading(milliseconds(500));
  redis->Kill();
  KeepLoading(milliseconds(1500));
  redis->Start();
  KeepLoading(milliseconds(500));
  redis->Freeze();
  KeepLoading(milliseconds(1500));
  redis->Thaw();
  KeepLoading(milliseconds(500));
  load.Stop();
  ExpectLoadAccountedFor(load, "redis", {});
  EXPECT_EQ(load.unacknowledged(), 0);
}

}  // namespace
}  // namespace vardelle::testing
