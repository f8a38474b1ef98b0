// The built executable under a failure that repeats on every request: its log stays bounded.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/server_config.h"
#include "support/test_env.h"

namespace vardelle::testing {
namespace {

using std::chrono::seconds;

// Of the log lines of `entry`: those written as they happened, and the sum of the counts that
// the other ones report.
struct Tally {
  std::int64_t written = 0;
  std::int64_t counted = 0;
};

Tally TallyOf(std::string_view out, std::string_view entry) {
  Tally t;
  constexpr std::string_view kCount = "\"suppressed\":";
  for (std::size_t at = out.find(entry); at != std::string_view::npos; at = out.find(entry, at + entry.size())) {
    const std::string_view line = out.substr(at, out.find('\n', at) - at);
    const std::size_t count = line.find(kCount);
    if (count == std::string_view::npos) {
      ++t.written;
    } else {
      t.counted += std::stoll(std::string(line.substr(count + kCount.size())));
    }
  }
  return t;
}

// Every batch fails at the insert the same way (a session id longer than its column), as every
// request does while the game database is down: the error and its access-log line are written
// once, with one stack trace each, and the repeats are counted.
TEST(RepeatedErrorsProcessTest, ARepeatedStoreFailureIsLoggedOnceWithItsCount) {
  FlushRedis(0);
  TempDatabase admin_db;
  TempDatabase game_db;
  const std::string dir = MakeTempDir("vardelle-repeats-");
  const int port = FreePort();
  WriteFile(dir + "/config.yaml", ServerYaml({.port = port,
                                                  .admin = admin_db.config(),
                                                  .game = game_db.config(),
                                                  .redis_addr = RedisTestConfig(0).addr,
                                                  .ingest_lines = "  events_per_min: 1000\n"}));
  ChildProcess p(VARDELLE_SERVER_BIN,
                 {.args = {"-config", dir + "/config.yaml"}, .env = {{"TZ", "Asia/Shanghai"}}, .working_dir = dir});
  ASSERT_TRUE(p.WaitForOutput("[OK] HTTP API: :" + std::to_string(port), seconds(60))) << p.Stdout();

  constexpr int kRequests = 40;
  const std::string batch =
      R"({"device_id":"dev-1","session_id":")" + std::string(65, 's') + R"(","events":[{"name":"a"}]})";
  std::unique_ptr<HttpClient> client;
  for (const auto deadline = std::chrono::steady_clock::now() + seconds(10); !client;) {
    try {
      client = std::make_unique<HttpClient>("127.0.0.1", static_cast<std::uint16_t>(port));
    } catch (const std::exception&) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no connection";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  for (int i = 0; i < kRequests; ++i) {
    HttpResponse r = client->Request("POST", "/api/v1/events", batch,
                                     {{"X-App-Key", "process-test-key"}, {"Content-Type", "application/json"}});
    ASSERT_EQ(r.status, 500u) << r.body;
  }
  p.Signal(SIGTERM);
  ASSERT_EQ(p.Wait(seconds(20)), std::optional<int>(0)) << p.Stdout();

  const std::string out = p.Stdout();
  // Each entry once (more often only if the requests took longer than the interval), and the
  // others counted, reported at the latest on the orderly exit.
  for (std::string_view entry : {"\tERROR\tingest: insert events failed\t", "\tERROR\tHTTP request\t"}) {
    SCOPED_TRACE(entry);
    const Tally t = TallyOf(out, entry);
    EXPECT_GE(t.written, 1);
    EXPECT_LE(t.written, kRequests / 4) << out;
    EXPECT_EQ(t.written + t.counted, kRequests) << out;
  }
  // Stack traces only come with the entries written, not with the counts.
  EXPECT_LT(out.size(), 64u * 1024) << out;
}

}  // namespace
}  // namespace vardelle::testing
