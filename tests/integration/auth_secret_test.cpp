// An empty or placeholder signing key: the service still starts, warns, and signs with a key
// drawn at start-up, so that tokens made with the configured text are worthless.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "jwt/jwt.h"
#include "logger/logger.h"
#include "startup/check.h"
#include "support/service.h"
#include "support/test_env.h"

namespace vardelle::auth {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using testing::HttpResponse;
using testing::TestService;

// Starts the service with different signing keys and checks which tokens it accepts. Login and
// Profile go through HTTP, while the jwt class is used directly to forge a token or to verify one
// outside the service. The last test skips the HTTP service and calls the start-up check itself,
// to read the warning it logs.
constexpr std::string_view kPlaceholder = "jwt-key-placeholder-for-testing-x";

// A failed status does not stop the helper. If the answer then lacks data.token, at() throws and
// gtest reports the exception as the test's failure.
std::string Login(TestService& svc) {
  const std::string body = json::serialize(
      json::value{{"phone", TestService::kAdminPhone}, {"password", TestService::kAdminPassword}});
  HttpResponse r = svc.client().Request("POST", "/admin/api/auth/login", body,
                                        {{"Content-Type", "application/json"}});
  EXPECT_EQ(r.status, 200u) << r.body;
  json::value v = json::parse(r.body);
  return std::string(v.at("data").at("token").as_string());
}

HttpResponse Profile(TestService& svc, const std::string& token) {
  return svc.client().Request("GET", "/admin/api/auth/profile", {},
                              {{"Authorization", "Bearer " + token}});
}

TEST(PlaceholderSecretTest, TokensSignedWithTheConfiguredTextAreRefused) {
  for (std::string_view secret : {std::string_view(""), kPlaceholder}) {
    TestService svc({.configure = [&](config::Config& c) { c.jwt.secret = std::string(secret); }});
    // The quotes keep the empty key visible in failure messages.
    const std::string what = '"' + std::string(secret) + '"';
    // Log-in and the tokens it issues work as always.
    const std::string token = Login(svc);
    EXPECT_EQ(Profile(svc, token).status, 200u) << what;

    // A super administrator's token made by anyone who read the configuration.
    Result<jwt::Claims> claims = svc.services().jwt().Verify(token);
    ASSERT_TRUE(claims.ok()) << what;
    // The forged token names the same account that was just accepted, with role 1 and a valid
    // lifetime. The signing key is what remains to explain the refusal.
    const std::string forged =
        *jwt::JWT(std::string(secret), 24h).Generate(claims->admin_id, claims->phone, 1);
    const HttpResponse r = Profile(svc, forged);
    EXPECT_EQ(r.status, 401u) << what;
    EXPECT_EQ(r.body, R"({"code":401001,"message":"invalid token"})") << what;
  }
}

TEST(PlaceholderSecretTest, EachStartDrawsAnotherKey) {
  // Declared outside the block so that the token outlives the first service, which is gone before
  // the second one starts.
  std::string token;
  {
    TestService first({.configure = [](config::Config& c) { c.jwt.secret.clear(); }});
    token = Login(first);
  }
  TestService second({.configure = [](config::Config& c) { c.jwt.secret.clear(); }});
  EXPECT_EQ(Profile(second, token).status, 401u) << "a token of the earlier process";
  // The second service accepts its own token, so the 401 above is about the key and not about a
  // service that refuses everything.
  EXPECT_EQ(Profile(second, Login(second)).status, 200u);
}

TEST(PlaceholderSecretTest, AConfiguredKeyIsUsedAsItIs) {
  TestService svc;
  const std::string token = Login(svc);
  // Verifying with a separate JWT object succeeds only if the service signed with this very key,
  // unchanged.
  Result<jwt::Claims> claims = jwt::JWT(TestService::kJwtSecret, 24h).Verify(token);
  EXPECT_TRUE(claims.ok()) << "signed with the configured key";
}

TEST(PlaceholderSecretTest, TheReportSaysTheKeyIsRandom) {
  testing::TempDatabase admin;
  testing::TempDatabase game;
  config::Config cfg;
  cfg.server.log_level = "info";
  cfg.admin_db = admin.config();
  cfg.game_db = game.config();
  cfg.redis = testing::RedisTestConfig();
  for (std::string_view secret : {std::string_view(""), kPlaceholder}) {
    cfg.jwt.secret = std::string(secret);
    ::testing::internal::CaptureStdout();
    std::variant<startup::Dependencies, int> result =
        startup::Run(cfg, {.mysql_wait = 20ms, .redis_wait = 20ms});
    logger::Sync();
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Run returns either the dependencies or an int. Only the dependencies mean that start-up went
    // through in spite of the key.
    ASSERT_TRUE(std::holds_alternative<startup::Dependencies>(result)) << out;
    // The tabs pin the level and message fields, and the closing newline shows that no further
    // fields follow. The time in front is left open because the pattern is searched for, not
    // matched against the whole output.
    const std::regex line(
        "\tWARN\t\\[!!\\] JWT Secret: 使用默认值或为空，生产环境必须修改 "
        "jwt.secret（本次使用启动时随机生成的签名密钥，重启后已签发的令牌全部失效）\n");
    EXPECT_TRUE(std::regex_search(out, line)) << out;
  }
}

}  // namespace
}  // namespace vardelle::auth
