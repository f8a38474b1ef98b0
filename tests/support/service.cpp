/*
 * Brings the whole service up inside the test process and takes it down again. The constructor
 * fills config_, lets the test adjust it, opens and migrates the storage into deps_, builds the
 * services on both and serves their router from a second thread. It returns once the port is known
 * and a client exists for it. The destructor goes the opposite way, from the client down to the
 * upload directory.
 */
#include "support/service.h"

#include <cstdlib>
#include <future>
#include <stdexcept>

#include "api/client_address.h"
#include "database/migrate.h"
#include "startup/schema.h"
#include "support/process.h"
#include "timex/timex.h"

namespace vardelle::testing {
namespace {

// Unwraps a result or throws with `what` in front of the message, because a constructor cannot
// return an error. The members already built, such as the temporary databases, are still destroyed
// then.
template <typename T>
T Must(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(r).value();
}

void Must(Status st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().message());
}

}  // namespace

TestService::TestService(TestServiceOptions options) : upload_dir_(MakeTempDir("vardelle-uploads-")) {
  config_.server.log_level = "info";
  config_.server.timezone = "Asia/Shanghai";
  config_.admin_db = admin_database_.config();
  config_.game_db = game_database_.config();
  config_.redis = RedisTestConfig(0);
  config_.jwt = {.secret = kJwtSecret, .expire_hours = 24};
  config_.init_admin = {.name = kAdminName, .phone = kAdminPhone, .password = kAdminPassword};
  config_.ingest = {.app_key = kAppKey,
                    .upload_dir = upload_dir_,
                    .max_screenshot_kb = 2048,
                    .events_per_min = 1'000'000,
                    .feedback_per_10min = 1'000'000,
                    .heartbeat_per_min = 1'000'000,
                    .events_retention_days = 90};
  // Runs after the defaults and before anything reads them, so events_per_min = 3 set here
  // replaces the 1'000'000 above.
  if (options.configure) options.configure(config_);

  Must(timex::Init(config_.server.timezone), "timezone");
  // The database number comes from the adjusted settings, so the one the service will use is the
  // one emptied.
  FlushRedis(config_.redis.db);
  deps_.admin_db = Must(database::MySQL::Open(config_.admin_db, config_.server.log_level), "admin db");
  deps_.game_db = Must(database::MySQL::Open(config_.game_db, config_.server.log_level), "game db");
  deps_.redis = Must(database::Redis::Open(config_.redis), "redis");
  // The tables must exist before the services are built and requests arrive.
  Must(database::AutoMigrate(*deps_.admin_db, startup::AdminSchema()), "admin migration");
  Must(database::AutoMigrate(*deps_.game_db, startup::GameSchema()), "game migration");

  services_ = std::make_unique<startup::Services>(config_, deps_);
  auto client_address = Must(api::ClientAddress::Parse(config_.server.trusted_proxies), "trusted proxies");
  server_ = std::make_unique<http::Server>(
      services_->router(),
      http::ServerOptions{.host = "127.0.0.1",
                          .port = 0,
                          .client_ip = [client_address](const http::Request& r) { return client_address.Resolve(r); }});
  // The callback holds a reference to this local promise, which is valid because the constructor
  // waits below until it has been fulfilled.
  std::promise<std::uint16_t> listening;
  server_->OnListening([&listening](std::uint16_t port) { listening.set_value(port); });
  // ListenAndServe occupies its thread while serving, so it gets one of its own, which the
  // destructor joins.
  serving_ = std::thread([this] { (void)server_->ListenAndServe(); });
  port_ = listening.get_future().get();
  client_ = std::make_unique<HttpClient>("127.0.0.1", port_);
}

// The services must outlive the serving thread, which uses their router, so they go only after the
// join. The databases are dropped last of all: their members are declared first and therefore
// destroyed after deps_.
TestService::~TestService() {
  client_.reset();
  (void)server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  serving_.join();
  services_.reset();
  deps_.redis->Close();
  std::system(("rm -rf '" + upload_dir_ + "'").c_str());
}

}  // namespace vardelle::testing
