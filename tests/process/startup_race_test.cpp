// Several instances of the built server started at the same moment on empty databases: the
// schema migrations take turns, and every instance comes up.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_env.h"

namespace vardelle::testing {
namespace {

using std::chrono::seconds;

std::string Yaml(int port, const config::MySQLConfig& admin, const config::MySQLConfig& game,
                 const std::string& redis_addr) {
  auto db = [](const char* section, const config::MySQLConfig& c) {
    return std::string(section) + ":\n  host: " + c.host + "\n  port: " + std::to_string(c.port) +
           "\n  database: " + c.database + "\n  username: " + c.username + "\n  password: \"" + c.password +
           "\"\n  max_open_conns: 4\n  max_idle_conns: 2\n";
  };
  return "server:\n  port: " + std::to_string(port) + "\n  log_level: info\n  timezone: Asia/Shanghai\n" +
         db("admin_db", admin) + db("game_db", game) + "redis:\n  addr: " + redis_addr +
         "\n  db: 0\njwt:\n  secret: process-test-secret-0123456789\n  expire_hours: 1\n"
         "ingest:\n  app_key: process-test-key\n";
}

TEST(StartupRaceTest, InstancesStartedTogetherOnEmptyDatabasesAllComeUp) {
  constexpr int kRounds = 3;
  constexpr int kInstances = 3;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDatabase admin;
    TempDatabase game;
    const std::string dir = MakeTempDir("vardelle-race-");
    std::vector<int> ports;
    std::vector<std::unique_ptr<ChildProcess>> servers;
    for (int i = 0; i < kInstances; ++i) {
      ports.push_back(FreePort());
      const std::string path = dir + "/config" + std::to_string(i) + ".yaml";
      WriteFile(path, Yaml(ports.back(), admin.config(), game.config(), RedisTestConfig(0).addr));
      servers.push_back(std::make_unique<ChildProcess>(
          VARDELLE_SERVER_BIN, ChildProcess::Options{.args = {"-config", path},
                                                     .env = {{"TZ", "Asia/Shanghai"}},
                                                     .working_dir = dir}));
    }
    for (int i = 0; i < kInstances; ++i) {
      ChildProcess& p = *servers[i];
      ASSERT_TRUE(p.WaitForOutput("[OK] HTTP API: :" + std::to_string(ports[i]), seconds(90)))
          << "instance " << i << " exited with " << p.Wait(seconds(1)).value_or(-1) << ":\n"
          << p.Stdout();
      EXPECT_NE(p.Stdout().find("[OK] Admin DB 表结构已同步"), std::string::npos);
      EXPECT_NE(p.Stdout().find("[OK] Game DB 表结构已同步"), std::string::npos);
    }
    for (auto& p : servers) p->Signal(SIGTERM);
    for (auto& p : servers) EXPECT_EQ(p->Wait(seconds(30)), 0) << p->Stdout();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
}

}  // namespace
}  // namespace vardelle::testing
