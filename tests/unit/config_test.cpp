/*
 * Checks how a YAML file and a fixed set of environment variables combine into one Config. Tests
 * write a small file into a scratch directory, optionally set variables, call Load, and compare
 * either the resulting fields or the exact error text. A non-empty variable replaces the file's
 * value before conversion, and defaults fill in what is still unset. The environment is state
 * shared by the whole process, so the fixture clears the bound variables before each test and
 * restores them afterwards. Tests that loop over variables also have to unset them between rounds.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vardelle::config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The fixture clears and restores exactly these names. A variable that Load reads but that is
// absent here would let the developer's own environment leak into the tests.
constexpr const char* kBoundVariables[] = {
    "SERVER_PORT",        "TZ",                 "ADMIN_DB_HOST",       "ADMIN_DB_PORT",     "ADMIN_DB_DATABASE",
    "ADMIN_DB_USERNAME",  "ADMIN_DB_PASSWORD",  "GAME_DB_HOST",        "GAME_DB_PORT",      "GAME_DB_DATABASE",
    "GAME_DB_USERNAME",   "GAME_DB_PASSWORD",   "REDIS_ADDR",          "REDIS_PASSWORD",    "REDIS_DB",
    "JWT_SECRET",         "INIT_ADMIN_NAME",    "INIT_ADMIN_PHONE",    "INIT_ADMIN_PASSWORD", "INGEST_APP_KEY",
    "INGEST_UPLOAD_DIR",  "SERVER_LOG_FORMAT",  "SERVER_METRICS_ALLOW", "DASHBOARD_REPORT_ROLLUPS",
};

// The ingest limits and the timezone differ from their defaults (for example 7 against 5 for
// feedback_per_10min), so a key that was silently skipped shows up as a wrong value. The dashboard
// section, server.log_format and server.metrics_allow are left out and have tests of their own.
constexpr std::string_view kFullFile = R"(
server:
  port: 8080
  log_level: debug
  tls_cert: /etc/tls/cert.pem
  tls_key: /etc/tls/key.pem
  timezone: Europe/Berlin
  trusted_proxies: [10.0.0.1, 192.168.0.0/16]
admin_db:
  host: db-admin
  port: 3306
  database: vardelle_admin
  username: admin_user
  password: admin_pw
  max_open_conns: 50
  max_idle_conns: 10
game_db:
  host: db-game
  port: 3307
  database: vardelle_game
  username: game_user
  password: game_pw
  max_open_conns: 40
  max_idle_conns: 8
redis:
  addr: 127.0.0.1:6379
  password: redis_pw
  db: 3
  pool_size: 20
jwt:
  secret: 0123456789abcdef0123
  expire_hours: 24
init_admin:
  name: 超级管理员
  phone: "13800000000"
  password: Init_pass1
ingest:
  app_key: key-1
  upload_dir: /var/uploads
  max_screenshot_kb: 1024
  events_per_min: 30
  feedback_per_10min: 7
  heartbeat_per_min: 4
  events_retention_days: 30
)";

// Runs each test with none of the bound variables set and a scratch directory for files.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kBoundVariables) {
      // The value is copied into a string before unsetenv, as the pointer from getenv may not
      // outlive a change to the environment.
      if (const char* v = std::getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
    // mkdtemp overwrites the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/config_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // Clearing comes first because a test may have set a variable that did not exist before it.
    // Restoring alone would leave that one behind for the next test.
    for (const char* name : kBoundVariables) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  // Writing the same name again replaces the earlier content, which lets table tests reuse one
  // path. The temporary stream is destroyed at the end of its statement, so the data is flushed
  // and the file closed before the path is returned.
  std::string Write(std::string_view content, std::string_view name = "config.yaml") {
    const std::string path = dir_ + "/" + std::string(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  // After a failed load the caller gets a default Config, and its own checks then run against
  // that.
  Config LoadOk(std::string_view content) {
    auto cfg = Load(Write(content));
    EXPECT_TRUE(cfg.ok()) << cfg.error().message();
    return cfg.ok() ? *cfg : Config{};
  }

  // The counterpart of LoadOk: an unexpected success is recorded as a failure and returned as an
  // empty string, so error() is not called on a good result.
  std::string LoadError(std::string_view content) {
    auto cfg = Load(Write(content));
    EXPECT_FALSE(cfg.ok()) << content;
    return cfg.ok() ? "" : cfg.error().message();
  }

  // Scratch directory without a trailing slash; removed with its contents in TearDown.
  std::string dir_;
  // Holds only the variables that were set when the test began; those missing here stay unset
  // afterwards.
  std::map<std::string, std::string> saved_;
};

TEST_F(ConfigTest, EveryKeyFillsItsField) {
  const Config c = LoadOk(kFullFile);
  EXPECT_EQ(c.server.port, 8080);
  EXPECT_EQ(c.server.log_level, "debug");
  EXPECT_EQ(c.server.tls_cert, "/etc/tls/cert.pem");
  EXPECT_EQ(c.server.tls_key, "/etc/tls/key.pem");
  EXPECT_EQ(c.server.timezone, "Europe/Berlin");
  EXPECT_THAT(c.server.trusted_proxies, ElementsAre("10.0.0.1", "192.168.0.0/16"));
  EXPECT_EQ(c.admin_db.host, "db-admin");
  EXPECT_EQ(c.admin_db.port, 3306);
  EXPECT_EQ(c.admin_db.database, "vardelle_admin");
  EXPECT_EQ(c.admin_db.username, "admin_user");
  EXPECT_EQ(c.admin_db.password, "admin_pw");
  EXPECT_EQ(c.admin_db.max_open_conns, 50);
  EXPECT_EQ(c.admin_db.max_idle_conns, 10);
  EXPECT_EQ(c.game_db.host, "db-game");
  EXPECT_EQ(c.game_db.port, 3307);
  EXPECT_EQ(c.game_db.database, "vardelle_game");
  EXPECT_EQ(c.game_db.username, "game_user");
  EXPECT_EQ(c.game_db.password, "game_pw");
  EXPECT_EQ(c.game_db.max_open_conns, 40);
  EXPECT_EQ(c.game_db.max_idle_conns, 8);
  EXPECT_EQ(c.redis.addr, "127.0.0.1:6379");
  EXPECT_EQ(c.redis.password, "redis_pw");
  EXPECT_EQ(c.redis.db, 3);
  EXPECT_EQ(c.redis.pool_size, 20);
  EXPECT_EQ(c.jwt.secret, "0123456789abcdef0123");
  EXPECT_EQ(c.jwt.expire_hours, 24);
  EXPECT_EQ(c.init_admin.name, "超级管理员");
  EXPECT_EQ(c.init_admin.phone, "13800000000");
  EXPECT_EQ(c.init_admin.password, "Init_pass1");
  EXPECT_EQ(c.ingest.app_key, "key-1");
  EXPECT_EQ(c.ingest.upload_dir, "/var/uploads");
  EXPECT_EQ(c.ingest.max_screenshot_kb, 1024);
  EXPECT_EQ(c.ingest.events_per_min, 30);
  EXPECT_EQ(c.ingest.feedback_per_10min, 7);
  EXPECT_EQ(c.ingest.heartbeat_per_min, 4);
  EXPECT_EQ(c.ingest.events_retention_days, 30);
}

TEST_F(ConfigTest, ShippedDefaultFileLoads) {
  // The source directory comes from a macro supplied by the build, so the test does not depend on
  // the working directory. Only loose checks follow, which leaves the shipped values free to
  // change.
  auto c = Load(std::string(VARDELLE_SOURCE_DIR) + "/configs/config.yaml");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_GT(c->server.port, 0);
  EXPECT_FALSE(c->server.timezone.empty());
}

TEST_F(ConfigTest, FileErrors) {
  const std::string missing = dir_ + "/nope.yaml";
  auto c = Load(missing);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "open " + missing + ": no such file or directory");

  // The directory carries a .yaml name so that it gets past the extension check and fails at
  // reading instead.
  mkdir((dir_ + "/dir.yaml").c_str(), 0700);
  c = Load(dir_ + "/dir.yaml");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "read " + dir_ + "/dir.yaml: is a directory");

  // An empty path is reported as a missing file, whereas a non-empty name without an extension
  // gives the unsupported type error.
  c = Load("");
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().message(), HasSubstr("no such file or directory"));
}

TEST_F(ConfigTest, MissingFileFailsEvenWithEveryVariableSet) {
  // The value 1 converts for the integer keys but is no valid log format. The missing file must
  // still be the error reported, so variables neither stand in for the file nor get judged before
  // it. TearDown clears them all.
  for (const char* name : kBoundVariables) setenv(name, name == std::string_view("TZ") ? "UTC" : "1", 1);
  for (const std::string& path : {dir_ + "/configs/config.yaml", std::string()}) {
    auto c = Load(path);
    ASSERT_FALSE(c.ok()) << path;
    EXPECT_THAT(c.error().message(), HasSubstr("no such file or directory"));
  }
}

TEST_F(ConfigTest, FormatFollowsTheExtensionWithoutRegardToCase) {
  struct Case {
    std::string_view name;
    std::string_view error;  // empty: loads
  };
  // Only the text after the last dot counts, so a.yaml.bak has type bak. A name without a dot, or
  // one ending in a dot, has an empty type. The message repeats the extension in its original
  // case, as INI shows.
  const Case cases[] = {
      {"a.yaml", ""},
      {"a.yml", ""},
      {"a.YAML", ""},
      {"a.Yml", ""},
      {"a.ini", "Unsupported Config Type \"ini\""},
      {"a.INI", "Unsupported Config Type \"INI\""},
      {"a.yaml.bak", "Unsupported Config Type \"bak\""},
      {"config", "Unsupported Config Type \"\""},
      {"a.", "Unsupported Config Type \"\""},
  };
  for (const Case& c : cases) {
    // Every row gets the same valid YAML, so the file name alone decides the outcome.
    auto cfg = Load(Write("server:\n  port: 1\n", c.name));
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.ok()) << c.name << ": " << cfg.error().message();
      EXPECT_EQ(cfg->server.port, 1);
    } else {
      ASSERT_FALSE(cfg.ok()) << c.name;
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
  // The type is known before the file is opened.
  auto cfg = Load(dir_ + "/absent.ini");
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().message(), "Unsupported Config Type \"ini\"");
}

TEST_F(ConfigTest, ParseErrorsNameTheLine) {
  // Only the prefix is compared for malformed YAML, so the line number and the wording after it
  // may vary. Well-formed YAML of the wrong shape is compared in full below.
  EXPECT_THAT(LoadError("server:\n  port: 1\n  log_level: [debug\n"), StartsWith("yaml: line "));
  EXPECT_THAT(LoadError("server: {port: 1\n"), StartsWith("yaml: "));
  EXPECT_EQ(LoadError("- a\n- b\n"), "yaml: the top level must be a mapping, got a sequence");
  EXPECT_EQ(LoadError("just text\n"), "yaml: the top level must be a mapping, got a scalar");
  // Below the top level the message names the section instead of starting with "yaml:".
  EXPECT_EQ(LoadError("server: 8080\n"), "cannot parse 'server': expected a mapping, got a scalar");
  EXPECT_EQ(LoadError("ingest: [1, 2]\n"), "cannot parse 'ingest': expected a mapping, got a sequence");
}

TEST_F(ConfigTest, KeysMatchWithoutRegardToCaseAndUnknownKeysAreIgnored) {
  // SERVER and Server both occur and are combined: the port comes from the first and the timezone
  // from the second. Under redis, a numeric key and a sequence used as a key must be passed over
  // without an error.
  const Config c = LoadOk(R"(
SERVER:
  Port: 9100
  LOG_LEVEL: warn
Server:
  TimeZone: UTC
Ingest:
  Events_Per_Min: 12
unknown_section:
  port: 1
  nested: {a: [1, 2]}
server2: 5
redis:
  addr: r:1
  no_such_field: x
  7: seven
  [a, b]: c
)");
  EXPECT_EQ(c.server.port, 9100);
  EXPECT_EQ(c.server.log_level, "warn");
  EXPECT_EQ(c.server.timezone, "UTC");
  EXPECT_EQ(c.ingest.events_per_min, 12);
  EXPECT_EQ(c.redis.addr, "r:1");
}

TEST_F(ConfigTest, MergeKeysShareSettingsBetweenSections) {
  // The anchors sit under sections that Load does not know, which shows that ignored keys can
  // still supply merged values. In game_db the merge key comes after the section's own port, so
  // precedence cannot depend on the order of lines.
  const Config c = LoadOk(R"(
defaults: &db
  host: db.internal
  port: 3306
  username: svc
extra: &pool
  max_open_conns: 9
  port: 1
admin_db:
  <<: *db
  database: admin
game_db:
  database: game
  port: 3307
  <<: [*db, *pool]
)");
  EXPECT_EQ(c.admin_db.host, "db.internal");
  EXPECT_EQ(c.admin_db.port, 3306);
  EXPECT_EQ(c.admin_db.username, "svc");
  EXPECT_EQ(c.admin_db.database, "admin");
  // The section's own keys win over merged ones; of merged mappings the first wins.
  EXPECT_EQ(c.game_db.port, 3307);
  // Here port had three candidates: 3307 of its own, 3306 from db and 1 from pool. The host exists
  // only in db and the connection limit only in pool, so both merged mappings must have been
  // applied.
  EXPECT_EQ(c.game_db.host, "db.internal");
  EXPECT_EQ(c.game_db.max_open_conns, 9);
  EXPECT_EQ(c.game_db.database, "game");

  // A scalar cannot be merged, whether it stands alone or inside a sequence.
  EXPECT_EQ(LoadError("server:\n  <<: 5\n"), "yaml: a merge key needs a mapping or a sequence of mappings");
  EXPECT_EQ(LoadError("server:\n  <<: [5]\n"), "yaml: a merge key needs a mapping or a sequence of mappings");
}

TEST_F(ConfigTest, EmptyFileGivesZeroValuesAndDefaults) {
  // Four ways to say nothing: no bytes, only a comment, a section without a value, and a document
  // that is null. None of them is an error.
  for (std::string_view content : {"", "# nothing here\n", "server:\n", "~\n"}) {
    const Config c = LoadOk(content);
    // The fields up to trusted_proxies have no default and stay zero or empty; those from timezone
    // on receive one.
    EXPECT_EQ(c.server.port, 0);
    EXPECT_EQ(c.server.log_level, "");
    EXPECT_EQ(c.jwt.expire_hours, 0);
    EXPECT_EQ(c.redis.pool_size, 0);
    EXPECT_THAT(c.server.trusted_proxies, IsEmpty());
    EXPECT_EQ(c.server.timezone, "Asia/Shanghai");
    EXPECT_EQ(c.ingest.upload_dir, "data/uploads");
    EXPECT_EQ(c.ingest.max_screenshot_kb, 2048);
    EXPECT_EQ(c.ingest.events_per_min, 10);
    EXPECT_EQ(c.ingest.feedback_per_10min, 5);
    EXPECT_EQ(c.ingest.heartbeat_per_min, 2);
    EXPECT_EQ(c.ingest.events_retention_days, 90);
  }
}

TEST_F(ConfigTest, DefaultsApplyOnlyUnderTheirConditions) {
  struct Case {
    std::string_view ingest;  // body of the ingest section
    std::int64_t max_screenshot_kb, events_per_min, feedback_per_10min, heartbeat_per_min, retention_days;
  };
  // Limits of zero or below fall back to the default, so events_per_min of -5 becomes 10 while 1
  // is kept. events_retention_days differs: only 0 becomes 90, and -1 must survive as written. The
  // other columns stay at their defaults in each row, which shows that one key does not affect its
  // neighbours.
  const Case cases[] = {
      {"events_per_min: -5", 2048, 10, 5, 2, 90},
      {"events_per_min: 0", 2048, 10, 5, 2, 90},
      {"events_per_min: 1", 2048, 1, 5, 2, 90},
      {"max_screenshot_kb: -1", 2048, 10, 5, 2, 90},
      {"max_screenshot_kb: 1", 1, 10, 5, 2, 90},
      {"feedback_per_10min: -3", 2048, 10, 5, 2, 90},
      {"heartbeat_per_min: 0", 2048, 10, 5, 2, 90},
      {"heartbeat_per_min: 9", 2048, 10, 5, 9, 90},
      {"events_retention_days: -1", 2048, 10, 5, 2, -1},
      {"events_retention_days: 0", 2048, 10, 5, 2, 90},
      {"events_retention_days: 1", 2048, 10, 5, 2, 1},
  };
  for (const Case& c : cases) {
    const Config cfg = LoadOk("ingest:\n  " + std::string(c.ingest) + "\n");
    EXPECT_EQ(cfg.ingest.max_screenshot_kb, c.max_screenshot_kb) << c.ingest;
    EXPECT_EQ(cfg.ingest.events_per_min, c.events_per_min) << c.ingest;
    EXPECT_EQ(cfg.ingest.feedback_per_10min, c.feedback_per_10min) << c.ingest;
    EXPECT_EQ(cfg.ingest.heartbeat_per_min, c.heartbeat_per_min) << c.ingest;
    EXPECT_EQ(cfg.ingest.events_retention_days, c.retention_days) << c.ingest;
  }
  const Config kept = LoadOk("server:\n  timezone: UTC\ningest:\n  upload_dir: up\n");
  EXPECT_EQ(kept.server.timezone, "UTC");
  EXPECT_EQ(kept.ingest.upload_dir, "up");
}

TEST_F(ConfigTest, EachVariableOverridesItsKey) {
  struct Case {
    const char* variable;
    // Renders the field as text, so that integer and string fields can share one comparison.
    std::function<std::string(const Config&)> field;
  };
  // SERVER_LOG_FORMAT, SERVER_METRICS_ALLOW and DASHBOARD_REPORT_ROLLUPS are not in this table, as
  // they take special values or lists and are tested further down.
  const Case cases[] = {
      {"SERVER_PORT", [](const Config& c) { return std::to_string(c.server.port); }},
      {"TZ", [](const Config& c) { return c.server.timezone; }},
      {"ADMIN_DB_HOST", [](const Config& c) { return c.admin_db.host; }},
      {"ADMIN_DB_PORT", [](const Config& c) { return std::to_string(c.admin_db.port); }},
      {"ADMIN_DB_DATABASE", [](const Config& c) { return c.admin_db.database; }},
      {"ADMIN_DB_USERNAME", [](const Config& c) { return c.admin_db.username; }},
      {"ADMIN_DB_PASSWORD", [](const Config& c) { return c.admin_db.password; }},
      {"GAME_DB_HOST", [](const Config& c) { return c.game_db.host; }},
      {"GAME_DB_PORT", [](const Config& c) { return std::to_string(c.game_db.port); }},
      {"GAME_DB_DATABASE", [](const Config& c) { return c.game_db.database; }},
      {"GAME_DB_USERNAME", [](const Config& c) { return c.game_db.username; }},
      {"GAME_DB_PASSWORD", [](const Config& c) { return c.game_db.password; }},
      {"REDIS_ADDR", [](const Config& c) { return c.redis.addr; }},
      {"REDIS_PASSWORD", [](const Config& c) { return c.redis.password; }},
      {"REDIS_DB", [](const Config& c) { return std::to_string(c.redis.db); }},
      {"JWT_SECRET", [](const Config& c) { return c.jwt.secret; }},
      {"INIT_ADMIN_NAME", [](const Config& c) { return c.init_admin.name; }},
      {"INIT_ADMIN_PHONE", [](const Config& c) { return c.init_admin.phone; }},
      {"INIT_ADMIN_PASSWORD", [](const Config& c) { return c.init_admin.password; }},
      {"INGEST_APP_KEY", [](const Config& c) { return c.ingest.app_key; }},
      {"INGEST_UPLOAD_DIR", [](const Config& c) { return c.ingest.upload_dir; }},
  };
  const std::string path = Write(kFullFile);
  // Loaded while no bound variable is set, this is the reference for the fields that must not
  // move.
  auto base = Load(path);
  ASSERT_TRUE(base.ok()) << base.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    // Numbers for every key: the text fields keep the digits, the integer fields parse them.
    setenv(c.variable, "9000", 1);
    auto cfg = Load(path);
    // Unset right after loading, before any check, so the variable cannot reach the next round.
    unsetenv(c.variable);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(c.field(*cfg), "9000");
    // No other key moved.
    for (const Case& other : cases) {
      // Compares pointers, not text. That is enough here because both loops walk the same array
      // and each row names a different variable.
      if (other.variable != c.variable) {
        EXPECT_EQ(other.field(*cfg), other.field(*base)) << other.variable;
      }
    }
    // Set but empty counts as unset.
    setenv(c.variable, "", 1);
    cfg = Load(path);
    unsetenv(c.variable);
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    EXPECT_EQ(c.field(*cfg), c.field(*base));
  }
}

TEST_F(ConfigTest, VariablesFillKeysAbsentFromTheFile) {
  setenv("SERVER_PORT", "9000", 1);
  setenv("JWT_SECRET", "from-env", 1);
  setenv("TZ", "Europe/Berlin", 1);
  // The file has neither a server nor a jwt section, so a variable must work even when its whole
  // section is missing.
  const Config c = LoadOk("redis:\n  addr: x:1\n");
  EXPECT_EQ(c.server.port, 9000);
  EXPECT_EQ(c.jwt.secret, "from-env");
  EXPECT_EQ(c.server.timezone, "Europe/Berlin");
}

TEST_F(ConfigTest, OnlyTheListedVariablesAreConsulted) {
  // These follow the section and key pattern of the bound names but have no effect. The timezone,
  // for instance, is read from TZ and not from SERVER_TIMEZONE.
  const char* unbound[] = {"SERVER_LOG_LEVEL",        "INGEST_EVENTS_PER_MIN", "INGEST_MAX_SCREENSHOT_KB",
                           "INGEST_EVENTS_RETENTION_DAYS", "JWT_EXPIRE_HOURS", "REDIS_POOL_SIZE",
                           "ADMIN_DB_MAX_OPEN_CONNS", "SERVER_TRUSTED_PROXIES", "VARDELLE_SERVER_PORT",
                           "SERVER_TIMEZONE"};
  // 77 matches none of the file's values, so a variable that was read by mistake would be noticed.
  for (const char* name : unbound) setenv(name, "77", 1);
  const Config c = LoadOk(kFullFile);
  // The fixture does not know these names, so the test has to remove them itself.
  for (const char* name : unbound) unsetenv(name);
  EXPECT_EQ(c.server.log_level, "debug");
  EXPECT_EQ(c.ingest.events_per_min, 30);
  EXPECT_EQ(c.ingest.max_screenshot_kb, 1024);
  EXPECT_EQ(c.ingest.events_retention_days, 30);
  EXPECT_EQ(c.jwt.expire_hours, 24);
  EXPECT_EQ(c.redis.pool_size, 20);
  EXPECT_EQ(c.admin_db.max_open_conns, 50);
  EXPECT_THAT(c.server.trusted_proxies, ElementsAre("10.0.0.1", "192.168.0.0/16"));
  EXPECT_EQ(c.server.port, 8080);
  EXPECT_EQ(c.server.timezone, "Europe/Berlin");
}

TEST_F(ConfigTest, IntegerFieldsConvertLeniently) {
  struct Case {
    std::string_view yaml;  // value of server.port
    // Empty when loading must fail, in which case the error column is compared instead.
    std::optional<std::int64_t> port;
    std::string_view error;
  };
  // Prefixes select the base: 0x1F is 31, 0o17 is 15 and 0b101 is 5, while 0080 is plain decimal
  // 80. Quoting matters: a bare 1e3 or true converts to 1000 or 1, but the same text in quotes is
  // refused. Values without content give 0. The largest 64-bit value is accepted and the next one
  // up is out of range. The minimum comes from numeric_limits because C++ has no negative literals
  // and its digits alone would not fit.
  const Case cases[] = {
      {"8080", 8080, ""},
      {"\"8080\"", 8080, ""},
      {"'8080'", 8080, ""},
      {"-12", -12, ""},
      {"+12", 12, ""},
      {"0x1F", 31, ""},
      {"0o17", 15, ""},
      {"0b101", 5, ""},
      {"0080", 80, ""},
      {"1e3", 1000, ""},
      {"2048.0", 2048, ""},
      {"true", 1, ""},
      {"false", 0, ""},
      {"", 0, ""},
      {"~", 0, ""},
      {"null", 0, ""},
      {"\"\"", 0, ""},
      {"9223372036854775807", 9223372036854775807, ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"abc", std::nullopt, "cannot parse 'server.port' as int: parsing \"abc\": invalid syntax"},
      {"\"true\"", std::nullopt, "cannot parse 'server.port' as int: parsing \"true\": invalid syntax"},
      {"\"1e3\"", std::nullopt, "cannot parse 'server.port' as int: parsing \"1e3\": invalid syntax"},
      {"8080abc", std::nullopt, "cannot parse 'server.port' as int: parsing \"8080abc\": invalid syntax"},
      {"\" 8080\"", std::nullopt, "cannot parse 'server.port' as int: parsing \" 8080\": invalid syntax"},
      {"1.5", std::nullopt, "cannot parse 'server.port' as int: parsing \"1.5\": not a whole number"},
      {".inf", std::nullopt, "cannot parse 'server.port' as int: parsing \".inf\": value out of range"},
      {"1e30", std::nullopt, "cannot parse 'server.port' as int: parsing \"1e30\": value out of range"},
      {"9223372036854775808", std::nullopt,
       "cannot parse 'server.port' as int: parsing \"9223372036854775808\": value out of range"},
      {"0x", std::nullopt, "cannot parse 'server.port' as int: parsing \"0x\": invalid syntax"},
      {"\"-\"", std::nullopt, "cannot parse 'server.port' as int: parsing \"-\": invalid syntax"},
      {"[8080]", std::nullopt, "cannot parse 'server.port' as int: expected a scalar, got a sequence"},
      {"{a: 1}", std::nullopt, "cannot parse 'server.port' as int: expected a scalar, got a mapping"},
  };
  for (const Case& c : cases) {
    // The value is pasted in unchanged, so any quotes or brackets in the row become YAML syntax.
    auto cfg = Load(Write("server:\n  port: " + std::string(c.yaml) + "\n"));
    if (c.port) {
      ASSERT_TRUE(cfg.ok()) << c.yaml << ": " << cfg.error().message();
      EXPECT_EQ(cfg->server.port, *c.port) << c.yaml;
    } else {
      ASSERT_FALSE(cfg.ok()) << c.yaml;
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

TEST_F(ConfigTest, VariableValuesConvertLikeQuotedText) {
  const std::string path = Write("redis:\n  db: 2\n");
  struct Case {
    std::string_view value;
    std::optional<std::int64_t> db;
    std::string_view error;
  };
  // The value 1.0 fails here although a bare 2048.0 in the file is accepted, because a variable is
  // treated as text and not as a YAML number. Surrounding blanks are not trimmed either, so "7 "
  // is an error.
  const Case cases[] = {
      {"7", 7, ""},
      {"-1", -1, ""},
      {"0x10", 16, ""},
      {"abc", std::nullopt, "cannot parse 'redis.db' as int: parsing \"abc\": invalid syntax"},
      {"1.0", std::nullopt, "cannot parse 'redis.db' as int: parsing \"1.0\": invalid syntax"},
      {"7 ", std::nullopt, "cannot parse 'redis.db' as int: parsing \"7 \": invalid syntax"},
  };
  for (const Case& c : cases) {
    // Each round overwrites the previous value, so one unsetenv after the loop is enough. The copy
    // into a string provides the terminating null that a string_view does not promise.
    setenv("REDIS_DB", std::string(c.value).c_str(), 1);
    auto cfg = Load(path);
    if (c.db) {
      ASSERT_TRUE(cfg.ok()) << c.value << ": " << cfg.error().message();
      EXPECT_EQ(cfg->redis.db, *c.db);
    } else {
      ASSERT_FALSE(cfg.ok()) << c.value;
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
  unsetenv("REDIS_DB");
  // A variable replaces the file's value before conversion: a bad file value no longer matters.
  setenv("SERVER_PORT", "9000", 1);
  const Config c = LoadOk("server:\n  port: not-a-number\n");
  EXPECT_EQ(c.server.port, 9000);
}

TEST_F(ConfigTest, TextFieldsKeepScalarsAsWritten) {
  struct Case {
    std::string_view yaml;  // value of admin_db.password
    // An optional keeps an expected empty password apart from an expected failure.
    std::optional<std::string_view> password;
    std::string_view error;
  };
  // Text is not normalised through a number or a bool: 007 keeps its zeros and 1.50 its last
  // digit. YAML quoting and escapes are still resolved, and a null becomes an empty string.
  // Sequences and mappings are refused.
  const Case cases[] = {
      {"secret", "secret", ""},
      {"12345", "12345", ""},
      {"007", "007", ""},
      {"1.50", "1.50", ""},
      {"true", "true", ""},
      {"\"quoted # not a comment\"", "quoted # not a comment", ""},
      {"'it''s'", "it's", ""},
      {"\"\\u4e2d\\t\"", "中\t", ""},
      {"~", "", ""},
      {"", "", ""},
      {"[a]", std::nullopt, "cannot parse 'admin_db.password' as string: expected a scalar, got a sequence"},
      {"{a: b}", std::nullopt, "cannot parse 'admin_db.password' as string: expected a scalar, got a mapping"},
  };
  for (const Case& c : cases) {
    auto cfg = Load(Write("admin_db:\n  password: " + std::string(c.yaml) + "\n"));
    if (c.password) {
      ASSERT_TRUE(cfg.ok()) << c.yaml << ": " << cfg.error().message();
      EXPECT_EQ(cfg->admin_db.password, *c.password) << c.yaml;
    } else {
      ASSERT_FALSE(cfg.ok()) << c.yaml;
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

TEST_F(ConfigTest, ReportRollupSettingsAndTheirDefaults) {
  struct Case {
    std::string_view yaml;      // the dashboard section's lines
    const char* variable;       // DASHBOARD_REPORT_ROLLUPS, or nullptr
    // This and the two numbers after it are compared only when the row expects no error.
    bool rollups;
    std::int64_t interval;
    std::int64_t grace;
    std::string_view error;
  };
  // A fold interval of 0 and a grace of -4 fall back to 60 and 5. The flag accepts False, quoted
  // true and 0, but not off or maybe. The variable wins over the file, as in the row where the
  // file says false and the result is true.
  const Case cases[] = {
      {"", nullptr, true, 60, 5, ""},
      {"  report_rollups: false\n", nullptr, false, 60, 5, ""},
      {"  report_rollups: False\n  fold_interval_seconds: 15\n  fold_grace_seconds: 2\n", nullptr, false, 15, 2, ""},
      {"  report_rollups: \"true\"\n  fold_interval_seconds: 0\n  fold_grace_seconds: -4\n", nullptr, true, 60, 5, ""},
      {"  report_rollups: false\n", "true", true, 60, 5, ""},
      {"", "0", false, 60, 5, ""},
      {"  report_rollups: maybe\n", nullptr, true, 0, 0,
       "cannot parse 'dashboard.report_rollups' as bool: parsing \"maybe\": invalid syntax"},
      {"", "off", true, 0, 0, "cannot parse 'dashboard.report_rollups' as bool: parsing \"off\": invalid syntax"},
      {"  report_rollups: [true]\n", nullptr, true, 0, 0,
       "cannot parse 'dashboard.report_rollups' as bool: expected a scalar, got a sequence"},
      // Present without a value: the default.
      {"  report_rollups:\n", nullptr, true, 60, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.yaml) + " / " + (c.variable ? c.variable : "-"));
    if (c.variable) setenv("DASHBOARD_REPORT_ROLLUPS", c.variable, 1);
    // With no lines of its own the section has a null value, which must act as if it were absent.
    const std::string content = "dashboard:\n" + std::string(c.yaml);
    if (!c.error.empty()) {
      EXPECT_EQ(LoadError(content), c.error);
    } else {
      const Config cfg = LoadOk(content);
      EXPECT_EQ(cfg.dashboard.report_rollups, c.rollups);
      EXPECT_EQ(cfg.dashboard.fold_interval_seconds, c.interval);
      EXPECT_EQ(cfg.dashboard.fold_grace_seconds, c.grace);
    }
    // Needed in each round, as the rows with a null variable expect it to be unset.
    unsetenv("DASHBOARD_REPORT_ROLLUPS");
  }
}

TEST_F(ConfigTest, TrustedProxiesFromAListOrCommaSeparatedText) {
  struct Case {
    std::string_view yaml;
    std::vector<std::string> proxies;
    std::string_view error;
  };
  const Case cases[] = {
      {"[10.0.0.1, 10.1.0.0/16]", {"10.0.0.1", "10.1.0.0/16"}, ""},
      {"\n    - 127.0.0.1\n    - ::1\n    - fd00::/8", {"127.0.0.1", "::1", "fd00::/8"}, ""},
      {"10.0.0.1, 10.0.0.2,,10.0.0.3 ", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, ""},
      {"\"10.0.0.1\"", {"10.0.0.1"}, ""},
      {"[]", {}, ""},
      {"", {}, ""},
      {"\"\"", {}, ""},
      {"{a: 1}", {}, "cannot parse 'server.trusted_proxies' as list: expected a sequence, got a mapping"},
      {"[10.0.0.1, [x]]", {}, "cannot parse 'server.trusted_proxies' as list: element 2: expected a scalar, got a sequence"},
  };
  for (const Case& c : cases) {
    auto cfg = Load(Write("server:\n  trusted_proxies: " + std::string(c.yaml) + "\n"));
    if (c.error.empty()) {
      ASSERT_TRUE(cfg.ok()) << c.yaml << ": " << cfg.error().message();
      EXPECT_EQ(cfg->server.trusted_proxies, c.proxies) << c.yaml;
    } else {
      ASSERT_FALSE(cfg.ok()) << c.yaml;
      EXPECT_EQ(cfg.error().message(), c.error);
    }
  }
}

TEST_F(ConfigTest, LogFormatIsTextOrJsonFromTheFileOrItsVariable) {
  struct Case {
    std::string_view file;  // server.log_format in the file; empty: absent
    const char* env;        // SERVER_LOG_FORMAT; nullptr: unset
    std::string_view want;  // the format, or the error
    bool ok;
  };
  // Case is ignored and the result is stored in lower case, so JSON becomes json. An empty
  // variable leaves the file's json in place, and an invalid one fails even though the file's own
  // value is valid.
  const Case cases[] = {
      {"", nullptr, "text", true},
      {"text", nullptr, "text", true},
      {"json", nullptr, "json", true},
      {"JSON", nullptr, "json", true},
      {"text", "json", "json", true},
      {"json", "", "json", true},
      {"", "Text", "text", true},
      {"xml", nullptr, "invalid 'server.log_format': \"xml\" is neither text nor json", false},
      {"text", "yaml", "invalid 'server.log_format': \"yaml\" is neither text nor json", false},
      {"[json]", nullptr, "cannot parse 'server.log_format' as string: expected a scalar, got a sequence", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + (c.env ? c.env : "unset"));
    if (c.env) setenv("SERVER_LOG_FORMAT", c.env, 1);
    // An absent format is written as a section holding only a port, so the server section still
    // exists in that row.
    auto cfg = Load(Write(c.file.empty() ? "server:\n  port: 1\n" : "server:\n  log_format: " + std::string(c.file) + "\n"));
    // Comes before the checks because a failed ASSERT leaves the test at once.
    unsetenv("SERVER_LOG_FORMAT");
    if (c.ok) {
      ASSERT_TRUE(cfg.ok()) << cfg.error().message();
      EXPECT_EQ(cfg->server.log_format, c.want);
    } else {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error().message(), c.want);
    }
  }
}

TEST_F(ConfigTest, MetricsAllowDefaultsToLoopbackAndReadsLikeTrustedProxies) {
  struct Case {
    std::string_view file;  // server.metrics_allow in the file; empty: absent
    const char* env;        // SERVER_METRICS_ALLOW; nullptr: unset
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", nullptr, {"127.0.0.0/8", "::1"}},
      {"\"\"", nullptr, {"127.0.0.0/8", "::1"}},
      {"[10.0.0.0/8, 192.168.1.7]", nullptr, {"10.0.0.0/8", "192.168.1.7"}},
      {"10.0.0.1, fd00::/8", nullptr, {"10.0.0.1", "fd00::/8"}},
      {"[10.0.0.0/8]", "172.16.0.0/12, 127.0.0.1", {"172.16.0.0/12", "127.0.0.1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " / " + (c.env ? c.env : "unset"));
    if (c.env) setenv("SERVER_METRICS_ALLOW", c.env, 1);
    const Config cfg =
        LoadOk(c.file.empty() ? "server:\n  port: 1\n" : "server:\n  metrics_allow: " + std::string(c.file) + "\n");
    unsetenv("SERVER_METRICS_ALLOW");
    EXPECT_EQ(cfg.server.metrics_allow, c.want);
  }
}

}  // namespace
}  // namespace vardelle::config
