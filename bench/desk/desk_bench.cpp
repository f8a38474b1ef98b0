// Feedback desk and demo data against the same statements sent straight to MariaDB.
//
//   bench/desk/run.sh (run by `make bench`), or by hand:
//   cmake --build build/release --target bench_desk_bench
//   scripts/local-services start test && source .run/test/env
//   build/release/bench/bench_desk_bench
//
// Storage: the server named by VARDELLE_TEST_MYSQL_* (a database of its own, dropped at the
// end) and Redis database 8 of VARDELLE_TEST_REDIS_ADDR (emptied before and after).
//
// - Demo/Seed, Demo/Purge: demo::Service on a database holding nothing else, each run with the
//   other step untimed in between. Demo/SeedStatements and Demo/PurgeStatements send the very
//   inserts and deletes of those runs (demo::seedWrites, demo::purgeDeletes) over the MariaDB
//   client library; Demo/Recompute times the daily_stats recompute of 29 days that Seed and
//   Purge add (Seed runs it twice: once in its purge, once after writing).
// - Desk/List/...: GET /admin/api/feedbacks through the HTTP server with the global middleware
//   and the admin guards, over 100,000 feedback rows, against its two statements (count and
//   page) sent straight.
#include <benchmark/benchmark.h>
#include <mysql.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "api/middleware/auth.h"
#include "api/middleware/cors.h"
#include "api/middleware/logger.h"
#include "api/middleware/recovery.h"
#include "auth/identity.h"
#include "config/config.h"
#include "dashboard/stats.h"
#include "database/migrate.h"
#include "database/mysql.h"
#include "database/redis.h"
#include "demo/demo.h"
#include "feedback/handler.h"
#include "feedback/repository.h"
#include "http/gzip.h"
#include "http/router.h"
#include "http/server.h"
#include "jwt/jwt.h"
#include "logger/logger.h"
#include "startup/schema.h"
#include "timex/timex.h"

namespace {

using namespace vardelle;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = boost::asio::ip::tcp;

constexpr const char* kDatabase = "vardelle_bench_desk";
constexpr std::int64_t kRedisDB = 8;
constexpr int kFeedbackRows = 100'000;
// About one row in a hundred holds it.
constexpr std::string_view kKeyword = "卡死";

std::string Env(const char* name, const char* fallback = nullptr) {
  const char* v = std::getenv(name);
  if (v != nullptr && *v != '\0') return v;
  if (fallback != nullptr) return fallback;
  throw std::runtime_error(std::string(name) + " is not set (source .run/test/env)");
}

template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r.ok()) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
void Must(const Status& s, const char* what) {
  if (!s.ok()) throw std::runtime_error(std::string(what) + ": " + s.error().message());
}

// Prepared statements over the MariaDB client library, cached by text, every value bound.
class Straight {
 public:
  explicit Straight(const config::MySQLConfig& cfg) : db_(mysql_init(nullptr)) {
    mysql_options(db_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (mysql_real_connect(db_, cfg.host.c_str(), cfg.username.c_str(), cfg.password.c_str(),
                           cfg.database.c_str(), static_cast<unsigned>(cfg.port), nullptr, 0) == nullptr) {
      throw std::runtime_error(std::string("connect: ") + mysql_error(db_));
    }
  }
  ~Straight() {
    for (auto& [sql, st] : statements_) mysql_stmt_close(st);
    mysql_close(db_);
  }

  void Query(const char* sql) {
    if (mysql_query(db_, sql) != 0) throw std::runtime_error(std::string(sql) + ": " + mysql_error(db_));
  }

  // Runs one statement and reads its whole result, if any.
  void Run(const std::string& sql, const database::Params& params) {
    MYSQL_STMT*& st = statements_[sql];
    if (st == nullptr) {
      st = mysql_stmt_init(db_);
      if (mysql_stmt_prepare(st, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_stmt_error(st));
    }
    std::vector<MYSQL_BIND> binds(params.size());
    std::vector<MYSQL_TIME> times(params.size());
    std::vector<long long> ints(params.size());
    for (std::size_t i = 0; i < params.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      std::memset(&b, 0, sizeof b);
      const database::Value::Variant& v = params[i].get();
      if (const auto* s = std::get_if<std::string>(&v)) {
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(s->data());
        b.buffer_length = s->size();
      } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
        ints[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
        ints[i] = static_cast<long long>(*u);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
        b.is_unsigned = 1;
      } else if (const auto* t = std::get_if<absl::Time>(&v)) {
        const absl::TimeZone::CivilInfo ci = absl::LocalTimeZone().At(*t);
        MYSQL_TIME& mt = times[i];
        std::memset(&mt, 0, sizeof mt);
        mt.year = static_cast<unsigned>(ci.cs.year());
        mt.month = static_cast<unsigned>(ci.cs.month());
        mt.day = static_cast<unsigned>(ci.cs.day());
        mt.hour = static_cast<unsigned>(ci.cs.hour());
        mt.minute = static_cast<unsigned>(ci.cs.minute());
        mt.second = static_cast<unsigned>(ci.cs.second());
        mt.second_part = static_cast<unsigned long>(absl::ToInt64Milliseconds(ci.subsecond) * 1000);
        mt.time_type = MYSQL_TIMESTAMP_DATETIME;
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &mt;
      } else {
        throw std::runtime_error("unsupported parameter in " + sql);
      }
    }
    if ((!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) || mysql_stmt_execute(st) != 0 ||
        mysql_stmt_store_result(st) != 0) {
      throw std::runtime_error(sql.substr(0, 60) + ": " + mysql_stmt_error(st));
    }
    while (mysql_stmt_fetch(st) == 0) {
    }
    mysql_stmt_free_result(st);
  }

 private:
  MYSQL* db_;
  std::map<std::string, MYSQL_STMT*, std::less<>> statements_;
};

// One keep-alive connection to the server.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
  }
  std::string Get(const std::string& target, const std::string& token) {
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer " + token);
    bhttp::write(socket_, req);
    bhttp::response<bhttp::string_body> res;
    buffer_.clear();
    bhttp::read(socket_, buffer_, res);
    if (res.result_int() != 200) throw std::runtime_error("GET " + target + ": " + res.body());
    return std::move(res.body());
  }

 private:
  boost::asio::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

// Storage, the desk's server and the demo service, built on first use and torn down at exit.
class Bench {
 public:
  static Bench& Get() {
    static Bench bench;
    return bench;
  }

  config::MySQLConfig db_config;
  std::unique_ptr<database::MySQL> db;
  std::unique_ptr<database::Redis> redis;
  std::unique_ptr<Straight> straight;
  std::unique_ptr<demo::Service> demo;
  std::uint16_t port = 0;
  std::string token;
  bool feedback_planted = false;

  // 100,000 feedback rows, as the intake leaves them; once.
  void PlantFeedback() {
    if (feedback_planted) return;
    feedback_planted = true;
    Must(db->Exec("DELETE FROM feedbacks"), "empty feedbacks");
    std::mt19937_64 rnd(7);
    const char* words[] = {"战斗", "读档", "弟子",  "门派", "剧情", "奇遇",
                           "任务", "背包", "crash", "lag",  "UI"};
    const char* categories[] = {"bug", "suggestion", "content", "other"};
    const absl::Time start = absl::Now() - absl::Hours(24 * 90);
    constexpr int kChunk = 1000;
    for (int from = 0; from < kFeedbackRows; from += kChunk) {
      std::string sql =
          "INSERT INTO feedbacks (device_id, app_version, platform, category, content, contact, "
          "save_summary, "
          "log_tail, screenshot_path, status, admin_note, created_at, updated_at) VALUES ";
      database::Params params;
      for (int i = from; i < from + kChunk; ++i) {
        std::string content;
        for (int w = 0; w < 12; ++w) content += std::string(words[rnd() % 11]) + (w % 3 == 2 ? "，" : "");
        if (rnd() % 100 == 0) content += std::string(kKeyword);
        const absl::Time at = start + absl::Minutes(i);
        sql += i == from ? "(?, '1.0.9', 'windows', ?, ?, '', '', ?, '', ?, '', ?, ?)"
                         : ", (?, '1.0.9', 'windows', ?, ?, '', '', ?, '', ?, '', ?, ?)";
        params.insert(params.end(), {"dev-" + std::to_string(i % 5000), categories[rnd() % 4], content,
                                     std::string(400, 'l'), feedback::kStatuses[rnd() % 4], at, at});
      }
      Must(db->Exec(sql, params), "plant feedbacks");
    }
  }

  ~Bench() {
    demo.reset();
    if (server_) {
      (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      serving_.join();
    }
    straight.reset();
    (void)redis->Command({"FLUSHDB"});
    (void)db->Exec(std::string("DROP DATABASE IF EXISTS ") + kDatabase);
  }

 private:
  Bench() {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    Must(timex::Init("Asia/Shanghai"), "timezone");
    Must(logger::Init("warn"), "logger");
    config::MySQLConfig server{
        .host = Env("VARDELLE_TEST_MYSQL_HOST", "127.0.0.1"),
        .port = std::stoll(Env("VARDELLE_TEST_MYSQL_PORT")),
        .database = "",
        .username = Env("VARDELLE_TEST_MYSQL_USER"),
        .password = Env("VARDELLE_TEST_MYSQL_PASSWORD"),
        .max_open_conns = 0,
        .max_idle_conns = 8,
    };
    {
      std::unique_ptr<database::MySQL> admin = Must(database::MySQL::Open(server, "warn"), "connect");
      Must(admin->Exec(std::string("DROP DATABASE IF EXISTS ") + kDatabase), "drop");
      Must(admin->Exec(std::string("CREATE DATABASE ") + kDatabase + " CHARACTER SET utf8mb4"), "create");
    }
    db_config = server;
    db_config.database = kDatabase;
    db = Must(database::MySQL::Open(db_config, "warn"), "open");
    Must(database::AutoMigrate(*db, startup::GameSchema()), "migrate");
    config::RedisConfig rc;
    rc.addr = Env("VARDELLE_TEST_REDIS_ADDR");
    rc.db = kRedisDB;
    rc.pool_size = 8;
    redis = Must(database::Redis::Open(rc), "redis");
    Must(redis->Command({"FLUSHDB"}), "flush");
    straight = std::make_unique<Straight>(db_config);
    demo = std::make_unique<demo::Service>(*db, *redis);

    jwt_ = std::make_unique<jwt::JWT>("bench-desk-secret-0123456789abcdef", std::chrono::hours(24));
    token = Must(jwt_->Generate(1, "13800000000", 2), "token");
    // The one signed-in account of the bench, held in memory: the desk's reads are measured.
    identities_ = std::make_unique<auth::IdentityCache>([](std::uint64_t id) -> Result<auth::Admin> {
      return auth::Admin{.id = id, .name = "bench", .phone = "13800000000", .role = 2, .status = 1};
    });
    repo_ = std::make_unique<feedback::Repository>(*db);
    desk_ = std::make_unique<feedback::Service>(*repo_);
    handler_ = std::make_unique<feedback::Handler>(*desk_, "/nonexistent");
    router_ = std::make_unique<http::Router>();
    router_->Use(api::middleware::Recovery());
    router_->Use(api::middleware::Logger("warn"));
    router_->Use(api::middleware::CORS());
    router_->Use(http::Gzip());
    auto desk = router_->NewGroup("/admin/api/feedbacks",
                                  {api::middleware::Auth(*jwt_, *identities_), api::middleware::RequireRole(2)});
    feedback::Handler& h = *handler_;
    desk.GET("", [&h](http::Context& c) { h.List(c); });
    server_ = std::make_unique<http::Server>(*router_, http::ServerOptions{.host = "127.0.0.1"});
    std::promise<std::uint16_t> listening;
    server_->OnListening([&listening](std::uint16_t p) { listening.set_value(p); });
    serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
    port = listening.get_future().get();
  }

  std::unique_ptr<jwt::JWT> jwt_;
  std::unique_ptr<auth::IdentityCache> identities_;
  std::unique_ptr<feedback::Repository> repo_;
  std::unique_ptr<feedback::Service> desk_;
  std::unique_ptr<feedback::Handler> handler_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
};

void EmptyDemoTables(Bench& b) {
  for (const char* t : {"events", "devices", "daily_active", "feedbacks", "daily_stats"}) {
    Must(b.db->Exec(std::string("DELETE FROM ") + t), "empty");
  }
}

void SendStraight(Straight& s, const std::vector<demo::Statement>& statements) {
  for (const demo::Statement& st : statements) s.Run(st.sql, st.params);
}

void BM_DemoSeed(benchmark::State& state) {
  Bench& b = Bench::Get();
  EmptyDemoTables(b);
  std::int64_t events = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Must(b.demo->Purge(), "purge");
    state.ResumeTiming();
    events = Must(b.demo->Seed(), "seed").events;
  }
  state.counters["events"] = static_cast<double>(events);
}
BENCHMARK(BM_DemoSeed)->Name("Demo/Seed")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_DemoSeedStatements(benchmark::State& state) {
  Bench& b = Bench::Get();
  EmptyDemoTables(b);
  for (auto _ : state) {
    state.PauseTiming();
    SendStraight(*b.straight, demo::purgeDeletes());
    const std::vector<std::vector<demo::Statement>> writes = demo::seedWrites(demo::generate(timex::Now()));
    state.ResumeTiming();
    SendStraight(*b.straight, demo::purgeDeletes());
    for (const std::vector<demo::Statement>& table : writes) {
      b.straight->Query("START TRANSACTION");
      SendStraight(*b.straight, table);
      b.straight->Query("COMMIT");
    }
  }
}
BENCHMARK(BM_DemoSeedStatements)
    ->Name("Demo/SeedStatements")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

void BM_DemoPurge(benchmark::State& state) {
  Bench& b = Bench::Get();
  EmptyDemoTables(b);
  for (auto _ : state) {
    state.PauseTiming();
    Must(b.demo->Seed(), "seed");
    state.ResumeTiming();
    Must(b.demo->Purge(), "purge");
  }
}
BENCHMARK(BM_DemoPurge)->Name("Demo/Purge")->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

void BM_DemoPurgeStatements(benchmark::State& state) {
  Bench& b = Bench::Get();
  EmptyDemoTables(b);
  for (auto _ : state) {
    state.PauseTiming();
    Must(b.demo->Seed(), "seed");
    state.ResumeTiming();
    SendStraight(*b.straight, demo::purgeDeletes());
  }
}
BENCHMARK(BM_DemoPurgeStatements)
    ->Name("Demo/PurgeStatements")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

void BM_DemoRecompute(benchmark::State& state) {
  Bench& b = Bench::Get();
  EmptyDemoTables(b);
  Must(b.demo->Seed(), "seed");
  const absl::CivilDay today = absl::ToCivilDay(timex::Now(), timex::Loc());
  const absl::Time from = absl::FromCivil(today - 29, timex::Loc());
  const absl::Time to = absl::FromCivil(today - 1, timex::Loc());
  for (auto _ : state) Must(dashboard::RecomputeRange(*b.db, from, to), "recompute");
  Must(b.demo->Purge(), "purge");
}
BENCHMARK(BM_DemoRecompute)
    ->Name("Demo/Recompute")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->UseRealTime();

// The cases of the desk's list: query string, and the two statements it runs.
struct ListCase {
  const char* name;
  std::string query;
  std::string count_sql;
  std::string page_sql;
  database::Params filter;
};

constexpr const char* kColumns =
    "id, device_id, app_version, platform, category, content, contact, save_summary, log_tail, "
    "screenshot_path, status, admin_note, created_at, updated_at";

const std::vector<ListCase>& ListCases() {
  static const std::vector<ListCase> cases = [] {
    const std::string like = "%" + std::string(kKeyword) + "%";
    return std::vector<ListCase>{
        {"keyword",
         "keyword=%E5%8D%A1%E6%AD%BB",
         "SELECT COUNT(*) FROM feedbacks WHERE content LIKE ?",
         std::string("SELECT ") + kColumns + " FROM feedbacks WHERE content LIKE ? ORDER BY id DESC LIMIT ?",
         {like}},
        {"keyword_page_5",
         "keyword=%E5%8D%A1%E6%AD%BB&page=5",
         "SELECT COUNT(*) FROM feedbacks WHERE content LIKE ?",
         std::string("SELECT ") + kColumns +
             " FROM feedbacks WHERE content LIKE ? ORDER BY id DESC LIMIT ? OFFSET ?",
         {like}},
        {"no_filter",
         "",
         "SELECT COUNT(*) FROM feedbacks",
         std::string("SELECT ") + kColumns + " FROM feedbacks ORDER BY id DESC LIMIT ?",
         {}},
    };
  }();
  return cases;
}

void BM_ListHTTP(benchmark::State& state) {
  Bench& b = Bench::Get();
  b.PlantFeedback();
  const ListCase& c = ListCases()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.name);
  Client client(b.port);
  std::size_t bytes = 0;
  for (auto _ : state) bytes = client.Get("/admin/api/feedbacks?" + c.query, b.token).size();
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ListHTTP)
    ->Name("Desk/List/http")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

void BM_ListStraight(benchmark::State& state) {
  Bench& b = Bench::Get();
  b.PlantFeedback();
  const ListCase& c = ListCases()[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(c.name);
  database::Params page = c.filter;
  page.emplace_back(std::int64_t{20});
  if (c.page_sql.find("OFFSET") != std::string::npos) page.emplace_back(std::int64_t{80});
  for (auto _ : state) {
    b.straight->Run(c.count_sql, c.filter);
    b.straight->Run(c.page_sql, page);
  }
}
BENCHMARK(BM_ListStraight)
    ->Name("Desk/List/straight")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();

}  // namespace
