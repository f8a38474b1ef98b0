/*
 * Connects tests to the MySQL and Redis servers named in the environment and gives each
 * TempDatabase a database of its own. The variables are read anew on each call, and a missing
 * required one throws before any connection is tried. TempDatabase first connects without a
 * database to create one, then stores the name in config_, which Open and the destructor use from
 * then on.
 */
#include "test_env.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <stdexcept>

namespace vardelle::testing {
namespace {

std::string Required(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    throw std::runtime_error(std::string(name) +
                             " is not set: run the tests through `make test`, or start the local "
                             "services (scripts/local-services) and export its variables");
  }
  return value;
}

// A variable that is set but empty counts as unset, as in Required.
std::string Optional(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0' ? fallback : value;
}

// The process id separates test programs running at once, the counter separates databases within
// one program, and the random part avoids leftovers of an earlier run with the same process id. A
// name looks like vardelle_test_4711_0_52817.
std::string UniqueName() {
  static std::atomic<int> counter{0};
  std::random_device rd;
  return "vardelle_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
         std::to_string(rd() % 1000000);
}

std::unique_ptr<database::MySQL> OpenOrThrow(const config::MySQLConfig& cfg,
                                             std::string_view log_level) {
  Result<std::unique_ptr<database::MySQL>> db = database::MySQL::Open(cfg, log_level);
  if (!db.ok()) {
    throw std::runtime_error("cannot connect to the test MySQL server: " + db.error().message());
  }
  return std::move(*db);
}

}  // namespace

config::MySQLConfig MySQLServerConfig() {
  config::MySQLConfig cfg;
  cfg.host = Optional("VARDELLE_TEST_MYSQL_HOST", "127.0.0.1");
  // std::stoll throws std::invalid_argument when the value does not start with a number.
  cfg.port = std::stoll(Required("VARDELLE_TEST_MYSQL_PORT"));
  cfg.username = Required("VARDELLE_TEST_MYSQL_USER");
  cfg.password = Required("VARDELLE_TEST_MYSQL_PASSWORD");
  return cfg;
}

TempDatabase::TempDatabase() {
  config_ = MySQLServerConfig();
  const std::string name = UniqueName();
  // config_ names no database yet, so this connects to the server as a whole. The pool is closed
  // when the constructor ends.
  std::unique_ptr<database::MySQL> server = OpenOrThrow(config_, "info");
  // The name is generated here, never taken from outside.
  Result<database::ExecResult> created = server->Exec(
      "CREATE DATABASE `" + name + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  if (!created.ok()) {
    throw std::runtime_error("cannot create test database: " + created.error().message());
  }
  // Set only after the creation succeeded. When the constructor throws earlier, the destructor
  // does not run, and there is nothing to drop.
  config_.database = name;
  config_.max_idle_conns = 2;
}

TempDatabase::~TempDatabase() {
  config::MySQLConfig server_cfg = config_;
  // Connecting without the database, together with IF EXISTS below, lets the cleanup work even
  // when a test has already dropped it.
  server_cfg.database.clear();
  Result<std::unique_ptr<database::MySQL>> server = database::MySQL::Open(server_cfg, "info");
  // Errors are ignored because a destructor must not throw; if the server cannot be reached, the
  // database stays behind.
  if (server.ok()) (void)(*server)->Exec("DROP DATABASE IF EXISTS `" + config_.database + "`");
}

std::unique_ptr<database::MySQL> TempDatabase::Open(std::string_view log_level) const {
  return OpenOrThrow(config_, log_level);
}

config::RedisConfig RedisTestConfig(std::int64_t db) {
  config::RedisConfig cfg;
  cfg.addr = Required("VARDELLE_TEST_REDIS_ADDR");
  cfg.db = db;
  cfg.pool_size = 4;
  return cfg;
}

// Uses a short-lived client of its own, so it can run before the code under test has opened one.
void FlushRedis(std::int64_t db) {
  Result<std::unique_ptr<database::Redis>> redis = database::Redis::Open(RedisTestConfig(db));
  if (!redis.ok())
    throw std::runtime_error("cannot connect to the test Redis: " + redis.error().message());
  // FLUSHDB clears only the selected database, whereas FLUSHALL would clear all of them.
  Result<database::Reply> flushed = (*redis)->Command({"FLUSHDB"});
  if (!flushed.ok()) throw std::runtime_error("FLUSHDB failed: " + flushed.error().message());
}

}  // namespace vardelle::testing
