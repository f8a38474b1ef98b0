// Several instances of the built server started at the same moment on empty databases: the
// schema migrations take turns, and every instance comes up.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/server_config.h"
#include "support/test_env.h"

namespace vardelle::testing {
namespace {

using std::chrono::seconds;

// Starts three servers per round on one pair of databases and runs three rounds, so that the
// timing of the race varies. The instances differ only in port and config file; they share both
// databases, the Redis address and the working directory. Each must print its HTTP line, then exit
// with 0 on SIGTERM.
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
      WriteFile(path, ServerYaml({.port = ports.back(),
                              .admin = admin.config(),
                              .game = game.config(),
                              .redis_addr = RedisTestConfig(0).addr}));
      servers.push_back(std::make_unique<ChildProcess>(
          VARDELLE_SERVER_BIN, ChildProcess::Options{.args = {"-config", path},
                                                     .env = {{"TZ", "Asia/Shanghai"}},
                                                     .working_dir = dir}));
    }
    // Waiting inside the launch loop would let one instance finish its migrations before the next
    // had started.
    for (int i = 0; i < kInstances; ++i) {
      ChildProcess& p = *servers[i];
      // The streamed text is evaluated only on failure, so the extra Wait costs a passing run
      // nothing; -1 means no exit status came within that second.
      ASSERT_TRUE(p.WaitForOutput("[OK] HTTP API: :" + std::to_string(ports[i]), seconds(90)))
          << "instance " << i << " exited with " << p.Wait(seconds(1)).value_or(-1) << ":\n"
          << p.Stdout();
      // Looks at the output collected so far without waiting.
      EXPECT_NE(p.Stdout().find("[OK] Admin DB 表结构已同步"), std::string::npos);
      EXPECT_NE(p.Stdout().find("[OK] Game DB 表结构已同步"), std::string::npos);
    }
    // Signals all before waiting for any, so the shutdowns overlap too.
    for (auto& p : servers) p->Signal(SIGTERM);
    for (auto& p : servers) EXPECT_EQ(p->Wait(seconds(30)), 0) << p->Stdout();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
}

}  // namespace
}  // namespace vardelle::testing
