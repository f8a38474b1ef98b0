#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "config/config.h"
#include "http/server.h"
#include "startup/check.h"
#include "startup/services.h"
#include "support/http_client.h"
#include "support/test_env.h"

// The whole service in-process, as the entry point builds it, on fresh temporary databases and
// the test Redis (database 0, emptied first), serving HTTP on an ephemeral port.
//
//   TestService svc({.configure = [](config::Config& c) { c.ingest.events_per_min = 3; }});
//   HttpResponse r = svc.client().Request("GET", "/health");
namespace vardelle::testing {

struct TestServiceOptions {
  // Adjusts the settings before anything is built.
  std::function<void(config::Config&)> configure;
};

class TestService {
 public:
  // The settings the service starts from: both temporary databases, the test Redis, a
  // 32-byte JWT secret, an initial super administrator (kAdminPhone / kAdminPassword), the app
  // key kAppKey, a temporary upload directory and rate limits high enough not to interfere.
  static constexpr const char* kAppKey = "test-app-key";
  static constexpr const char* kAdminName = "测试管理员";
  static constexpr const char* kAdminPhone = "13800000000";
  static constexpr const char* kAdminPassword = "Initial1Password";
  static constexpr const char* kJwtSecret = "test-jwt-secret-0123456789abcdef";

  explicit TestService(TestServiceOptions options = {});
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  std::uint16_t port() const { return port_; }
  // A client on a keep-alive connection to the service.
  HttpClient& client() { return *client_; }
  const config::Config& config() const { return config_; }
  database::MySQL& admin_db() { return *deps_.admin_db; }
  database::MySQL& game_db() { return *deps_.game_db; }
  database::Redis& redis() { return *deps_.redis; }
  startup::Services& services() { return *services_; }
  http::Server& server() { return *server_; }

 private:
  TempDatabase admin_database_;
  TempDatabase game_database_;
  std::string upload_dir_;
  config::Config config_;
  startup::Dependencies deps_;
  std::unique_ptr<startup::Services> services_;
  std::unique_ptr<http::Server> server_;
  std::thread serving_;
  std::uint16_t port_ = 0;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace vardelle::testing
