/*
 * Brings up what the service depends on, in a fixed order: the admin database, the game database,
 * Redis, then the two schema migrations, and last a summary in the log. Run stops at the first
 * step that fails, logs it and returns that step's exit status; otherwise it hands the open
 * connections to its caller. Check wraps Run for the real process and turns a status into an exit.
 * The connect helpers retry a bounded number of times and return the last error inside their own.
 */
#include "startup/check.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "database/migrate.h"
#include "jwt/jwt.h"
#include "logger/logger.h"
#include "startup/schema.h"

namespace vardelle::startup {
namespace {

constexpr int kMySQLAttempts = 10;
constexpr int kRedisAttempts = 3;
constexpr std::chrono::seconds kPingTimeout{5};
constexpr std::size_t kMinSecretBytes = 16;

// An attempt counts only when Open and then Ping succeed. A handle whose ping fails is destroyed
// at the end of its round, and the next round opens a new one. Ten attempts have nine pauses
// between them, so with the default wait of 3000 ms a dead server costs 27 seconds plus the time
// of the calls themselves.
Result<std::unique_ptr<database::MySQL>> ConnectMySQL(const config::MySQLConfig& cfg,
                                                      std::string_view log_level,
                                                      std::string_view name,
                                                      std::chrono::milliseconds wait) {
  // Each round that doesn't return sets this, so it holds a value wherever it is dereferenced, as
  // long as there is at least one attempt.
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kMySQLAttempts; ++attempt) {
    Result<std::unique_ptr<database::MySQL>> db = database::MySQL::Open(cfg, log_level);
    if (db.ok()) {
      Status ping = (*db)->Ping(kPingTimeout);
      if (ping.ok()) return db;
      last = ping.error();
    } else {
      last = db.error();
    }
    if (attempt < kMySQLAttempts) {
      logger::Warn(std::string(name) + " 连接失败，正在重试...",
                   {logger::Int("attempt", attempt), logger::Err(*last)});
      std::this_thread::sleep_for(wait);
    }
  }
  return Error("重试" + std::to_string(kMySQLAttempts) + "次后失败: " + last->message());
}

// Unlike ConnectMySQL, this takes a successful Open as enough and sends no ping of its own. Three
// attempts have two pauses, 4 seconds with the default wait.
Result<std::unique_ptr<database::Redis>> ConnectRedis(const config::RedisConfig& cfg,
                                                      std::chrono::milliseconds wait) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kRedisAttempts; ++attempt) {
    Result<std::unique_ptr<database::Redis>> redis = database::Redis::Open(cfg);
    if (redis.ok()) return redis;
    last = redis.error();
    if (attempt < kRedisAttempts) {
      logger::Warn("Redis 连接失败，正在重试...",
                   {logger::Int("attempt", attempt), logger::Err(*last)});
      std::this_thread::sleep_for(wait);
    }
  }
  return Error("重试" + std::to_string(kRedisAttempts) + "次后失败: " + last->message());
}

// Said with every unreachable store: the usual cause on a developer's machine.
constexpr std::string_view kStartHint = "is it running? for local development: scripts/local-services start";

std::string Address(const config::MySQLConfig& cfg) { return cfg.host + ":" + std::to_string(cfg.port); }

// A failed connection line: the error, the address tried, and what to check.
void ReportUnreachable(std::string_view line, const Error& error, std::string address) {
  logger::Error(line, {logger::Err(error), logger::String("addr", std::move(address)),
                       logger::String("hint", std::string(kStartHint))});
}

// Host "db", port 3306 and database "game" give "db:3306/game"; the account and its password stay
// out of the log.
std::string Target(const config::MySQLConfig& cfg) {
  return cfg.host + ":" + std::to_string(cfg.port) + "/" + cfg.database;
}

// Tests nothing itself: the [OK] lines for the stores hold because Run calls this only after the
// connections and migrations have succeeded.
void WriteSummary(const config::Config& cfg) {
  logger::Info("[OK] AdminDB: " + Target(cfg.admin_db));
  logger::Info("[OK] GameDB: " + Target(cfg.game_db));
  logger::Info("[OK] Redis: " + cfg.redis.addr);
  const std::string& secret = cfg.jwt.secret;
  // Comes before the length test, so a placeholder of 16 bytes or more isn't reported as
  // configured.
  if (jwt::IsPlaceholderSecret(secret)) {
    // Such a key is never signed with (jwt::SigningKey draws a random one), so nobody can
    // forge tokens; the cost is that tokens end with the process.
    logger::Warn("[!!] JWT Secret: 使用默认值或为空，生产环境必须修改 jwt.secret"
                 "（本次使用启动时随机生成的签名密钥，重启后已签发的令牌全部失效）");
  } else if (secret.size() >= kMinSecretBytes) {
    logger::Info("[OK] JWT Secret: 已配置");
  } else {
    // A short secret is only warned about; start-up goes on with it.
    logger::Warn("[!!] JWT Secret: 长度仅" + std::to_string(secret.size()) +
                 "字符，建议至少16字符");
  }
  logger::Info("------------------------------");
}

}  // namespace

std::variant<Dependencies, int> Run(const config::Config& cfg, const CheckOptions& options) {
  logger::Info("========== 服务启动 ==========");
  logger::Info("---------- 依赖检查 ----------");
  const std::string& level = cfg.server.log_level;

  // Filled step by step. An early return destroys it, and with it the connections opened so far.
  Dependencies deps;
  Result<std::unique_ptr<database::MySQL>> admin =
      ConnectMySQL(cfg.admin_db, level, "AdminDB", options.mysql_wait);
  if (!admin.ok()) {
    ReportUnreachable("[FAIL] AdminDB 连接失败", admin.error(), Address(cfg.admin_db));
    return kExitAdminDB;
  }
  deps.admin_db = std::move(*admin);
  logger::Info("AdminDB 已连接");

  Result<std::unique_ptr<database::MySQL>> game =
      ConnectMySQL(cfg.game_db, level, "GameDB", options.mysql_wait);
  if (!game.ok()) {
    ReportUnreachable("[FAIL] GameDB 连接失败", game.error(), Address(cfg.game_db));
    return kExitGameDB;
  }
  deps.game_db = std::move(*game);
  logger::Info("GameDB 已连接");

  Result<std::unique_ptr<database::Redis>> redis = ConnectRedis(cfg.redis, options.redis_wait);
  if (!redis.ok()) {
    ReportUnreachable("[FAIL] Redis 连接失败", redis.error(), cfg.redis.addr);
    return kExitRedis;
  }
  deps.redis = std::move(*redis);
  logger::Info("Redis 已连接");

  // Migration waits until all three stores are reachable, so a missing Redis leaves both schemas
  // untouched. Both migrations share one exit status; the log line tells which of them failed.
  if (Status s = database::AutoMigrate(*deps.admin_db, AdminSchema()); !s.ok()) {
    logger::Error("[FAIL] Admin DB 表结构同步失败", {logger::Err(s.error())});
    return kExitMigration;
  }
  logger::Info("[OK] Admin DB 表结构已同步");
  if (Status s = database::AutoMigrate(*deps.game_db, GameSchema()); !s.ok()) {
    logger::Error("[FAIL] Game DB 表结构同步失败", {logger::Err(s.error())});
    return kExitMigration;
  }
  logger::Info("[OK] Game DB 表结构已同步");

  WriteSummary(cfg);

  // Only reports the setting. The account is seeded later, by the constructor of Services.
  if (!cfg.init_admin.phone.empty()) {
    logger::Info("[OK] InitAdmin: " + cfg.init_admin.name + " (" + cfg.init_admin.phone + ")");
  } else {
    logger::Warn("[!!] init_admin 未配置，首次启动不会创建管理员");
  }
  // Moved into the variant, as the handles are unique_ptrs and can't be copied.
  return deps;
}

Dependencies Check(const config::Config& cfg) {
  std::variant<Dependencies, int> result = Run(cfg, CheckOptions{});
  if (int* status = std::get_if<int>(&result)) {
    // Comes before std::exit so that the failure entry logged by Run is flushed while the process
    // still runs.
    logger::Sync();
    std::exit(*status);
  }
  return std::move(std::get<Dependencies>(result));
}

}  // namespace vardelle::startup
