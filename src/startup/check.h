#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <variant>

#include "config/config.h"
#include "database/mysql.h"
#include "database/redis.h"

// The start-up dependency check: connects both databases and Redis with bounded retries,
// migrates both schemas and writes the start-up report.
namespace vardelle::startup {

// The live connections the service runs on, owned by the entry point.
struct Dependencies {
  std::unique_ptr<database::MySQL> admin_db;
  std::unique_ptr<database::MySQL> game_db;
  std::unique_ptr<database::Redis> redis;
};

// Pauses between connection attempts; tests shorten them.
struct CheckOptions {
  std::chrono::milliseconds mysql_wait{3000};
  std::chrono::milliseconds redis_wait{2000};
};

// Exit statuses of the failures.
inline constexpr int kExitAdminDB = 3;
inline constexpr int kExitGameDB = 4;
inline constexpr int kExitRedis = 5;
inline constexpr int kExitMigration = 6;

// The whole check: the three handles, or the exit status the process must end with (the error
// entry is already logged).
std::variant<Dependencies, int> Run(const config::Config& cfg, const CheckOptions& options);

// Run with the production waits; ends the process with the failure's exit status.
Dependencies Check(const config::Config& cfg);

}  // namespace vardelle::startup
