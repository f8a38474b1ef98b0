#pragma once

#include <string>

#include "config/config.h"

namespace vardelle::testing {

// What a configuration file for the built server names: its port, both databases, Redis (the
// test server's database 0 unless `redis_addr` names another) and further lines of the
// `ingest` section (each ending in a line feed, indented by two spaces).
struct ServerYamlOptions {
  int port = 0;
  config::MySQLConfig admin{};
  config::MySQLConfig game{};
  std::string redis_addr{};
  std::string ingest_lines{};
};

// A configuration file for a process test: info log level, Asia/Shanghai, pools of four
// connections, a fixed signing key, the first administrator 13900000000 / Passw0rdTest and the
// app key "process-test-key".
std::string ServerYaml(const ServerYamlOptions& o);

}  // namespace vardelle::testing
