#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vardelle::config {

// Who may read /metrics when server.metrics_allow is empty: loopback.
inline const std::vector<std::string> kDefaultMetricsAllow = {"127.0.0.0/8", "::1"};

struct ServerConfig {
  std::int64_t port = 0;
  std::string log_level;
  // The layout of log entries: "text" (time, level, message, fields as JSON) or "json" (one
  // JSON object per line). Lower-cased; "text" when empty.
  std::string log_format;
  std::string tls_cert;
  std::string tls_key;
  std::string timezone;
  // Addresses or CIDR ranges of reverse proxies whose forwarded client address is believed; a
  // YAML list or one comma-separated text. Taken as written: the user of the list checks it.
  std::vector<std::string> trusted_proxies;
  // Addresses or CIDR ranges of the clients that may read /metrics, written as trusted_proxies;
  // loopback (127.0.0.0/8, ::1) when empty.
  std::vector<std::string> metrics_allow;
  // Memory, in MiB, that the bodies of all requests being read may hold together; a request
  // over it is answered 503. 256 when 0 or less.
  std::int64_t max_body_memory_mb = 0;
};

struct MySQLConfig {
  std::string host;
  std::int64_t port = 0;
  std::string database;
  std::string username;
  std::string password;
  std::int64_t max_open_conns = 0;
  std::int64_t max_idle_conns = 0;
};

struct RedisConfig {
  std::string addr;
  std::string password;
  std::int64_t db = 0;
  std::int64_t pool_size = 0;
};

struct JWTConfig {
  std::string secret;
  std::int64_t expire_hours = 0;
};

struct InitAdminConfig {
  std::string name;
  std::string phone;
  std::string password;
};

struct IngestConfig {
  std::string app_key;
  std::string upload_dir;
  std::int64_t max_screenshot_kb = 0;
  std::int64_t events_per_min = 0;
  std::int64_t feedback_per_10min = 0;
  std::int64_t heartbeat_per_min = 0;
  std::int64_t events_retention_days = 0;
};

struct DashboardConfig {
  // The error, gameplay and quality reports from the report rollups; false: from the raw
  // events only.
  bool report_rollups = true;
  // Seconds between two folds of new events into the rollups; 60 when 0 or less.
  std::int64_t fold_interval_seconds = 0;
  // Events younger than this many seconds wait for the next fold; 5 when 0 or less.
  std::int64_t fold_grace_seconds = 0;
};

// The whole configuration; read once at start-up, read-only afterwards.
struct Config {
  ServerConfig server;
  MySQLConfig admin_db;
  MySQLConfig game_db;
  RedisConfig redis;
  JWTConfig jwt;
  InitAdminConfig init_admin;
  IngestConfig ingest;
  DashboardConfig dashboard;
};

// Reads the file at `path` (format by extension: yaml or yml), lets the bound environment
// variables override single keys, converts leniently and applies the defaults. Errors name the
// cause: "open <path>: no such file or directory", "Unsupported Config Type \"ini\"",
// "yaml: line 3, column 5: ...", "cannot parse 'server.port' as int: parsing \"abc\": invalid syntax",
// "invalid 'server.log_format': \"xml\" is neither text nor json".
Result<Config> Load(const std::string& path);

// The YAML text of a configuration file, read as Load reads the file's content (environment
// overrides and defaults included); errors as Load's after the file was read.
Result<Config> Parse(std::string_view content);

}  // namespace vardelle::config
