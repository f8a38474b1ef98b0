// The configuration loader on arbitrary YAML text (read from memory, no file is written):
// it answers a configuration with its defaults applied, or an error naming the cause.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "check.h"
#include "config/config.h"

namespace config = vardelle::config;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Environment overrides would hide what the text says.
  for (const char* name : {"SERVER_PORT", "TZ", "ADMIN_DB_HOST", "ADMIN_DB_PORT", "ADMIN_DB_DATABASE",
                           "ADMIN_DB_USERNAME", "ADMIN_DB_PASSWORD", "GAME_DB_HOST", "GAME_DB_PORT",
                           "GAME_DB_DATABASE", "GAME_DB_USERNAME", "GAME_DB_PASSWORD", "REDIS_ADDR",
                           "REDIS_PASSWORD", "REDIS_DB", "JWT_SECRET", "INIT_ADMIN_NAME", "INIT_ADMIN_PHONE",
                           "INIT_ADMIN_PASSWORD", "INGEST_APP_KEY", "INGEST_UPLOAD_DIR"}) {
    unsetenv(name);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cfg = config::Parse(text);
  if (!cfg.ok()) {
    FUZZ_CHECK(!cfg.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(!cfg->server.timezone.empty());
  FUZZ_CHECK(cfg->server.max_body_memory_mb > 0);
  FUZZ_CHECK(!cfg->ingest.upload_dir.empty());
  FUZZ_CHECK(cfg->ingest.max_screenshot_kb > 0 && cfg->ingest.events_per_min > 0);
  FUZZ_CHECK(cfg->ingest.feedback_per_10min > 0 && cfg->ingest.heartbeat_per_min > 0);
  FUZZ_CHECK(cfg->ingest.events_retention_days != 0);
  for (const auto& proxy : cfg->server.trusted_proxies) FUZZ_CHECK(!proxy.empty());
  return 0;
}
