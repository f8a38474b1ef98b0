/*
 * Runs the startup check against temporary MySQL databases and a test Redis, then compares its
 * result and its log with what is expected. The fixture builds a working config, and tests change
 * it to break, delay or misconfigure one part before they run the check through RunCheck, which
 * captures stdout, stores the result and returns the log entries. A local proxy plays a database
 * that starts answering late. The last test calls the variant that ends the process, so it runs
 * that one in a child process.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "logger/logger.h"
#include "startup/check.h"
#include "support/process.h"
#include "support/test_env.h"

namespace vardelle::startup {
namespace {

using namespace std::chrono_literals;
using ::vardelle::testing::TempDatabase;

// Keeps the retry tests quick, since a dependency that stays down is retried until its attempts
// run out.
constexpr CheckOptions kShortWaits{.mysql_wait = 20ms, .redis_wait = 20ms};

// GoogleTest allows one stdout capture at a time, so `fn` must not start its own.
std::string Captured(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  // Must come before the capture ends, so that log output written out here still lands in the
  // returned text.
  logger::Sync();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// Entry lines of the log ("hh:mm:ss<TAB>LEVEL<TAB>message..."), stack trace lines left out.
std::vector<std::string> Entries(const std::string& out) {
  // Matches exactly nine characters, eight for the time and one tab, which is the length cut off
  // below.
  static const std::regex entry(R"(^\d\d:\d\d:\d\d\t)");
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t end = out.find('\n', start);
    // A last line without a newline is still read; `start` then becomes `out.size() + 1` and the
    // loop ends.
    if (end == std::string::npos) end = out.size();
    std::string line = out.substr(start, end - start);
    // Dropping the time makes entries comparable with fixed strings: "12:34:56<TAB>INFO<TAB>x"
    // becomes "INFO<TAB>x".
    if (std::regex_search(line, entry)) lines.push_back(line.substr(9));
    start = end + 1;
  }
  return lines;
}

// Counts lines, not occurrences: a line that holds `text` twice adds one.
int CountContaining(const std::vector<std::string>& lines, std::string_view text) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(text) != std::string::npos ? 1 : 0;
  return n;
}

// Forwards a local port to the test MySQL server once Listen() is called; until then the port
// refuses connections.
class DelayedProxy {
 public:
  // The port is picked here but not bound, so a test can put it in the config before anything
  // listens on it.
  explicit DelayedProxy(int target_port)
      : port_(::vardelle::testing::FreePort()), target_(target_port) {}
  // The order matters. Joining the acceptor first means `fds_` and `pumps_` no longer change, the
  // shutdown wakes pumps blocked in read, and descriptors are closed only after the pumps have
  // ended, so no pump can touch a reused descriptor number.
  ~DelayedProxy() {
    stop_ = true;
    // Not joinable when Listen() was never called or failed.
    if (acceptor_.joinable()) acceptor_.join();
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    for (std::thread& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
    if (listener_ >= 0) ::close(listener_);
  }

  int port() const { return port_; }

  // Call at most once: assigning to `acceptor_` while it holds a running thread would terminate
  // the process. `listener_` is set before the thread starts, so Accept() can read it without a
  // lock.
  void Listen() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = Loopback(port_);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0) {
      ADD_FAILURE() << "proxy cannot listen on " << port_;
      return;
    }
    acceptor_ = std::thread([this] { Accept(); });
  }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  void Accept() {
    while (!stop_) {
      pollfd p{.fd = listener_, .events = POLLIN, .revents = 0};
      // The 50 ms timeout lets the loop notice `stop_` even when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr = Loopback(target_);
      // When the target cannot be reached, only this client is dropped and the proxy goes on
      // accepting.
      if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      // Only the acceptor thread appends to these vectors while it runs, and the destructor reads
      // them after joining it, so they need no mutex. Each connection gets one pump per direction,
      // because either side may send first.
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back(Pump, client, server);
      pumps_.emplace_back(Pump, server, client);
    }
  }

  // Copies one direction until end of file, an error or a short write, then passes the end on by
  // shutting down the write side of `to`. It closes nothing, because the pump for the other
  // direction uses the same two descriptors.
  static void Pump(int from, int to) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (::write(to, buf, static_cast<std::size_t>(n)) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  int port_;
  int target_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;
  std::vector<int> fds_;
};

// Members are destroyed in reverse order, so the handles in `result_` go before the temporary
// databases they are connected to.
class StartupCheckTest : public ::testing::Test {
 protected:
  // Also called again inside a test to restore the config between cases; it only assigns fields,
  // so repeating it is harmless.
  void SetUp() override {
    cfg_.server.log_level = "info";
    cfg_.admin_db = admin_.config();
    cfg_.game_db = game_.config();
    cfg_.redis = ::vardelle::testing::RedisTestConfig();
    cfg_.jwt.secret = "0123456789abcdef-long-enough";
    cfg_.init_admin = {.name = "超级管理员", .phone = "13800000000", .password = "Init-Pass-123"};
  }

  // Runs the check, keeping its log lines and its outcome.
  std::vector<std::string> RunCheck(const CheckOptions& options = kShortWaits) {
    // The assignment also destroys the handles kept from an earlier run in the same test.
    const std::string out = Captured([&] { result_ = startup::Run(cfg_, options); });
    raw_ = out;
    return Entries(out);
  }

  // Gives 0 when the check returned handles, but also before the first run, when `result_` holds
  // the int 0.
  int exit_status() const {
    const int* status = std::get_if<int>(&result_);
    return status == nullptr ? 0 : *status;
  }

  TempDatabase admin_;
  TempDatabase game_;
  config::Config cfg_;
  std::variant<Dependencies, int> result_{0};
  std::string raw_;
};

TEST_F(StartupCheckTest, HealthyDependenciesGiveHandlesAndTheFullReport) {
  const std::vector<std::string> lines = RunCheck();
  ASSERT_EQ(exit_status(), 0) << raw_;
  Dependencies& deps = std::get<Dependencies>(result_);
  ASSERT_TRUE(deps.admin_db && deps.game_db && deps.redis);
  // The test creates no tables itself, so these queries also show that the schema sync did.
  EXPECT_TRUE(deps.game_db->Query("SELECT COUNT(*) FROM daily_stats").ok());
  EXPECT_TRUE(deps.admin_db->Query("SELECT COUNT(*) FROM admins").ok());
  EXPECT_TRUE(deps.redis->Command({"PING"}).ok());

  const std::string admin_target =
      cfg_.admin_db.host + ":" + std::to_string(cfg_.admin_db.port) + "/" + cfg_.admin_db.database;
  const std::string game_target =
      cfg_.game_db.host + ":" + std::to_string(cfg_.game_db.port) + "/" + cfg_.game_db.database;
  const std::vector<std::string> want = {
      "INFO\t========== 服务启动 ==========",
      "INFO\t---------- 依赖检查 ----------",
      "INFO\tAdminDB 已连接",
      "INFO\tGameDB 已连接",
      "INFO\tRedis 已连接",
      "INFO\t[OK] Admin DB 表结构已同步",
      "INFO\t[OK] Game DB 表结构已同步",
      "INFO\t[OK] AdminDB: " + admin_target,
      "INFO\t[OK] GameDB: " + game_target,
      "INFO\t[OK] Redis: " + cfg_.redis.addr,
      "INFO\t[OK] JWT Secret: 已配置",
      "INFO\t------------------------------",
      "INFO\t[OK] InitAdmin: 超级管理员 (13800000000)",
  };
  // Compares the whole list, so an extra, missing or reordered entry fails as well as a changed
  // level.
  EXPECT_EQ(lines, want) << raw_;
  for (const std::string& secret :
       {cfg_.admin_db.password, cfg_.init_admin.password, cfg_.jwt.secret}) {
    // Searches the raw text, so lines that Entries() leaves out are covered too.
    EXPECT_EQ(raw_.find(secret), std::string::npos) << "log shows a secret";
  }
}

TEST_F(StartupCheckTest, JwtSecretWarnings) {
  struct Case {
    std::string secret;
    std::string line;
  };
  // The limit is 16 and counts bytes: 10 characters warn, exactly 16 pass, and five Chinese
  // characters of three UTF-8 bytes each are reported as 15. The fourth secret is long enough, yet
  // is still reported as a default value.
  const Case cases[] = {
      {"0123456789", "WARN\t[!!] JWT Secret: 长度仅10字符，建议至少16字符"},
      {"0123456789abcdef", "INFO\t[OK] JWT Secret: 已配置"},
      {"", "WARN\t[!!] JWT Secret: 使用默认值或为空，生产环境必须修改 jwt.secret"},
      {"jwt-key-placeholder-for-testing-x",
       "WARN\t[!!] JWT Secret: 使用默认值或为空，生产环境必须修改 jwt.secret"},
      {"一二三四五", "WARN\t[!!] JWT Secret: 长度仅15字符，建议至少16字符"},
  };
  for (const Case& c : cases) {
    cfg_.jwt.secret = c.secret;
    const std::vector<std::string> lines = RunCheck();
    ASSERT_EQ(exit_status(), 0) << raw_;
    // The two counts together mean that the expected line is the only one about the secret.
    EXPECT_EQ(CountContaining(lines, "JWT Secret"), 1) << c.secret;
    EXPECT_EQ(CountContaining(lines, c.line), 1) << c.secret << "\n" << raw_;
    // An empty string is found at position 0 of any text, so the search would fail for it.
    if (!c.secret.empty()) {
      EXPECT_EQ(raw_.find(c.secret), std::string::npos);
    }
  }
}

TEST_F(StartupCheckTest, InitAdminWithoutPhoneIsWarned) {
  // A name and a password are present, so the missing phone alone must draw the warning.
  cfg_.init_admin = {.name = "有名字", .phone = "", .password = "x"};
  const std::vector<std::string> lines = RunCheck();
  ASSERT_EQ(exit_status(), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "WARN\t[!!] init_admin 未配置，首次启动不会创建管理员");
}

TEST_F(StartupCheckTest, DatabaseAnsweringLateDrawsRetryWarnings) {
  // The proxy must read the real port before the next line replaces it in the config.
  DelayedProxy proxy(static_cast<int>(cfg_.admin_db.port));
  cfg_.admin_db.port = proxy.port();
  std::thread opener([&] {
    std::this_thread::sleep_for(150ms);
    proxy.Listen();
  });
  // Waits long enough that the ten attempts cannot all fall before the port opens.
  const std::vector<std::string> lines = RunCheck({.mysql_wait = 60ms, .redis_wait = 20ms});
  // Joined before the first ASSERT, because an early return with the thread still joinable would
  // terminate the process.
  opener.join();
  ASSERT_EQ(exit_status(), 0) << raw_;

  std::vector<std::string> warnings;
  for (const std::string& l : lines) {
    if (l.find("AdminDB 连接失败，正在重试...") != std::string::npos) warnings.push_back(l);
  }
  ASSERT_GE(warnings.size(), 1u) << raw_;
  // Nine at most, since a tenth failed attempt ends the check with a [FAIL] entry instead of
  // another retry warning.
  ASSERT_LE(warnings.size(), 9u) << raw_;
  for (std::size_t i = 0; i < warnings.size(); ++i) {
    EXPECT_TRUE(warnings[i].starts_with("WARN\t")) << warnings[i];
    // Attempts must count up from 1 without gaps. The comma or brace after the number keeps 1 from
    // matching 10.
    EXPECT_TRUE(std::regex_search(warnings[i],
                                  std::regex("\"attempt\": ?" + std::to_string(i + 1) + "[,}]")))
        << warnings[i];
    EXPECT_NE(warnings[i].find("\"error\""), std::string::npos) << warnings[i];
  }
  EXPECT_EQ(CountContaining(lines, "INFO\tAdminDB 已连接"), 1);
  EXPECT_EQ(CountContaining(lines, "[FAIL]"), 0);
}

TEST_F(StartupCheckTest, UnreachableDependencyEndsWithItsExitStatus) {
  struct Case {
    const char* what;
    std::function<void(config::Config&)> breakit;
    int status;
    const char* fail_line;
    const char* retry_line;
    // One less than the number of attempts, as the last failure gives the fail line: 10 attempts
    // give 9 warnings, 3 give 2.
    int warnings;
    const char* error_prefix;
    // Text of the step that would come next. Its absence shows that the check stops at the first
    // failure, in the order admin database, game database, Redis, schema sync.
    const char* never_tried;
  };
  const int closed = ::vardelle::testing::FreePort();
  const Case cases[] = {
      {"admin db", [&](config::Config& c) { c.admin_db.port = closed; }, kExitAdminDB,
       "ERROR\t[FAIL] AdminDB 连接失败", "WARN\tAdminDB 连接失败，正在重试...", 9,
       "重试10次后失败: ", "GameDB"},
      {"game db", [&](config::Config& c) { c.game_db.port = closed; }, kExitGameDB,
       "ERROR\t[FAIL] GameDB 连接失败", "WARN\tGameDB 连接失败，正在重试...", 9,
       "重试10次后失败: ", "Redis"},
      {"redis", [&](config::Config& c) { c.redis.addr = "127.0.0.1:" + std::to_string(closed); },
       kExitRedis, "ERROR\t[FAIL] Redis 连接失败", "WARN\tRedis 连接失败，正在重试...", 2,
       "重试3次后失败: ", "表结构"},
  };
  for (const Case& c : cases) {
    // Undoes the change made by the previous case, so that only one dependency is broken at a
    // time.
    SetUp();
    c.breakit(cfg_);
    const std::vector<std::string> lines = RunCheck();
    EXPECT_EQ(exit_status(), c.status) << c.what;
    EXPECT_EQ(CountContaining(lines, c.retry_line), c.warnings) << c.what << "\n" << raw_;
    for (int attempt = 1; attempt <= c.warnings; ++attempt) {
      // `substr(5)` cuts "WARN" and its tab, leaving the message to be matched in the raw log
      // along with its attempt number.
      EXPECT_TRUE(std::regex_search(
          raw_, std::regex(std::string(c.retry_line).substr(5) + R"(\t\{"attempt": ?)" +
                           std::to_string(attempt) + ",")))
          << c.what << " attempt " << attempt;
    }
    ASSERT_FALSE(lines.empty());
    const std::string& last = lines.back();
    EXPECT_TRUE(last.starts_with(c.fail_line)) << c.what << ": " << last;
    EXPECT_TRUE(std::regex_search(last, std::regex(std::string(R"("error": ?")") + c.error_prefix)))
        << last;
    EXPECT_EQ(CountContaining(lines, c.never_tried), 0) << c.what;
  }
}

TEST_F(StartupCheckTest, MigrationFailureEndsWithStatusSix) {
  struct Case {
    const char* what;
    // Gets open connections to both databases and leaves a table in one of them that the schema
    // sync cannot convert.
    std::function<void(database::MySQL& admin, database::MySQL& game)> breakit;
    const char* fail_line;
  };
  const Case cases[] = {
      {"admin schema",
       [](database::MySQL& admin, database::MySQL&) {
         // Duplicate phones make the unique index impossible.
         ASSERT_TRUE(admin
                         .Exec("CREATE TABLE admins (id BIGINT UNSIGNED NOT NULL PRIMARY KEY, "
                               "name VARCHAR(64) NOT NULL, phone VARCHAR(32) NOT NULL)")
                         .ok());
         ASSERT_TRUE(admin
                         .Exec("INSERT INTO admins VALUES (?, ?, ?), (?, ?, ?)",
                               {1, "a", "138", 2, "b", "138"})
                         .ok());
       },
       "ERROR\t[FAIL] Admin DB 表结构同步失败"},
      {"game schema",
       [](database::MySQL&, database::MySQL& game) {
         // Text that is no time cannot become datetime(3).
         ASSERT_TRUE(game.Exec("CREATE TABLE feedbacks (id BIGINT UNSIGNED NOT NULL PRIMARY KEY, "
                               "created_at VARCHAR(20))")
                         .ok());
         ASSERT_TRUE(game.Exec("INSERT INTO feedbacks VALUES (?, ?)", {1, "not a time"}).ok());
       },
       "ERROR\t[FAIL] Game DB 表结构同步失败"},
  };
  for (const Case& c : cases) {
    // Fresh databases for each case, so the bad table of one cannot affect the next; the fixture's
    // own pair is not used here.
    TempDatabase admin;
    TempDatabase game;
    cfg_.admin_db = admin.config();
    cfg_.game_db = game.config();
    // The temporary connections live until this statement ends, so they are closed before the
    // check runs.
    c.breakit(*admin.Open(), *game.Open());
    const std::vector<std::string> lines = RunCheck();
    EXPECT_EQ(exit_status(), kExitMigration) << c.what;
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().starts_with(c.fail_line)) << lines.back();
    EXPECT_TRUE(std::regex_search(lines.back(), std::regex(R"("error": ?"Error )")))
        << lines.back();
    result_ = 0;  // the handles go before their databases
  }
}

TEST_F(StartupCheckTest, CheckEndsTheProcessWithTheStatus) {
  std::unique_ptr<database::MySQL> db = admin_.Open();
  ASSERT_TRUE(db->Exec("CREATE TABLE admins (id BIGINT UNSIGNED NOT NULL PRIMARY KEY, name "
                       "VARCHAR(64) NOT NULL, phone VARCHAR(32) NOT NULL)")
                  .ok());
  // Both rows share the phone "1", which blocks the unique index just as in the admin schema case
  // above.
  ASSERT_TRUE(
      db->Exec("INSERT INTO admins VALUES (?, ?, ?), (?, ?, ?)", {1, "a", "1", 2, "b", "1"}).ok());
  // This style starts the test binary again and runs this test from the beginning in the child, so
  // the setup above is executed there too, instead of forking a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Check(cfg_), ::testing::ExitedWithCode(kExitMigration), "");
}

}  // namespace
}  // namespace vardelle::startup
