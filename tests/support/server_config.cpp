/*
 * Builds the YAML text of a server configuration by joining fixed settings with the ports,
 * databases and Redis address given in the options.
 */
#include "support/server_config.h"

namespace vardelle::testing {

std::string ServerYaml(const ServerYamlOptions& o) {
  // The password is quoted so that one made of digits stays a YAML string.
  const auto db = [](const char* section, const config::MySQLConfig& c) {
    return std::string(section) + ":\n  host: " + c.host + "\n  port: " + std::to_string(c.port) +
           "\n  database: " + c.database + "\n  username: " + c.username + "\n  password: \"" + c.password +
           "\"\n  max_open_conns: 4\n  max_idle_conns: 2\n";
  };
  // The ingest section comes last and stays open, so a line such as "  events_per_min: 3" in
  // ingest_lines becomes one of its keys.
  return "server:\n  port: " + std::to_string(o.port) + "\n  log_level: info\n  timezone: Asia/Shanghai\n" +
         db("admin_db", o.admin) + db("game_db", o.game) + "redis:\n  addr: " + o.redis_addr +
         "\n  db: 0\njwt:\n  secret: process-test-secret-0123456789\n  expire_hours: 1\n"
         "init_admin:\n  name: tester\n  phone: \"13900000000\"\n  password: Passw0rdTest\n"
         "ingest:\n  app_key: process-test-key\n" +
         o.ingest_lines;
}

}  // namespace vardelle::testing
