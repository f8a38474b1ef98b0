/*
 * Builds the whole ingest stack inside the test process and talks to it over real HTTP. Service
 * opens the log, database and Redis, wires repositories, intake and handler into a router, and
 * starts the server last, so that a request only meets finished parts. Tests send requests with
 * HttpClient, often through Service::Post, check replies with ExpectAnswer, and read the effects
 * back through db(), redis(), Count() and Log(). The logger and the Redis database kRedisDB are
 * shared by the process, so a second live Service would take over the first one's log and flush
 * its counters.
 */
#pragma once

// The three client endpoints with their guards, as the route table mounts them, served on an
// ephemeral port over a TempDatabase with the game schema and the test Redis, for the ingest
// HTTP tests. The log goes to a file that tests can read back.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "api/client_address.h"
#include "api/middleware/appkey.h"
#include "api/middleware/cors.h"
#include "api/middleware/logger.h"
#include "api/middleware/ratelimit.h"
#include "api/middleware/recovery.h"
#include "database/migrate.h"
#include "feedback/repository.h"
#include "http/router.h"
#include "http/server.h"
#include "ingest/handler.h"
#include "ingest/repository.h"
#include "logger/testing.h"
#include "startup/schema.h"
#include "support/envelope.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/test_env.h"
#include "support/test_server.h"
#include "timex/timex.h"

namespace vardelle::ingest::testing {

using namespace std::chrono_literals;
using ::vardelle::testing::HttpClient;
using ::vardelle::testing::HttpHeaders;
using ::vardelle::testing::HttpResponse;

// A Redis database of these tests alone, so other suites' FLUSHDB cannot reset our counters.
inline constexpr std::int64_t kRedisDB = 7;
// Serves both as the configured key and as the header Service::Post sends, so the two agree unless
// a test changes one of them.
inline constexpr std::string_view kAppKey = "test-app-key-0123456789";

// The defaults of the configuration, except limits high enough not to get in the way.
inline config::IngestConfig DefaultIngestConfig() {
  // upload_dir is not set here; Service fills it in when it is empty.
  config::IngestConfig c;
  c.app_key = std::string(kAppKey);
  c.max_screenshot_kb = 2048;
  c.events_per_min = 100000;
  c.heartbeat_per_min = 100000;
  c.feedback_per_10min = 100000;
  c.events_retention_days = 90;
  return c;
}

struct ServiceOptions {
  config::IngestConfig ingest = DefaultIngestConfig();
  std::vector<std::string> trusted_proxies;
  // Empty: the test Redis.
  std::string redis_addr;
  // The rate limits' clock; empty: the real one.
  api::middleware::Clock clock;
};

// A redis-server of one test alone, which the test may stop to see Redis fail.
class PrivateRedis {
 public:
  // The constructor returns only once the server accepts connections, so a Service can be pointed
  // at addr() right away.
  PrivateRedis() : port_(::vardelle::testing::FreePort()) {
    process_ = std::make_unique<::vardelle::testing::ChildProcess>(
        "/usr/bin/redis-server",
        ::vardelle::testing::ChildProcess::Options{
            .args = {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                     "--appendonly", "no"},
            .env = {},
            .working_dir = ""});
    // Redis prints this line when it is ready. After 10 seconds without it the captured output
    // goes into the exception.
    if (!process_->WaitForOutput("Ready to accept connections", 10s)) {
      throw std::runtime_error("private redis-server did not start: " + process_->Stdout());
    }
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // Kills the server; its port is closed from then on.
  void Stop() {
    // SIGKILL cannot be caught, so the server gets no orderly shutdown; the wait then gives the
    // process time to be gone before the test goes on.
    process_->Signal(SIGKILL);
    (void)process_->Wait(10s);
  }

 private:
  int port_;
  std::unique_ptr<::vardelle::testing::ChildProcess> process_;
};

class Service {
 public:
  // Each step uses what earlier steps built, so their order matters. A failure throws instead of
  // leaving a half-built stack to the tests.
  explicit Service(ServiceOptions options = {}) : options_(std::move(options)) {
    // A static local runs once per process, however many Services are made; if it throws, the next
    // Service tries again. The zone decides which calendar day timex::DayString gives for an
    // instant.
    static const bool zone = [] {
      if (!timex::Init("Asia/Shanghai").ok()) throw std::runtime_error("timex::Init failed");
      return true;
    }();
    (void)zone;

    log_path_ = ::vardelle::testing::MakeTempDir("ingest-log") + "/log.txt";
    // O_TRUNC starts with an empty log, O_APPEND puts each write at the end, and O_CLOEXEC keeps
    // the descriptor out of programs executed later.
    log_fd_ = ::open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd_ < 0) throw std::runtime_error("cannot open " + log_path_);
    logger::InitForTest(logger::Level::kDebug, log_fd_);

    upload_dir_ = ::vardelle::testing::MakeTempDir("ingest-uploads") + "/data/uploads";
    // A directory given in the options wins over the temporary one. After these two lines
    // upload_dir_ and the configuration name the same path, which the constructor itself does not
    // create.
    if (options_.ingest.upload_dir.empty()) options_.ingest.upload_dir = upload_dir_;
    upload_dir_ = options_.ingest.upload_dir;

    db_ = database_.Open();
    Status migrated = database::AutoMigrate(*db_, startup::GameSchema());
    if (!migrated.ok()) throw std::runtime_error("migration failed: " + migrated.error().message());

    config::RedisConfig rc = ::vardelle::testing::RedisTestConfig(kRedisDB);
    // A private server is used at database 0 and not flushed; the shared one is flushed, so that
    // counters left by an earlier test cannot cause a 429 here.
    if (!options_.redis_addr.empty()) {
      rc.addr = options_.redis_addr;
      rc.db = 0;
    } else {
      ::vardelle::testing::FlushRedis(kRedisDB);
    }
    Result<std::unique_ptr<database::Redis>> redis = database::Redis::Open(rc);
    if (!redis.ok()) throw std::runtime_error("redis: " + redis.error().message());
    redis_ = std::move(*redis);

    // Must be filled before the server starts, because the client_ip callback below reads it for
    // requests.
    Result<api::ClientAddress> addresses = api::ClientAddress::Parse(options_.trusted_proxies);
    if (!addresses.ok()) throw std::runtime_error(addresses.error().message());
    addresses_ = std::move(*addresses);

    repo_ = std::make_unique<Repository>(*db_);
    feedbacks_ = std::make_unique<feedback::Repository>(*db_);
    // The qualifier is needed: a bare Service in this namespace means the fixture class itself.
    intake_ = std::make_unique<ingest::Service>(ingest::ServiceParts{
        .repo = *repo_, .feedbacks = *feedbacks_, .redis = *redis_, .upload_dir = options_.ingest.upload_dir});
    handler_ = std::make_unique<Handler>(*intake_, options_.ingest);
    // Dereferences redis_ and handler_, so both must exist by now.
    BuildRouter();

    // Port 0 lets the system pick a free port, which port() reports. The client_ip callback
    // captures this, so the Service must stay at one address while the server runs.
    server_ = std::make_unique<::vardelle::testing::TestServer>(
        *router_, http::ServerOptions{.host = "127.0.0.1",
                                      .port = 0,
                                      .tls_cert = "",
                                      .tls_key = "",
                                      .io_threads = 2,
                                      .worker_threads = 8,
                                      .header_limit = 16 * 1024,
                                      .head_timeout = 30s,
                                      .body_timeout = 300s,
                                      .idle_timeout = 75s,
                                      .client_ip = [this](const http::Request& r) {
                                        return addresses_.Resolve(r);
                                      }});
  }

  // The server goes down first, while the router, handler and log that its threads use still
  // exist.
  ~Service() {
    (void)server_->Stop(std::chrono::steady_clock::now() + 10s);
    server_.reset();
    // The logger must leave the file before the descriptor is closed, or later lines would go to a
    // closed number or to whatever file reuses it.
    logger::InitForTest(logger::Level::kInfo, STDOUT_FILENO);
    ::close(log_fd_);
  }

  std::uint16_t port() const { return server_->port(); }
  database::MySQL& db() { return *db_; }
  database::Redis& redis() { return *redis_; }
  Repository& repo() { return *repo_; }
  const std::string& upload_dir() const { return upload_dir_; }
  const config::IngestConfig& config() const { return options_.ingest; }

  // POST with the app key (unless `headers` bring their own X-App-Key).
  HttpResponse Post(HttpClient& client, std::string_view path, std::string_view body,
                    HttpHeaders headers = {}) const {
    // The name is compared with exact case, and a header with an empty value still counts as the
    // caller's own. To send no key at all, call client.Request directly.
    bool has_key = false;
    for (const auto& [name, value] : headers) has_key = has_key || name == "X-App-Key";
    if (!has_key) headers.emplace_back("X-App-Key", std::string(kAppKey));
    return client.Request("POST", path, body, headers);
  }

  // Feedback body sinks the server asked for: none while it collects bodies whole.
  int sinks_made() const { return sinks_made_.load(); }

  // Everything logged so far.
  std::string Log() const {
    // Reads through a stream of its own, leaving the writer's descriptor alone. The file only
    // grows, so a test can save the length and later take substr(length) to see just the new
    // lines.
    std::ifstream in(log_path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // A single number from the database.
  std::int64_t Count(const std::string& sql, const database::Params& params = {}) {
    // Returns the first column of the first row, or 0 when there is no row. A failed query throws,
    // so it cannot pass for a count of 0.
    Result<std::vector<database::Row>> rows = db_->Query(sql, params);
    if (!rows.ok()) throw std::runtime_error(sql + ": " + rows.error().message());
    return rows->empty() ? 0 : (*rows)[0].Int64(0);
  }

  // The regular files in the upload directory (none when it does not exist).
  std::vector<std::string> UploadedFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, opening a missing directory yields an empty range instead of an
    // exception. The order of the names is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(upload_dir_, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

 private:
  void BuildRouter() {
    namespace mw = api::middleware;
    // Captures locals by reference, so it may only be called while BuildRouter runs.
    const auto limit = [&](std::string scope, std::chrono::seconds window, std::int64_t n) {
      mw::RateLimitOptions o{.scope = std::move(scope), .window = window, .limit = n};
      return options_.clock ? mw::RateLimit(*redis_, std::move(o), options_.clock)
                            : mw::RateLimit(*redis_, std::move(o));
    };
    router_ = std::make_unique<http::Router>();
    router_->Use(mw::Recovery());
    router_->Use(mw::Logger("debug"));
    router_->Use(mw::CORS());
    // The key check belongs to the group and the limiter to each route, so a request with a wrong
    // key is refused before it can raise a counter.
    http::Group v1 = router_->NewGroup("/api/v1", {mw::AppKey(options_.ingest.app_key)});
    // The lambdas below bind to the Handler object, not to this local name, so they stay valid
    // after the function returns, for as long as handler_ lives.
    Handler& h = *handler_;
    v1.Handle(http::Verb::post, "/events",
              {limit("events", 60s, options_.ingest.events_per_min), [&h](http::Context& c) { h.Events(c); }},
              {.body_limit = kEventsBodyLimit});
    v1.Handle(http::Verb::post, "/heartbeat",
              {limit("heartbeat", 60s, options_.ingest.heartbeat_per_min),
               [&h](http::Context& c) { h.Heartbeat(c); }},
              {.body_limit = kHeartbeatBodyLimit});
    // The window is 600 seconds because this limit is configured per ten minutes, unlike the two
    // per-minute ones above.
    v1.Handle(http::Verb::post, "/feedback",
              {limit("feedback", 600s, options_.ingest.feedback_per_10min),
               [&h](http::Context& c) { h.Feedback(c); }},
              {.body_limit = kFeedbackBodyLimit,
               .body_sink = [this, &h](const http::Context& c) {
                 // Atomic because several server threads may ask for sinks at once while the test
                 // reads the count.
                 ++sinks_made_;
                 return h.NewFeedbackSink(c);
               }});
    router_->NoRoute([](http::Context& c) { c.Status(404); });
  }

  // Members are destroyed in reverse order, so users must be declared after what they use: server_
  // after router_, the repositories after db_, and db_ after database_.
  ServiceOptions options_;
  std::string log_path_;
  int log_fd_ = -1;
  std::string upload_dir_;
  ::vardelle::testing::TempDatabase database_;
  std::unique_ptr<database::MySQL> db_;
  std::unique_ptr<database::Redis> redis_;
  api::ClientAddress addresses_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<feedback::Repository> feedbacks_;
  std::unique_ptr<ingest::Service> intake_;
  std::unique_ptr<Handler> handler_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<::vardelle::testing::TestServer> server_;
  std::atomic<int> sinks_made_{0};
};

// A suite whose tests share one Service, started once per suite; each test has its own client.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new Service(); }
  // The pointer is shared by every suite derived from this class; clearing it leaves no dangling
  // value between suites.
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }

  // Empties each of `tables`; use under ASSERT_NO_FATAL_FAILURE.
  static void ClearTables(std::initializer_list<const char*> tables) {
    for (const char* table : tables) {
      // The assertion returns from this function only, at the first table that fails, so the
      // caller has to check for it. The name is pasted into the SQL and must be a constant.
      ASSERT_TRUE(svc_->db().Exec(std::string("DELETE FROM ") + table).ok()) << table;
    }
  }

  inline static Service* svc_ = nullptr;
  // Initialised when the test object is built, which is after SetUpTestSuite, so svc_ is already
  // set.
  HttpClient client_{"127.0.0.1", svc_->port()};
};

using ::vardelle::testing::Envelope;
using ::vardelle::testing::ParseEnvelope;

// Expects the answer's status, code and message.
inline void ExpectAnswer(const HttpResponse& r, unsigned status, std::int64_t code, std::string_view message,
                         std::string_view what = "") {
  // The checks do not stop the test, so one wrong answer still shows status, code and message
  // together. In loops, `what` tells which case failed.
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  Envelope e = ParseEnvelope(r);
  EXPECT_EQ(e.code, code) << what << ": " << r.body;
  EXPECT_EQ(e.message, message) << what << ": " << r.body;
}

}  // namespace vardelle::ingest::testing
