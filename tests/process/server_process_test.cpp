// The built executable as an operator runs it: command line, configuration failures, start-up
// check outcomes, HTTP and HTTPS serving, and the signal-driven shutdown.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/test_env.h"

namespace vardelle::testing {
namespace {

using std::chrono::seconds;

// Starts the built server as a child process for each scenario and judges it by exit status,
// output and HTTP answers. A test adjusts the settings, which are rendered to YAML in a temporary
// directory and passed by path to the child. Tests that expect service wait for a ready line, send
// requests, signal the process and then read its output. Tests that expect a start-up failure just
// wait for the exit, whose status tells which stage failed. Redis database 0 is shared by the
// tests and flushed before each one, so they must not run at the same time.
struct YamlSettings {
  // Stays 0 in tests where the process exits before serving; the others put a port from FreePort
  // or a socket of their own here.
  int port = 0;
  // HTTPS needs both this and tls_key; with one of them empty the server speaks plain HTTP.
  std::string tls_cert;
  std::string tls_key;
  std::string timezone = "Asia/Shanghai";
  config::MySQLConfig admin;
  config::MySQLConfig game;
  std::string redis_addr;
  std::string server_extra;  // more lines of the server section
};

// Pastes values in without escaping, so a quote or line break in one of them would change the
// document's structure.
std::string Yaml(const YamlSettings& s) {
  // Both database sections share this layout. The password is quoted, so an empty one stays an
  // empty string and digits are not read as a number.
  auto db = [](const char* section, const config::MySQLConfig& c) {
    return std::string(section) + ":\n  host: " + c.host + "\n  port: " + std::to_string(c.port) +
           "\n  database: " + c.database + "\n  username: " + c.username + "\n  password: \"" + c.password +
           "\"\n  max_open_conns: 4\n  max_idle_conns: 2\n";
  };
  // server_extra follows timezone directly and so still belongs to the server section: its lines
  // need a two-space indent and a final line break, as in "  log_format: json\n". The phone number
  // is quoted to remain a string. The app key and the Redis database number must match what the
  // tests send and flush.
  return "server:\n  port: " + std::to_string(s.port) + "\n  log_level: info\n  tls_cert: \"" + s.tls_cert +
         "\"\n  tls_key: \"" + s.tls_key + "\"\n  timezone: " + s.timezone + "\n" + s.server_extra +
         db("admin_db", s.admin) +
         db("game_db", s.game) + "redis:\n  addr: " + s.redis_addr +
         "\n  db: 0\njwt:\n  secret: process-test-secret-0123456789\n  expire_hours: 1\n"
         "init_admin:\n  name: tester\n  phone: \"13900000000\"\n  password: Passw0rdTest\n"
         "ingest:\n  app_key: process-test-key\n";
}

// A port nobody listens on: a socket bound without listen refuses connections.
class ClosedPort {
 public:
  // The port stays reserved while the object lives, so no other process can start listening there
  // during the test. Keep it in scope until the server has exited.
  ClosedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 from the initialisation, which asks the kernel to pick a free port;
    // getsockname then reads back which one it chose.
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The ready lines do not wait for the listening socket, so the first request may come early.
HttpResponse GetHealth(int port, bool tls) {
  // Each attempt opens a new connection, 50 ms after the last failure. Once 10 seconds have passed
  // the next failure is rethrown, which fails the calling test with the real connection error. An
  // HTTP error status is returned like any other answer, not retried.
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (true) {
    try {
      HttpClient client("127.0.0.1", static_cast<std::uint16_t>(port), {.tls = tls});
      return client.Request("GET", "/health");
    } catch (const std::exception&) {
      if (std::chrono::steady_clock::now() > deadline) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

// GoogleTest builds a new fixture for each test, so settings changed by one test do not reach the
// next. Child processes are local to the test body and are therefore gone before TearDown deletes
// their working directory.
class ServerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must name the same database as "db: 0" in Yaml, or state left by an earlier test would reach
    // the server.
    FlushRedis(0);
    settings_.admin = admin_db_.config();
    settings_.game = game_db_.config();
    settings_.redis_addr = RedisTestConfig(0).addr;
    dir_ = MakeTempDir("vardelle-process-");
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // The name matters for its extension, by which the server accepts or refuses a file. Calls with
  // the default name write to the same path, so a loop that changes settings must let one process
  // exit before writing for the next.
  std::string WriteConfig(const YamlSettings& s, const std::string& name = "config.yaml") {
    const std::string path = dir_ + "/" + name;
    WriteFile(path, Yaml(s));
    return path;
  }

  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    // The variable overrides server.timezone, so it has to agree with the default in YamlSettings.
    // emplace leaves an existing entry alone, which lets a test pass its own TZ.
    env.emplace("TZ", "Asia/Shanghai");
    return std::make_unique<ChildProcess>(VARDELLE_SERVER_BIN,
                                          ChildProcess::Options{.args = std::move(args), .env = std::move(env),
                                                                .working_dir = dir_});
  }

  // Runs to completion and returns the exit status.
  int RunToExit(ChildProcess& p, seconds timeout = seconds(60)) {
    auto status = p.Wait(timeout);
    EXPECT_TRUE(status.has_value()) << "still running; stdout:\n" << p.Stdout();
    return status.value_or(-1);
  }

  TempDatabase admin_db_;
  TempDatabase game_db_;
  YamlSettings settings_;
  std::string dir_;
};

// No configuration is written: help has to be answered before the server tries to load one. The
// usage text goes to standard error.
TEST_F(ServerProcessTest, HelpPrintsUsageAndExitsZero) {
  for (const char* flag : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(flag);
    auto p = Start({flag});
    EXPECT_EQ(RunToExit(*p), 0);
    EXPECT_NE(p->Stderr().find("-config string"), std::string::npos) << p->Stderr();
    EXPECT_NE(p->Stderr().find("config file path (default \"configs/config.yaml\")"), std::string::npos);
  }
}

TEST_F(ServerProcessTest, UnknownOptionExitsTwo) {
  auto p = Start({"-verbose"});
  EXPECT_EQ(RunToExit(*p), 2);
  // Standard error carries both the complaint about the option and the usage text.
  EXPECT_NE(p->Stderr().find("flag provided but not defined: -verbose"), std::string::npos) << p->Stderr();
  EXPECT_NE(p->Stderr().find("config file path"), std::string::npos);
}

// The temporary directory holds no configs/config.yaml. Environment variables override values of a
// loaded file but do not stand in for the file itself.
TEST_F(ServerProcessTest, MissingDefaultConfigExitsOneEvenWithEveryVariableSet) {
  auto p = Start({}, {{"SERVER_PORT", "8080"},
                      {"ADMIN_DB_HOST", "127.0.0.1"},
                      {"GAME_DB_HOST", "127.0.0.1"},
                      {"REDIS_ADDR", "127.0.0.1:6379"},
                      {"JWT_SECRET", "x"}});
  EXPECT_EQ(RunToExit(*p), 1);
  // rfind with position 0 can only match at the very start, so this also proves that nothing was
  // printed before the failure.
  EXPECT_EQ(p->Stdout().rfind("load config failed: ", 0), 0u) << p->Stdout();
}

TEST_F(ServerProcessTest, UnsupportedConfigExtensionExitsOne) {
  // The content is the same valid YAML the other tests use, so only the extension can cause the
  // refusal.
  const std::string path = WriteConfig(settings_, "config.ini");
  auto p = Start({"-config", path});
  EXPECT_EQ(RunToExit(*p), 1);
  EXPECT_EQ(p->Stdout().rfind("load config failed: ", 0), 0u) << p->Stdout();
}

TEST_F(ServerProcessTest, UnknownTimezoneExitsEightBeforeConnecting) {
  // A server that connected before checking the zone would run into this port, retry and exit with
  // 3 instead of 8. The 10 second limit and the missing AdminDB text below check the same order.
  ClosedPort nowhere;
  settings_.timezone = "Mars/Olympus_Mons";
  settings_.admin.port = nowhere.port();
  // TZ is bound to server.timezone, so the variable names the zone too.
  auto p = Start({"-config=" + WriteConfig(settings_)}, {{"TZ", settings_.timezone}});
  EXPECT_EQ(RunToExit(*p, seconds(10)), 8);
  const std::string out = p->Stdout();
  EXPECT_EQ(out.rfind("init timezone failed: timex: load location \"Mars/Olympus_Mons\": ", 0), 0u) << out;
  EXPECT_EQ(out.find("AdminDB"), std::string::npos) << out;
}

TEST_F(ServerProcessTest, UnreachableAdminDatabaseExitsThreeAfterTenAttempts) {
  ClosedPort nowhere;
  settings_.admin.port = nowhere.port();
  auto p = Start({"-config", WriteConfig(settings_)});
  // The limit is twice the usual one because the server pauses between its ten attempts.
  EXPECT_EQ(RunToExit(*p, seconds(120)), 3);
  const std::string out = p->Stdout();
  int warnings = 0;
  for (auto pos = out.find("AdminDB 连接失败，正在重试..."); pos != std::string::npos;
       pos = out.find("AdminDB 连接失败，正在重试...", pos + 1)) {
    ++warnings;
  }
  // Nine warnings for ten attempts: each of the first nine failures announces a retry, while the
  // tenth has none to follow and is reported by the [FAIL] line.
  EXPECT_EQ(warnings, 9) << out;
  EXPECT_NE(out.find("[FAIL] AdminDB 连接失败"), std::string::npos) << out;
  EXPECT_NE(out.find("重试10次后失败: "), std::string::npos) << out;
  // The failure line says where it looked and what usually helps.
  const std::string fail_line = out.substr(out.find("[FAIL] AdminDB 连接失败"));
  EXPECT_NE(fail_line.find("\"addr\":\"127.0.0.1:" + std::to_string(nowhere.port()) + "\""), std::string::npos)
      << fail_line;
  EXPECT_NE(fail_line.find("scripts/local-services start"), std::string::npos) << fail_line;
  // Start-up stops at the first database, so the second one is never mentioned.
  EXPECT_EQ(out.find("GameDB"), std::string::npos) << out;
}

TEST_F(ServerProcessTest, UnreachableRedisExitsFive) {
  ClosedPort nowhere;
  settings_.redis_addr = "127.0.0.1:" + std::to_string(nowhere.port());
  auto p = Start({"-config", WriteConfig(settings_)});
  EXPECT_EQ(RunToExit(*p), 5);
  const std::string out = p->Stdout();
  // Shows that both databases are connected before Redis is tried, so exit status 5 really belongs
  // to the Redis stage.
  EXPECT_NE(out.find("GameDB 已连接"), std::string::npos) << out;
  EXPECT_NE(out.find("[FAIL] Redis 连接失败"), std::string::npos) << out;
  EXPECT_NE(out.find("重试3次后失败: "), std::string::npos) << out;
  const std::string fail_line = out.substr(out.find("[FAIL] Redis 连接失败"));
  EXPECT_NE(fail_line.find("\"addr\":\"" + settings_.redis_addr + "\""), std::string::npos) << fail_line;
  EXPECT_NE(fail_line.find("scripts/local-services start"), std::string::npos) << fail_line;
}

TEST_F(ServerProcessTest, FailedMigrationExitsSix) {
  // A view where a table belongs cannot be altered into one.
  auto game = game_db_.Open();
  // The name has to be that of a table the game migration handles, otherwise the view would not be
  // in its way.
  ASSERT_TRUE(game->Exec("CREATE VIEW feedbacks AS SELECT 1 AS id").ok());
  auto p = Start({"-config", WriteConfig(settings_)});
  EXPECT_EQ(RunToExit(*p), 6);
  const std::string out = p->Stdout();
  // The admin schema is migrated first and succeeds, so status 6 comes from the game schema alone.
  EXPECT_NE(out.find("[OK] Admin DB 表结构已同步"), std::string::npos) << out;
  EXPECT_NE(out.find("[FAIL] Game DB 表结构同步失败"), std::string::npos) << out;
}

TEST_F(ServerProcessTest, ServesHttpAndStopsOnSigterm) {
  settings_.port = FreePort();
  // Only one of the TLS files set: plain HTTP.
  settings_.tls_cert = dir_ + "/missing-cert.pem";
  auto p = Start({"-config", WriteConfig(settings_)});
  const std::string ready = "[OK] HTTP API: :" + std::to_string(settings_.port);
  ASSERT_TRUE(p->WaitForOutput(ready, seconds(60))) << p->Stdout();
  EXPECT_NE(p->Stdout().find("---------- 服务就绪 ----------"), std::string::npos);

  HttpResponse health = GetHealth(settings_.port, false);
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"ok"})");

  p->Signal(SIGTERM);
  // 20 seconds leaves room for the 10 second grace period, although no request is in progress
  // here.
  EXPECT_EQ(RunToExit(*p, seconds(20)), 0);
  const std::string out = p->Stdout();
  EXPECT_NE(out.find("Shutting down server...\t{\"signal\":\"received\"}"), std::string::npos) << out;
  EXPECT_NE(out.find("Server stopped"), std::string::npos) << out;
}

TEST_F(ServerProcessTest, JsonLogFormatWritesEveryLineAsAnObjectAndReadyAnswers) {
  settings_.port = FreePort();
  settings_.server_extra = "  log_format: json\n";
  auto p = Start({"-config", WriteConfig(settings_)});
  const std::string ready = R"("message":"[OK] HTTP API: :)" + std::to_string(settings_.port) + "\"";
  ASSERT_TRUE(p->WaitForOutput(ready, seconds(60))) << p->Stdout();
  HttpClient client("127.0.0.1", static_cast<std::uint16_t>(settings_.port));
  const HttpResponse r = client.Request("GET", "/ready");
  EXPECT_EQ(r.status, 200u) << r.body;
  // Sent without a token to produce a 401, whose access-log line is looked for below as
  // saw_refusal.
  EXPECT_EQ(client.Request("GET", "/admin/api/auth/profile").status, 401u);
  p->Signal(SIGTERM);
  EXPECT_EQ(RunToExit(*p, seconds(20)), 0);
  const std::string out = p->Stdout();
  std::size_t lines = 0;
  bool saw_refusal = false;
  // Splits the output at line breaks and also takes a last line without one. For "{}\n{}" the
  // first break is at 2, giving "{}" and at = 3; the second search finds none, takes the rest and
  // sets at to the size, 5, which ends the loop.
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    if (line.empty()) continue;
    ++lines;
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    ASSERT_TRUE(v.is_object()) << line;
    EXPECT_TRUE(v.as_object().contains("time") && v.as_object().contains("level") && v.as_object().contains("message"))
        << line;
    // The message is compared first because at() throws on a missing key, and only request lines
    // are sure to have a status.
    saw_refusal = saw_refusal || (v.at("message") == "HTTP request" && v.at("status") == 401);
  }
  // Without a lower bound, a server that logged nothing would pass the loop above unnoticed.
  EXPECT_GE(lines, 4u) << out;
  EXPECT_TRUE(saw_refusal) << out;
}

TEST_F(ServerProcessTest, BadLogFormatOrMetricsAllowExitsOne) {
  struct Case {
    const char* extra;
    const char* message;
  };
  // Each message is matched as the start of standard output. The second list pairs a valid range
  // with a bad entry, and the message has to name only the bad one.
  const Case cases[] = {
      {"  log_format: xml\n", "load config failed: invalid 'server.log_format': \"xml\" is neither text nor json"},
      {"  metrics_allow: [10.0.0.0/8, nowhere]\n",
       "load config failed: server.metrics_allow: \"nowhere\" is neither an IP address nor a CIDR range"},
  };
  for (const Case& c : cases) {
    settings_.server_extra = c.extra;
    auto p = Start({"-config", WriteConfig(settings_)});
    EXPECT_EQ(RunToExit(*p), 1) << c.extra;
    EXPECT_EQ(p->Stdout().rfind(c.message, 0), 0u) << p->Stdout();
  }
}

TEST_F(ServerProcessTest, RequestOutlivingTheGracePeriodIsCutAndExitIsStillZero) {
  settings_.port = FreePort();
  auto p = Start({"-config", WriteConfig(settings_)});
  ASSERT_TRUE(p->WaitForOutput("[OK] HTTP API: :" + std::to_string(settings_.port), seconds(60))) << p->Stdout();
  ASSERT_EQ(GetHealth(settings_.port, false).status, 200u);

  // A request whose head never completes keeps its connection busy through the shutdown.
  RawConnection stalled("127.0.0.1", static_cast<std::uint16_t>(settings_.port));
  // The blank line that ends a head is left out, so the server goes on waiting for more of it.
  ASSERT_TRUE(stalled.Send("GET /health HTTP/1.1\r\nHost: x\r\n"));
  // Gives the server time to accept the connection and read the partial head; a signal sent sooner
  // might find nothing in progress.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  p->Signal(SIGTERM);
  EXPECT_EQ(RunToExit(*p, seconds(30)), 0);
  // One second below the 10 second grace period, to allow for timer differences. An earlier exit
  // would mean the stalled request was not waited for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(9));
  const std::string out = p->Stdout();
  const auto error = out.find("HTTP server shutdown error");
  // The overrun is logged as an error, yet the exit status above stays 0.
  EXPECT_NE(error, std::string::npos) << out;
  EXPECT_LT(error, out.find("Server stopped")) << out;
}

TEST_F(ServerProcessTest, EnvironmentPortOverridesTheFile) {
  settings_.port = FreePort();
  const int env_port = FreePort();
  // The file and the variable name different ports, and the ready line must show the variable's.
  auto p = Start({"-config", WriteConfig(settings_)}, {{"SERVER_PORT", std::to_string(env_port)}});
  ASSERT_TRUE(p->WaitForOutput("[OK] HTTP API: :" + std::to_string(env_port), seconds(60))) << p->Stdout();
  EXPECT_EQ(GetHealth(env_port, false).status, 200u);
  // Stops with SIGINT where the other tests use SIGTERM, so both signals are covered as orderly
  // shutdowns.
  p->Signal(SIGINT);
  EXPECT_EQ(RunToExit(*p, seconds(20)), 0);
}

TEST_F(ServerProcessTest, ServesHttpsWhenCertificateAndKeyAreSet) {
  const std::string cert = dir_ + "/cert.pem";
  const std::string key = dir_ + "/key.pem";
  // Makes a self-signed certificate valid for one day. With -nodes the key is written unencrypted,
  // so the server can load it without a passphrase.
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=localhost -days 1 -keyout '" + key +
                          "' -out '" + cert + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  settings_.port = FreePort();
  settings_.tls_cert = cert;
  settings_.tls_key = key;
  auto p = Start({"-config", WriteConfig(settings_)});
  ASSERT_TRUE(p->WaitForOutput("[OK] HTTPS API: :" + std::to_string(settings_.port), seconds(60))) << p->Stdout();

  HttpResponse health = GetHealth(settings_.port, true);
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  p->Signal(SIGTERM);
  EXPECT_EQ(RunToExit(*p, seconds(20)), 0);
}

TEST_F(ServerProcessTest, PortInUseIsAFatalServerError) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening is essential: on Linux, sockets that both set SO_REUSEADDR may bind the same port as
  // long as neither listens, so a merely bound one might not block the server.
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The port is taken from the socket held open here, not from FreePort, and stays occupied until
  // the server has exited.
  settings_.port = ntohs(addr.sin_port);

  auto p = Start({"-config", WriteConfig(settings_)});
  EXPECT_EQ(RunToExit(*p), 1);
  close(fd);
  const std::string out = p->Stdout();
  EXPECT_NE(out.find("FATAL\tHTTP server error\t{\"error\":"), std::string::npos) << out;
  EXPECT_NE(out.find("address already in use"), std::string::npos) << out;
  // Never announced as ready: the port was not bound.
  EXPECT_EQ(out.find("服务就绪"), std::string::npos) << out;
  EXPECT_EQ(out.find("[OK] HTTP API"), std::string::npos) << out;
}

TEST_F(ServerProcessTest, ReadyLinesFollowTheBind) {
  settings_.port = FreePort();
  auto p = Start({"-config", WriteConfig(settings_)});
  ASSERT_TRUE(p->WaitForOutput("==============================", seconds(60))) << p->Stdout();
  // Announced, so already accepting: the first attempt connects.
  HttpClient client("127.0.0.1", static_cast<std::uint16_t>(settings_.port));
  EXPECT_EQ(client.Request("GET", "/health").status, 200u);
  const std::string out = p->Stdout();
  EXPECT_LT(out.find("---------- 服务就绪 ----------"), out.find("[OK] HTTP API: :" + std::to_string(settings_.port)));
  p->Signal(SIGTERM);
  EXPECT_EQ(RunToExit(*p, seconds(20)), 0);
}

TEST_F(ServerProcessTest, UploadWithoutAppKeyIsRefusedOnItsHead) {
  settings_.port = FreePort();
  auto p = Start({"-config", WriteConfig(settings_)});
  ASSERT_TRUE(p->WaitForOutput("[OK] HTTP API: :" + std::to_string(settings_.port), seconds(60))) << p->Stdout();
  // The head of a 5 MiB feedback upload, and not a byte more.
  RawConnection conn("127.0.0.1", static_cast<std::uint16_t>(settings_.port));
  // 5242880 is 5 × 1024 × 1024. Since none of the body is sent, a server that read it before
  // checking the key would give no answer within the 20 seconds.
  ASSERT_TRUE(conn.Send("POST /api/v1/feedback HTTP/1.1\r\nHost: x\r\nContent-Length: 5242880\r\n"
                        "Content-Type: multipart/form-data; boundary=b\r\n\r\n"));
  const std::vector<HttpResponse> answers = ParseResponses(conn.ReadAll(seconds(20)));
  ASSERT_EQ(answers.size(), 1u) << conn.received();
  EXPECT_EQ(answers[0].status, 401u);
  EXPECT_EQ(answers[0].body, R"({"code":401001,"message":"invalid app key"})");
  EXPECT_EQ(answers[0].Header("Access-Control-Allow-Origin"), "*");
  // With the body still unsent, the connection cannot carry another request, so the server has to
  // close it after answering.
  EXPECT_TRUE(conn.closed());
  p->Signal(SIGTERM);
  EXPECT_EQ(RunToExit(*p, seconds(20)), 0);
  // Logged once, by the access log.
  const std::string out = p->Stdout();
  const auto first = out.find("HTTP request\t{\"status\":401");
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("HTTP request\t{\"status\":401", first + 1), std::string::npos) << out;
}

TEST_F(ServerProcessTest, BodyMemoryBeyondTheSettingIsRefusedWith503) {
  settings_.port = FreePort();
  settings_.server_extra = "  max_body_memory_mb: 1\n";
  auto p = Start({"-config", WriteConfig(settings_)});
  ASSERT_TRUE(p->WaitForOutput("[OK] HTTP API: :" + std::to_string(settings_.port), seconds(60))) << p->Stdout();
  const auto port = static_cast<std::uint16_t>(settings_.port);
  // One body of 900000 bytes fits into a megabyte, two need 1800000 and do not. With Expect:
  // 100-continue the server answers before any body is sent, so the test can see when the first
  // request has been admitted.
  const std::string head =
      "POST /admin/api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Content-Length: 900000\r\nExpect: 100-continue\r\n\r\n";
  // The first body takes most of the megabyte (the go-ahead says so); the second does not fit.
  {
    RawConnection first("127.0.0.1", port);
    ASSERT_TRUE(first.Send(head));
    // Waiting here fixes the order: the first request holds its share before the second one asks.
    // The first must also stay open until the second is answered.
    ASSERT_NE(first.ReadUntil("100 Continue", seconds(10)).find("100 Continue"), std::string::npos);
    RawConnection second("127.0.0.1", port);
    ASSERT_TRUE(second.Send(head));
    const std::vector<HttpResponse> answers = ParseResponses(second.ReadAll(seconds(20)));
    ASSERT_EQ(answers.size(), 1u) << second.received();
    EXPECT_EQ(answers[0].status, 503u);
    EXPECT_FALSE(answers[0].Header("Retry-After").empty());
  }
  // Both connections have left their block by now, so the unfinished first request does not hold
  // up the shutdown.
  p->Signal(SIGTERM);
  EXPECT_EQ(RunToExit(*p, seconds(20)), 0);
}

}  // namespace
}  // namespace vardelle::testing
