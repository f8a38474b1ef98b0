#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "config/config.h"
#include "database/mysql.h"
#include "database/redis.h"

// The storage of the test environment, named by the variables that `make test` sets:
// VARDELLE_TEST_MYSQL_HOST (default 127.0.0.1), VARDELLE_TEST_MYSQL_PORT,
// VARDELLE_TEST_MYSQL_USER, VARDELLE_TEST_MYSQL_PASSWORD (a user allowed to create
// databases) and VARDELLE_TEST_REDIS_ADDR (host:port). A helper whose variable is unset throws
// std::runtime_error naming it, which fails the test that called it.
namespace vardelle::testing {

// The test MySQL server, without a database.
config::MySQLConfig MySQLServerConfig();

// A uniquely named utf8mb4 database, created by the constructor and dropped by the destructor.
//
//   TempDatabase db;
//   auto pool = db.Open();                 // or database::MySQL::Open(db.config(), "info")
//   ASSERT_TRUE(pool->Exec("CREATE TABLE t (id INT)").ok());
class TempDatabase {
 public:
  TempDatabase();
  ~TempDatabase();
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  // Settings of a pool on this database (max_open_conns 0, max_idle_conns 2).
  const config::MySQLConfig& config() const { return config_; }
  const std::string& name() const { return config_.database; }

  // A pool on this database; throws when it cannot be opened.
  std::unique_ptr<database::MySQL> Open(std::string_view log_level = "info") const;

 private:
  config::MySQLConfig config_;
};

// Settings of a Redis client for a test: the test server, database `db`, pool size 4.
config::RedisConfig RedisTestConfig(std::int64_t db = 0);

// Empties database `db` of the test Redis server.
void FlushRedis(std::int64_t db = 0);

}  // namespace vardelle::testing
