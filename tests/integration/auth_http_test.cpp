// Admin log-in, own profile, account management, the request guards and sys-config, through
// HTTP against the real MariaDB.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "absl/time/clock.h"
#include "api/client_address.h"
#include "api/middleware/auth.h"
#include "auth/handler.h"
#include "auth/hasher.h"
#include "auth/identity.h"
#include "auth/password.h"
#include "auth/repository.h"
#include "auth/roles.h"
#include "auth/service.h"
#include "auth/throttle.h"
#include "database/migrate.h"
#include "database/redis.h"
#include "http/router.h"
#include "http/server.h"
#include "jwt/jwt.h"
#include "response/response.h"
#include "startup/schema.h"
#include "support/http_client.h"
#include "support/test_env.h"
#include "sysconfig/handler.h"
#include "timex/timex.h"

namespace vardelle::auth {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using api::middleware::Auth;
using api::middleware::RequireRole;
using testing::HttpClient;
using testing::HttpHeaders;
using testing::HttpResponse;
using testing::TempDatabase;

// Also signs the tokens that tests make outside the app, so that those differ from real ones in
// nothing but the property under test.
constexpr std::string_view kSecret = "auth-http-test-secret-0123456789";
constexpr std::string_view kPassword = "Initial1pass";
constexpr std::string_view kWeakMessage = "密码至少8位，且包含大写字母、小写字母和数字";
// A strong password one byte over what bcrypt can take.
const std::string kLongPassword = "Aa1" + std::string(70, 'x');

// Hashed once per process because bcrypt is slow by design. Sharing one hash also lets tests
// compare a stored password with it to prove that a refused request wrote nothing.
const std::string& InitialHash() {
  static const std::string hash = [] {
    Result<std::string> h = HashPassword(kPassword);
    if (!h.ok()) throw std::runtime_error(h.error().message());
    return *h;
  }();
  return hash;
}

// A stand-in for the handlers of other packages: reaching it means the guards let the request by.
void Reached(http::Context& ctx) { response::SuccessNoData(ctx); }

// Redis database of these tests; emptied whenever an app is built.
constexpr std::int64_t kRedisDB = 9;

// What single tests vary: the token lifetime, the zone name that sys-config reports, and the size
// of the hashing pool.
struct AppOptions {
  std::chrono::seconds token_lifetime = 24h;
  std::string timezone = "UTC";
  HasherOptions hasher{};
};

// The admin routes wired as the route table wires them, served on an ephemeral port. Client
// addresses come from X-Forwarded-For (the test client is a trusted proxy). The clocks of the
// account cache and of the log-in limits stand still until a test moves them.
class AuthApp {
 public:
  explicit AuthApp(AppOptions options = {})
      : jwt_(std::string(kSecret), options.token_lifetime),
        hasher_(options.hasher),
        sysconfig_(options.timezone) {
    // Must come before any business-time call, which throws std::logic_error without a zone.
    // Building a second app in one process is fine, as a later Init just replaces the zone.
    if (Status s = timex::Init("UTC"); !s.ok()) throw std::runtime_error(s.error().message());
    // Unlike the MariaDB database, which each app gets for itself, this Redis database is shared
    // by all apps, and login counts left by an earlier test would lock out this one.
    testing::FlushRedis(kRedisDB);
    if (Status s = database::AutoMigrate(*pool_, startup::AdminSchema()); !s.ok()) {
      throw std::runtime_error(s.error().message());
    }
    // The route table is completed before the server thread starts to read it.
    Register();
    server_ = std::make_unique<http::Server>(
        router_, http::ServerOptions{.host = "127.0.0.1",
                                     .client_ip = [this](const http::Request& r) {
                                       return addresses_.Resolve(r);
                                     }});
    // Carries the port from the server thread to this one. The callback holds a reference to this
    // local, which is why the constructor waits for the port before it goes on.
    std::promise<std::uint16_t> listening;
    server_->OnListening([&](std::uint16_t port) { listening.set_value(port); });
    // ListenAndServe blocks until Shutdown, so it needs a thread of its own. Its result goes to
    // served_, which may be read once the thread is joined.
    thread_ = std::thread([this] { served_ = server_->ListenAndServe(); });
    auto port = listening.get_future();
    if (port.wait_for(10s) != std::future_status::ready) {
      // The join comes before served_ is read, since the server thread writes it. It also has to
      // happen before the throw, because destroying a joinable std::thread ends the process.
      thread_.join();
      throw std::runtime_error("server did not start: " + served_.error().message());
    }
    port_ = port.get();
    client_ = std::make_unique<HttpClient>("127.0.0.1", port_);
  }

  ~AuthApp() {
    // An idle keep-alive connection can hold the drain until its deadline; close it first.
    client_->Close();
    // Makes ListenAndServe return so that the join can finish. Both happen before the members are
    // destroyed, as requests still being served use the router, the handlers and the stores.
    [[maybe_unused]] Status s = server_->Shutdown(std::chrono::steady_clock::now() + 10s);
    thread_.join();
  }

  database::MySQL& db() { return *pool_; }
  database::Redis& redis() { return *redis_; }
  Repository& repo() { return repo_; }
  Hasher& hasher() { return hasher_; }
  const LoginThrottle& throttle() const { return throttle_; }
  const jwt::JWT& jwt() const { return jwt_; }
  HttpClient& client() { return *client_; }
  std::uint16_t port() const { return port_; }
  // Moves the clock of the account cache; 5 s make every cached account be read again.
  void AdvanceIdentities(std::chrono::milliseconds by) { identities_now_ += by; }
  // Moves the clock of the log-in limits.
  void AdvanceThrottle(absl::Duration by) { throttle_now_ += by; }
  // Lets tests work out the expected Retry-After and the Redis key of the window the limits are
  // in.
  absl::Time throttle_now() const { return throttle_now_; }

 private:
  void Register() {
    // Turns a Handler member function into a route handler. The lambda keeps `this`, so the routes
    // must not outlive the app.
    auto h = [this](void (Handler::*fn)(http::Context&)) {
      return [this, fn](http::Context& ctx) { (handler_.*fn)(ctx); };
    };
    const http::Group api = router_.NewGroup("/admin/api");
    api.POST("/auth/login", h(&Handler::PasswordLogin));

    // The empty prefix adds the guard without changing the paths. Without RequireRole, any active
    // account gets in, whatever its role.
    const http::Group authed = api.SubGroup("", {Auth(jwt_, identities_)});
    authed.GET("/auth/profile", h(&Handler::GetProfile));
    authed.PUT("/auth/password", h(&Handler::SetPassword));
    authed.GET("/sys-config", [this](http::Context& ctx) { sysconfig_.Get(ctx); });

    // Auth stands first because RequireRole judges the account that Auth has found. A bad token
    // therefore answers 401, and a good one with too little power 403.
    const http::Group admins = api.SubGroup("/admins", {Auth(jwt_, identities_), RequireRole(1)});
    admins.POST("", h(&Handler::CreateAdmin));
    admins.GET("", h(&Handler::ListAdmins));
    admins.DELETE_("/:id", h(&Handler::DeleteAdmin));
    admins.PUT("/:id/role", h(&Handler::UpdateRole));
    admins.PUT("/:id/password", h(&Handler::ResetPassword));

    const http::Group demo = api.SubGroup("/demo-data", {Auth(jwt_, identities_), RequireRole(1)});
    demo.POST("", Reached);
    demo.DELETE_("", Reached);

    // Smaller role numbers have more power: level 3 lets viewers, operators and super
    // administrators in, level 2 refuses viewers, and level 1 refuses operators as well.
    const http::Group dashboard = api.SubGroup("/dashboard", {Auth(jwt_, identities_), RequireRole(3)});
    for (const char* path : {"/overview", "/chart", "/errors", "/versions", "/gameplay", "/quality"}) {
      dashboard.GET(path, Reached);
    }

    const http::Group feedbacks = api.SubGroup("/feedbacks", {Auth(jwt_, identities_), RequireRole(2)});
    feedbacks.GET("", Reached);
    feedbacks.GET("/:id", Reached);
    feedbacks.GET("/:id/screenshot", Reached);
    feedbacks.POST("/:id/reply", Reached);
    feedbacks.PUT("/:id/status", Reached);
  }

  // Declared first and so destroyed last, after the pool and everything else that works on this
  // database.
  TempDatabase database_;
  std::unique_ptr<database::MySQL> pool_ = database_.Open();
  Repository repo_{*pool_};
  // Opened before throttle_ is built from it. A failure throws here, so a test cannot run by
  // accident without the limits it wants to check.
  std::unique_ptr<database::Redis> redis_ = [] {
    Result<std::unique_ptr<database::Redis>> r = database::Redis::Open(testing::RedisTestConfig(kRedisDB));
    if (!r.ok()) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }();
  jwt::JWT jwt_;
  Hasher hasher_;
  // A fixed instant in the middle of a 15-minute window.
  absl::Time throttle_now_ = absl::FromUnixSeconds(absl::ToUnixSeconds(absl::Now()) / 900 * 900 + 300);
  // Reads throttle_now_ through the lambda at each use, so that a change made by a test takes
  // effect with the next request.
  LoginThrottle throttle_{*redis_, {.clock = [this] { return throttle_now_; }}};
  // Starts at the real time and then moves only through AdvanceIdentities, so a slow test run
  // cannot let a cached account lapse.
  std::chrono::steady_clock::time_point identities_now_ = std::chrono::steady_clock::now();
  IdentityCache identities_{repo_, {.clock = [this] { return identities_now_; }}};
  // Every test connection comes from 127.0.0.1. Trusting that address is what lets a test choose
  // its client address in X-Forwarded-For.
  api::ClientAddress addresses_ = *api::ClientAddress::Parse({"127.0.0.1"});
  // Built from members declared above it. Moving it up would hand it parts that are not
  // constructed yet.
  Service service_{{.repo = repo_, .jwt = jwt_, .hasher = hasher_, .throttle = throttle_, .identities = identities_}};
  Handler handler_{service_};
  sysconfig::Handler sysconfig_;
  http::Router router_;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  // Written by the server thread without a lock, so it may be read only after thread_ is joined.
  Status served_;
  std::uint16_t port_ = 0;
  std::unique_ptr<HttpClient> client_;
};

// An answer with its body parsed (null when it is not JSON).
struct Reply {
  unsigned status = 0;
  // Null stands for both an unreadable body and a literal null; `raw` tells the two apart in
  // failure messages.
  json::value body;
  std::string raw;
  std::string retry_after;  // the Retry-After header, empty when absent
};

// The body of a failure: exactly {code, message}, code = status * 1000 + 1.
void ExpectFailure(const Reply& r, unsigned status, std::string_view message,
                   std::string_view what = {}) {
  EXPECT_EQ(r.status, status) << what << " " << r.raw;
  // Status 401 gives code 401001, and 429 gives 429001. Comparing the whole object makes any extra
  // member a failure. Boost.JSON compares signed and unsigned integers by value, so the unsigned
  // code here matches the parsed one.
  const json::value want = {{"code", status * 1000 + 1}, {"message", message}};
  EXPECT_EQ(r.body, want) << what;
}

// The data of a success answer with a payload.
json::value ExpectData(const Reply& r, std::string_view what = {}) {
  EXPECT_EQ(r.status, 200u) << what << " " << r.raw;
  // Reports the failure and returns null instead of throwing, so callers that go on to read
  // members check is_object() first.
  if (!r.body.is_object()) {
    ADD_FAILURE() << what << " not an object: " << r.raw;
    return nullptr;
  }
  const json::object& o = r.body.get_object();
  // Three members are code, message and data. One too many or too few fails even if the ones read
  // below are right.
  EXPECT_EQ(o.size(), 3u) << what << " " << r.raw;
  EXPECT_EQ(o.at("code"), 0) << what;
  EXPECT_EQ(o.at("message"), "success") << what;
  const json::value* data = o.if_contains("data");
  return data ? *data : json::value(nullptr);
}

// The member "data" must be absent, not null: the whole body is compared, and {"data": null} would
// differ.
void ExpectSuccessNoData(const Reply& r, std::string_view what = {}) {
  EXPECT_EQ(r.status, 200u) << what << " " << r.raw;
  const json::value want = {{"code", 0}, {"message", "success"}};
  EXPECT_EQ(r.body, want) << what;
}

// The account as log-in, profile, creation and list show it. Whole-object comparison with this
// proves that no other field, such as the hash, gets out.
json::value Profile(std::uint64_t id, std::string_view name, std::string_view phone,
                    std::string_view role, bool has_password = true) {
  return {{"id", id}, {"name", name}, {"phone", phone}, {"role", role},
          {"has_password", has_password}};
}

class AuthHttpTest : public ::testing::Test {
 protected:
  // Inserts an account directly through the store.
  std::uint64_t Add(std::string name, std::string phone, std::int8_t role,
                    std::int8_t status = kStatusActive, std::string hash = InitialHash()) {
    // The hash is stored as given, without any check, so tests can plant accounts that the service
    // itself would not create: an empty hash, a broken one, an unknown role.
    Admin a{.name = std::move(name), .phone = std::move(phone), .password = std::move(hash),
            .role = role, .status = status};
    Status s = app_->repo().Create(a);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    // Create fills in the id of the new row. After a failed Create the test is already marked as
    // failed and this value means nothing.
    return a.id;
  }

  // Signs a token without logging in. Phone and role are whatever the caller says and need not
  // agree with the stored account, which the guard tests make use of.
  std::string Token(std::uint64_t id, std::string_view phone, std::int8_t role) {
    Result<std::string> t = app_->jwt().Generate(id, phone, role);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::string();
  }

  // Without a token no Authorization header is sent at all, which is a different case from an
  // empty token.
  Reply Call(std::string_view method, std::string_view path, std::string_view body = {},
             std::optional<std::string> token = std::nullopt) {
    HttpHeaders headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    if (token) headers.emplace_back("Authorization", "Bearer " + *token);
    return ToReply(app_->client().Request(method, path, body, headers));
  }

  // Sends the header value as it stands, for malformed forms that Call cannot produce.
  Reply CallWithHeader(std::string_view method, std::string_view path, std::string authorization) {
    return ToReply(app_->client().Request(method, path, {}, {{"Authorization", authorization}}));
  }

  static Reply ToReply(const HttpResponse& r) {
    Reply out;
    out.status = r.status;
    out.raw = r.body;
    out.retry_after = r.Header("Retry-After");
    // The error code overload keeps a body that is not JSON from throwing, so the test can still
    // report its status and text.
    boost::system::error_code ec;
    out.body = json::parse(r.body, ec);
    if (ec) out.body = nullptr;
    return out;
  }

  // Reads the row past the HTTP layer and the account cache. An empty result means no such row;
  // any other store error also fails the test.
  std::optional<Admin> Find(std::uint64_t id) {
    Result<Admin> a = app_->repo().GetByID(id);
    if (!a.ok()) {
      EXPECT_TRUE(a.error().Is(kErrAdminNotFound)) << a.error().message();
      return std::nullopt;
    }
    return *a;
  }

  // Each test gets its own app and empty database. A test that replaces the app must add its
  // accounts afterwards, since the new app has a database of its own.
  std::unique_ptr<AuthApp> app_ = std::make_unique<AuthApp>();
};

// Serializing instead of joining strings keeps quotes or backslashes in the arguments from
// breaking the JSON.
std::string LoginBody(std::string_view phone, std::string_view password) {
  return json::serialize(json::value{{"phone", phone}, {"password", password}});
}

std::string PasswordBody(std::string_view password) {
  return json::serialize(json::value{{"password", password}});
}

// ---- log-in ----

TEST_F(AuthHttpTest, LoginAnswersATokenTheGuardAcceptsAndTheProfile) {
  const std::uint64_t id = Add("Root", "13800000001", kRoleSuperAdmin);
  const Reply r = Call("POST", "/admin/api/auth/login", LoginBody("13800000001", kPassword));
  const json::value data = ExpectData(r);
  ASSERT_TRUE(data.is_object()) << r.raw;
  const json::object& d = data.get_object();
  EXPECT_EQ(d.size(), 3u) << r.raw;
  EXPECT_EQ(d.at("admin"), Profile(id, "Root", "13800000001", "super_admin"));

  const std::string token(d.at("token").as_string());
  Result<jwt::Claims> claims = app_->jwt().Verify(token);
  ASSERT_TRUE(claims.ok());
  EXPECT_EQ(claims->admin_id, id);
  EXPECT_EQ(claims->phone, "13800000001");
  EXPECT_EQ(claims->role, kRoleSuperAdmin);
  ASSERT_TRUE(claims->exp && claims->iat);
  // 86400 seconds are the 24 hours that AppOptions sets by default.
  EXPECT_EQ(*claims->exp - *claims->iat, 86400);
  const std::int64_t expire = d.at("expire").as_int64();
  // One second of tolerance allows for the clock ticking over while the answer is made: with an
  // exp of 1000, both 1000 and 1001 pass.
  EXPECT_TRUE(expire == *claims->exp || expire == *claims->exp + 1) << expire;

  // The token goes back through the guard, so signing and checking are proved to agree over HTTP
  // too.
  const json::value profile = ExpectData(Call("GET", "/admin/api/auth/profile", {}, token));
  EXPECT_EQ(profile, Profile(id, "Root", "13800000001", "super_admin"));
}

TEST_F(AuthHttpTest, LoginRefusalsFollowTheCheckOrder) {
  Add("Active", "13800000002", kRoleOperator);
  Add("Disabled", "13800000003", kRoleViewer, kStatusDisabled);
  Add("NoPassword", "13800000004", kRoleOperator, kStatusActive, "");
  Add("NoPasswordDisabled", "13800000005", kRoleOperator, kStatusDisabled, "");
  Add("BadHash", "13800000006", kRoleOperator, kStatusActive, "not-a-bcrypt-hash");
  struct Case {
    std::string_view phone;
    std::string_view password;
    unsigned status;
    std::string_view message;
  };
  // The order shown: a missing password answers 400 before the disabled state counts, as
  // 13800000005 has both. A wrong password answers 401 even for a disabled account, so 403 is seen
  // only by someone who knows the password. Unknown phones, wrong passwords and broken hashes
  // share one message.
  const Case cases[] = {
      {"13800000099", kPassword, 401, "手机号或密码错误"},
      {"13800000002", "Wrong1pass", 401, "手机号或密码错误"},
      {"13800000002", "initial1pass", 401, "手机号或密码错误"},
      {"13800000003", "Wrong1pass", 401, "手机号或密码错误"},
      {"13800000003", kPassword, 403, "管理员账号已禁用"},
      {"13800000004", kPassword, 400, "密码未设置，请联系超级管理员重置"},
      {"13800000004", "anything", 400, "密码未设置，请联系超级管理员重置"},
      {"13800000005", kPassword, 400, "密码未设置，请联系超级管理员重置"},
      {"13800000006", kPassword, 401, "手机号或密码错误"},
      {"13800000002", kLongPassword, 401, "手机号或密码错误"},
  };
  // The table has to stay under the log-in limits, or cases would turn into 429. It makes ten
  // attempts from one address, where twenty failures are allowed, and at most three for one phone,
  // where five are.
  for (const Case& c : cases) {
    ExpectFailure(Call("POST", "/admin/api/auth/login", LoginBody(c.phone, c.password)), c.status,
                  c.message, std::string(c.phone) + " / " + std::string(c.password));
  }
}

TEST_F(AuthHttpTest, LoginWithAnUnreadableBodyFailsWithoutTheDatabase) {
  Add("Active", "13800000002", kRoleOperator);
  // Without the table any lookup fails, so a 400 below proves that none was made.
  ASSERT_TRUE(app_->db().Exec("DROP TABLE admins").ok());
  // Empty, missing, null and wrongly typed fields count the same as a body that is not a JSON
  // object. All end in one message.
  const std::string_view bodies[] = {
      R"({"phone":"13800000002","password":""})",
      R"({"phone":"13800000002"})",
      R"({"phone":"","password":"Initial1pass"})",
      R"({"phone":13800000002,"password":"Initial1pass"})",
      R"({"phone":"13800000002","password":null})",
      R"(["13800000002","Initial1pass"])",
      "phone=13800000002&password=Initial1pass",
      "",
  };
  for (std::string_view body : bodies) {
    ExpectFailure(Call("POST", "/admin/api/auth/login", body), 400, "请输入手机号和密码", body);
  }
  // The counter-check: a readable body does reach the missing table and fails with 500, so the
  // 400s above really were decided earlier.
  ExpectFailure(Call("POST", "/admin/api/auth/login", LoginBody("13800000002", kPassword)), 500,
                "登录失败");
}

TEST_F(AuthHttpTest, ZeroLifetimeTokensAreExpiredAtOnce) {
  // With a lifetime of 0 s, exp equals iat. The token must then count as expired from the very
  // second of its issue, not from the one after.
  app_ = std::make_unique<AuthApp>(AppOptions{.token_lifetime = 0s});
  Add("Root", "13800000001", kRoleSuperAdmin);
  const Reply login = Call("POST", "/admin/api/auth/login", LoginBody("13800000001", kPassword));
  const json::value data = ExpectData(login);
  ASSERT_TRUE(data.is_object());
  const std::string token(data.at("token").as_string());
  ExpectFailure(Call("GET", "/admin/api/auth/profile", {}, token), 401, "token expired");
  ExpectFailure(Call("GET", "/admin/api/admins", {}, token), 401, "token expired");
}

// ---- own profile and password ----

TEST_F(AuthHttpTest, ProfileShowsUnknownRolesAndMissingPasswords) {
  // Role 5 has no name and the empty hash means no password. The profile route asks for no role,
  // so even this account gets to see itself.
  const std::uint64_t odd = Add("Odd", "13800000011", 5, kStatusActive, "");
  const json::value data = ExpectData(Call("GET", "/admin/api/auth/profile", {},
                                           Token(odd, "13800000011", 5)));
  EXPECT_EQ(data, Profile(odd, "Odd", "13800000011", "unknown", false));
}

TEST_F(AuthHttpTest, ADeletedAccountsTokenIsRefusedOnceTheCacheLapses) {
  const std::uint64_t id = Add("Gone", "13800000012", kRoleViewer);
  const std::string token = Token(id, "13800000012", kRoleViewer);
  ExpectData(Call("GET", "/admin/api/auth/profile", {}, token));
  // Deleting through the repository goes round the service, so nothing tells the account cache
  // about it.
  ASSERT_TRUE(app_->repo().Delete(id).ok());

  // Removed behind the service's back: the cached account lasts its few seconds, no longer.
  app_->AdvanceIdentities(4s);
  // After 4 s the guard still lets the cached account by, and the handler's own read finds no row:
  // hence 404 and not 401.
  ExpectFailure(Call("GET", "/admin/api/auth/profile", {}, token), 404, "admin not found");
  app_->AdvanceIdentities(1s);
  // At 4 + 1 = 5 s the cache entry has lapsed. The guard reads the store itself, finds nothing and
  // refuses the request before any handler.
  ExpectFailure(Call("GET", "/admin/api/auth/profile", {}, token), 401, "invalid token");
  ExpectFailure(Call("PUT", "/admin/api/auth/password", PasswordBody("Another1pass"), token), 401,
                "invalid token");
  ExpectFailure(Call("GET", "/admin/api/sys-config", {}, token), 401, "invalid token");
  Result<std::int64_t> count = app_->repo().Count();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 0);
}

TEST_F(AuthHttpTest, ADisabledAccountsTokenIsRefused) {
  const std::uint64_t id = Add("Off", "13800000014", kRoleOperator, kStatusDisabled);
  // The message is the one for a broken token, so the answer does not tell that the account exists
  // but is disabled.
  ExpectFailure(Call("GET", "/admin/api/auth/profile", {}, Token(id, "13800000014", kRoleOperator)),
                401, "invalid token");
}

TEST_F(AuthHttpTest, ProfileStoreFailureIsAnInternalError) {
  const std::uint64_t id = Add("Root", "13800000001", kRoleSuperAdmin);
  const std::string token = Token(id, "13800000001", 1);
  // The guard knows the account from a moment ago; the handler's own read fails.
  ExpectData(Call("GET", "/admin/api/auth/profile", {}, token));
  // Dropping the table makes later reads fail as errors, which is a different case from a row that
  // is not found.
  ASSERT_TRUE(app_->db().Exec("DROP TABLE admins").ok());
  ExpectFailure(Call("GET", "/admin/api/auth/profile", {}, token), 500, "get profile failed");
  // Once the guard must read the store itself, it fails closed.
  app_->AdvanceIdentities(5s);
  // The message differs from the handler's "get profile failed", which shows that the guard was
  // the one to answer.
  ExpectFailure(Call("GET", "/admin/api/auth/profile", {}, token), 500, "internal error");
}

TEST_F(AuthHttpTest, OwnPasswordChecksBodyStrengthAndLength) {
  const std::uint64_t id = Add("Op", "13800000013", kRoleOperator);
  const std::string token = Token(id, "13800000013", kRoleOperator);
  struct Case {
    std::string body;
    unsigned status;
    std::string_view message;
  };
  // A password of the wrong JSON type counts as missing. Each weak one breaks a single rule. The
  // last passes the strength check at 3 + 70 = 73 bytes and fails only when it is hashed, hence
  // 500 and not 400.
  const Case cases[] = {
      {R"({"password":""})", 400, "请输入密码"},
      {R"({"password":12345678})", 400, "请输入密码"},
      {"{}", 400, "请输入密码"},
      {"not json", 400, "请输入密码"},
      {PasswordBody("Abcdef1"), 400, kWeakMessage},      // 7 bytes
      {PasswordBody("abcdefg1"), 400, kWeakMessage},     // no uppercase
      {PasswordBody("ABCDEFG1"), 400, kWeakMessage},     // no lowercase
      {PasswordBody("Abcdefgh"), 400, kWeakMessage},     // no digit
      {PasswordBody(kLongPassword), 500, "设置密码失败"},  // strong, 73 bytes
  };
  for (const Case& c : cases) {
    ExpectFailure(Call("PUT", "/admin/api/auth/password", c.body, token), c.status, c.message,
                  c.body);
  }
  std::optional<Admin> after = Find(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->password, InitialHash()) << "a refused change must not store anything";
}

TEST_F(AuthHttpTest, OwnPasswordChangeReplacesTheOldOne) {
  const std::uint64_t id = Add("Op", "13800000013", kRoleOperator);
  const std::string token = Token(id, "13800000013", kRoleOperator);
  // 72 bytes is the most bcrypt takes, and non-ASCII letters count for the rule.
  const std::string new_password = "Ä1ß" + std::string(67, 'x');
  // Ä and ß take two bytes each in UTF-8: 2 + 1 + 2 + 67 = 72. Ä is the only uppercase letter
  // here, so the strength rule must recognise it.
  ASSERT_EQ(new_password.size(), 72u);
  ExpectSuccessNoData(Call("PUT", "/admin/api/auth/password", PasswordBody(new_password), token));

  std::optional<Admin> after = Find(id);
  ASSERT_TRUE(after);
  // The prefix names the bcrypt variant 2a and cost 10. Other code that reads these hashes depends
  // on the format, so a change of it should show up here.
  EXPECT_EQ(after->password.substr(0, 7), "$2a$10$");
  EXPECT_TRUE(ComparePassword(after->password, new_password));
  // Both directions are checked: the old password must stop working and the new one must log in.
  ExpectFailure(Call("POST", "/admin/api/auth/login", LoginBody("13800000013", kPassword)), 401,
                "手机号或密码错误");
  ExpectData(Call("POST", "/admin/api/auth/login", LoginBody("13800000013", new_password)));
  // The token issued before the change still works.
  ExpectData(Call("GET", "/admin/api/auth/profile", {}, token));
}

// ---- account management ----

class AdminManagementTest : public AuthHttpTest {
 protected:
  // These members are initialised in order, after the base class has built the app. The ids
  // therefore rise from root_ to disabled_, which the list test relies on, and the count of five
  // accounts appears in later checks.
  std::uint64_t root_ = Add("Root", "13900000001", kRoleSuperAdmin);
  std::uint64_t other_root_ = Add("Root2", "13900000002", kRoleSuperAdmin);
  std::uint64_t operator_ = Add("Op", "13900000003", kRoleOperator);
  std::uint64_t viewer_ = Add("View", "13900000004", kRoleViewer);
  std::uint64_t disabled_ = Add("Off", "13900000005", kRoleOperator, kStatusDisabled);
  // Must follow root_, whose id it carries.
  std::string token_ = Token(root_, "13900000001", kRoleSuperAdmin);

  // Calls as root_, which makes root_ the "own account" in the refusals about oneself.
  Reply As(std::string_view method, std::string path, std::string_view body = {}) {
    return Call(method, path, body, token_);
  }
  static std::string Path(std::uint64_t id, std::string_view suffix = {}) {
    return "/admin/api/admins/" + std::to_string(id) + std::string(suffix);
  }
};

TEST_F(AdminManagementTest, CreateGivesTheRequestedRoleOrOperator) {
  struct Case {
    // Holds its trailing comma, since it is pasted in front of the other members.
    std::string_view role_json;  // the "role" member, or empty for none
    std::string_view want_role;
  };
  const Case cases[] = {
      {"", "operator"},
      {R"("role":"",)", "operator"},
      {R"("role":"viewer",)", "viewer"},
      {R"("role":"operator",)", "operator"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The last digit comes from the case number, giving 13700000000 to 13700000003. The phones
    // must differ, as a second use of one is refused.
    const std::string phone = "1370000000" + std::to_string(n++);
    // The unknown member "extra" has to be ignored, not refused.
    const std::string body = "{" + std::string(c.role_json) + R"("name":"New","phone":")" +
                             phone + R"(","password":"Fresh1pass","extra":1})";
    const json::value data = ExpectData(As("POST", "/admin/api/admins", body), body);
    ASSERT_TRUE(data.is_object()) << body;
    // The parser stores small numbers as signed; to_number converts to the unsigned id type after
    // checking the range.
    const std::uint64_t id = data.at("id").to_number<std::uint64_t>();
    EXPECT_EQ(data, Profile(id, "New", phone, c.want_role)) << body;

    std::optional<Admin> row = Find(id);
    ASSERT_TRUE(row) << body;
    EXPECT_EQ(RoleName(row->role), c.want_role);
    EXPECT_EQ(row->status, kStatusActive);
    EXPECT_TRUE(ComparePassword(row->password, "Fresh1pass"));
    // The lower bound rules out a time that was left at zero or unset.
    EXPECT_GT(row->created_at, 1'600'000'000);
    EXPECT_EQ(row->created_at, row->updated_at);
  }
}

TEST_F(AdminManagementTest, CreateRefusalsFollowTheCheckOrder) {
  struct Case {
    std::string body;
    unsigned status;
    std::string_view message;
  };
  // Checks run in this order: fields present, role, strength, phone taken, hashing. The phone of
  // the disabled account 13900000005 counts as taken too. A strong password of 73 bytes passes all
  // checks and fails at hashing with 500.
  const Case cases[] = {
      {R"({"phone":"13700000001","password":"Fresh1pass"})", 400, "请输入姓名、手机号和初始密码"},
      {R"({"name":"N","password":"Fresh1pass"})", 400, "请输入姓名、手机号和初始密码"},
      {R"({"name":"N","phone":"13700000001"})", 400, "请输入姓名、手机号和初始密码"},
      {R"({"name":"N","phone":"13700000001","password":"Fresh1pass","role":2})", 400,
       "请输入姓名、手机号和初始密码"},
      {R"({"name":"N","phone":"13700000001","password":"Fresh1pass","role":"super_admin"})", 403,
       "不能创建超级管理员"},
      {R"({"name":"N","phone":"13700000001","password":"Fresh1pass","role":"Operator"})", 400,
       "无效的角色"},
      // The role is judged before the password, the password before the phone.
      {R"({"name":"N","phone":"13700000001","password":"weak","role":"admin"})", 400,
       "无效的角色"},
      {R"({"name":"N","phone":"13900000003","password":"weak"})", 400, kWeakMessage},
      {R"({"name":"N","phone":"13900000003","password":"Fresh1pass"})", 400, "该手机号已注册"},
      {R"({"name":"N","phone":"13900000005","password":"Fresh1pass"})", 400, "该手机号已注册"},
      {R"({"name":"N","phone":"13700000001","password":")" + kLongPassword + R"("})", 500,
       "创建管理员失败"},
  };
  for (const Case& c : cases) {
    ExpectFailure(As("POST", "/admin/api/admins", c.body), c.status, c.message, c.body);
  }
  Result<std::int64_t> count = app_->repo().Count();
  ASSERT_TRUE(count.ok());
  // The five accounts of the fixture and no more: none of the refusals may leave a row behind.
  EXPECT_EQ(*count, 5);
}

TEST_F(AdminManagementTest, ListShowsEveryAccountInIdOrderWithoutHashes) {
  const json::value data = ExpectData(As("GET", "/admin/api/admins"));
  // The elements are objects and not pairs that start with a string, so Boost.JSON makes an array
  // of this list. The comparison therefore covers the order as well.
  const json::value want = {
      Profile(root_, "Root", "13900000001", "super_admin"),
      Profile(other_root_, "Root2", "13900000002", "super_admin"),
      Profile(operator_, "Op", "13900000003", "operator"),
      Profile(viewer_, "View", "13900000004", "viewer"),
      Profile(disabled_, "Off", "13900000005", "operator"),
  };
  EXPECT_EQ(data, want);
  // Looks through the raw text for the start of a bcrypt hash, which would catch one under any
  // member name.
  EXPECT_EQ(As("GET", "/admin/api/admins").raw.find("$2a$"), std::string::npos);

  ASSERT_TRUE(app_->db().Exec("DROP TABLE admins").ok());
  ExpectFailure(As("GET", "/admin/api/admins"), 500, "获取管理员列表失败");
}

TEST_F(AdminManagementTest, ListOfAnEmptyTableIsAnEmptyArray) {
  // The guard knows the caller from this first call; then the table is emptied under it.
  ExpectData(As("GET", "/admin/api/admins"));
  // This removes the caller's own row too. The next call gets through only because the guard still
  // has the account in its cache.
  ASSERT_TRUE(app_->db().Exec("DELETE FROM admins").ok());
  // The console must get [] and not null or a missing member; ExpectData would return null for
  // both of those.
  EXPECT_EQ(ExpectData(As("GET", "/admin/api/admins")), json::array());
}

TEST_F(AdminManagementTest, DeleteRefusalsAndSuccess) {
  // root_ is both the caller and a super administrator. The answer 400 shows that the check for
  // oneself comes before the one for super administrators, which gives 403.
  ExpectFailure(As("DELETE", Path(root_)), 400, "不能删除自己的账号");
  ExpectFailure(As("DELETE", Path(other_root_)), 403, "不能删除超级管理员");
  EXPECT_TRUE(Find(other_root_));
  ExpectFailure(As("DELETE", Path(999999)), 404, "管理员不存在");
  // Zero is a well-formed id that no row has, so the answer is 404 and not the 400 for a malformed
  // id.
  ExpectFailure(As("DELETE", Path(0)), 404, "管理员不存在");

  ExpectSuccessNoData(As("DELETE", Path(viewer_)));
  EXPECT_FALSE(Find(viewer_));
  // Repeating a deletion is not a silent success: the second one finds no row.
  ExpectFailure(As("DELETE", Path(viewer_)), 404, "管理员不存在");
}

TEST_F(AdminManagementTest, ATokenWithoutAnAccountReachesNoHandler) {
  // Signed with the right key, but no row has its id: the guard refuses it.
  const std::string ghost = Token(424242, "00000000000", kRoleSuperAdmin);
  // The target is the token's own id. A handler that was reached would answer that one cannot
  // delete oneself, so 401 can only come from the guard.
  ExpectFailure(Call("DELETE", Path(424242), {}, ghost), 401, "invalid token");
  ExpectFailure(Call("GET", "/admin/api/admins", {}, ghost), 401, "invalid token");
}

TEST_F(AdminManagementTest, RoleChangeRefusalsFollowTheCheckOrder) {
  struct Case {
    std::uint64_t target;
    std::string body;
    unsigned status;
    std::string_view message;
  };
  // Checks run in this order: role present, not oneself, role valid, target exists, target no
  // super administrator. So root_ with "nonsense" hears about its own role, and 999999 with
  // "nonsense" about the role and not the missing account.
  const Case cases[] = {
      {operator_, "{}", 400, "请选择角色"},
      {operator_, R"({"role":3})", 400, "请选择角色"},
      {operator_, R"({"role":""})", 400, "请选择角色"},
      {root_, R"({"role":"nonsense"})", 400, "不能修改自己的角色"},
      {root_, R"({"role":"viewer"})", 400, "不能修改自己的角色"},
      {operator_, R"({"role":"super_admin"})", 400, "无效的角色"},
      {operator_, R"({"role":"Viewer"})", 400, "无效的角色"},
      {999999, R"({"role":"nonsense"})", 400, "无效的角色"},
      {999999, R"({"role":"viewer"})", 404, "管理员不存在"},
      {other_root_, R"({"role":"viewer"})", 403, "不能修改超级管理员的角色"},
  };
  for (const Case& c : cases) {
    ExpectFailure(As("PUT", Path(c.target, "/role"), c.body), c.status, c.message,
                  std::to_string(c.target) + " " + c.body);
  }
  // Refused changes must leave the stored roles alone, also for the target that does exist.
  EXPECT_EQ(Find(other_root_)->role, kRoleSuperAdmin);
  EXPECT_EQ(Find(operator_)->role, kRoleOperator);
}

TEST_F(AdminManagementTest, RoleChangeIsStoredEvenWhenUnchanged) {
  ExpectSuccessNoData(As("PUT", Path(operator_, "/role"), R"({"role":"viewer"})"));
  EXPECT_EQ(Find(operator_)->role, kRoleViewer);
  // The same role again. MariaDB can report zero affected rows for an update that changes nothing,
  // and that must not be taken for a missing account.
  ExpectSuccessNoData(As("PUT", Path(operator_, "/role"), R"({"role":"viewer"})"));
  ExpectSuccessNoData(As("PUT", Path(viewer_, "/role"), R"({"role":"operator"})"));
  EXPECT_EQ(Find(viewer_)->role, kRoleOperator);
}

TEST_F(AdminManagementTest, PasswordResetRefusalsFollowTheCheckOrder) {
  struct Case {
    std::uint64_t target;
    std::string body;
    unsigned status;
    std::string_view message;
  };
  // Checks run in this order: password present, not oneself, target exists, target no super
  // administrator, strength, hashing. Creation differs in judging the password before it looks at
  // any stored account.
  const Case cases[] = {
      {operator_, "{}", 400, "请输入密码"},
      {operator_, R"({"password":""})", 400, "请输入密码"},
      {root_, PasswordBody("weak"), 400, "修改自己的密码请使用个人密码设置"},
      {root_, PasswordBody("Fresh1pass"), 400, "修改自己的密码请使用个人密码设置"},
      // The target is read before the password is judged.
      {999999, PasswordBody("weak"), 404, "管理员不存在"},
      {other_root_, PasswordBody("weak"), 403, "不能重置超级管理员的密码"},
      {other_root_, PasswordBody("Fresh1pass"), 403, "不能重置超级管理员的密码"},
      {operator_, PasswordBody("fresh1pass"), 400, kWeakMessage},
      {operator_, PasswordBody(kLongPassword), 500, "重置密码失败"},
  };
  for (const Case& c : cases) {
    ExpectFailure(As("PUT", Path(c.target, "/password"), c.body), c.status, c.message,
                  std::to_string(c.target) + " " + c.body);
  }
  // Comparing with the shared initial hash shows that no refused reset, not even the one that
  // failed at hashing, wrote to the row.
  EXPECT_EQ(Find(other_root_)->password, InitialHash());
  EXPECT_EQ(Find(operator_)->password, InitialHash());
}

TEST_F(AdminManagementTest, PasswordResetKeepsADisabledAccountDisabled) {
  ExpectSuccessNoData(As("PUT", Path(operator_, "/password"), PasswordBody("Reset1pass")));
  ExpectData(Call("POST", "/admin/api/auth/login", LoginBody("13900000003", "Reset1pass")));

  ExpectSuccessNoData(As("PUT", Path(disabled_, "/password"), PasswordBody("Reset1pass")));
  EXPECT_EQ(Find(disabled_)->status, kStatusDisabled);
  // This 403 also proves that the reset worked: a wrong password for a disabled account would have
  // been answered with 401.
  ExpectFailure(Call("POST", "/admin/api/auth/login", LoginBody("13900000005", "Reset1pass")), 403,
                "管理员账号已禁用");
}

TEST_F(AdminManagementTest, PathIdsMustBeUnsignedDecimalNumbers) {
  struct Route {
    std::string_view method;
    std::string_view suffix;
    std::string_view body;
  };
  // The bodies are valid, so that the id is the only thing left to refuse.
  const Route routes[] = {
      {"DELETE", "", ""},
      {"PUT", "/role", R"({"role":"viewer"})"},
      {"PUT", "/password", R"({"password":"Fresh1pass"})"},
  };
  // 18446744073709551616 is 2^64, one more than the largest unsigned 64-bit number, and must be
  // refused, not wrapped to 0. "%201" decodes to a blank followed by 1.
  const std::string_view bad_ids[] = {"+1", "1a", "-1", "18446744073709551616", "%201", "1.0"};
  for (const Route& r : routes) {
    for (std::string_view id : bad_ids) {
      const std::string path = "/admin/api/admins/" + std::string(id) + std::string(r.suffix);
      ExpectFailure(As(r.method, path, r.body), 400, "无效的管理员ID", path);
    }
    const std::string zero = "/admin/api/admins/0" + std::string(r.suffix);
    // Zero passes as a number and fails in the look-up, which marks the border between a malformed
    // id and an unknown one.
    ExpectFailure(As(r.method, zero, r.body), 404, "管理员不存在", zero);
  }
  // Leading zeros name the same account.
  const std::string padded = "/admin/api/admins/000" + std::to_string(viewer_) + "/role";
  // The zeros are dropped in parsing, so "000" in front of the id of viewer_ changes that same
  // row.
  ExpectSuccessNoData(As("PUT", padded, R"({"role":"operator"})"));
  EXPECT_EQ(Find(viewer_)->role, kRoleOperator);
}

// ---- guards ----

TEST_F(AuthHttpTest, EveryAdminRouteDemandsItsRole) {
  struct Route {
    std::string_view method;
    std::string_view path;
    std::int8_t level;  // 0: any valid token
  };
  // A route added to Register belongs here as well. The ids 999999 match no account and the calls
  // carry no body, so an admitted request alters nothing that a later case needs.
  const Route routes[] = {
      {"GET", "/admin/api/auth/profile", 0},
      {"PUT", "/admin/api/auth/password", 0},
      {"GET", "/admin/api/sys-config", 0},
      {"POST", "/admin/api/admins", 1},
      {"GET", "/admin/api/admins", 1},
      {"DELETE", "/admin/api/admins/999999", 1},
      {"PUT", "/admin/api/admins/999999/role", 1},
      {"PUT", "/admin/api/admins/999999/password", 1},
      {"POST", "/admin/api/demo-data", 1},
      {"DELETE", "/admin/api/demo-data", 1},
      {"GET", "/admin/api/feedbacks", 2},
      {"GET", "/admin/api/feedbacks/1", 2},
      {"GET", "/admin/api/feedbacks/1/screenshot", 2},
      {"POST", "/admin/api/feedbacks/1/reply", 2},
      {"PUT", "/admin/api/feedbacks/1/status", 2},
      {"GET", "/admin/api/dashboard/overview", 3},
      {"GET", "/admin/api/dashboard/chart", 3},
      {"GET", "/admin/api/dashboard/errors", 3},
      {"GET", "/admin/api/dashboard/versions", 3},
      {"GET", "/admin/api/dashboard/gameplay", 3},
      {"GET", "/admin/api/dashboard/quality", 3},
  };
  // Accounts with roles that exist and with ones that do not; their tokens all say viewer, as
  // the role is the account's and not the token's.
  const std::int8_t roles[] = {kRoleViewer, kRoleOperator, kRoleSuperAdmin, 0, 4};
  std::map<std::int8_t, std::uint64_t> ids;
  for (std::int8_t role : roles) {
    const std::string phone = "1380000010" + std::to_string(role);
    ids[role] = Add("R" + std::to_string(role), phone, role);
  }
  // What only a guard says. An admitted request may still fail in its handler, with 400 for the
  // missing body or 404 for the unknown id, so the message tells who refused.
  const std::set<std::string_view> guard_messages = {
      "missing authorization header", "invalid authorization format", "token expired",
      "invalid token", "unauthorized", "权限不足"};
  for (const Route& r : routes) {
    const std::string where = std::string(r.method) + " " + std::string(r.path);
    // Without a token the answer is 401 on every route, whatever role the route asks for.
    ExpectFailure(Call(r.method, r.path), 401, "missing authorization header", where);
    for (std::int8_t role : roles) {
      // The phone in the token belongs to none of these accounts, so the guard has to go by the id
      // alone.
      const Reply reply = Call(r.method, r.path, {}, Token(ids[role], "13800000000", kRoleViewer));
      // A viewer, role 3, on a level 2 route: 3 <= 2 is false, so 403 is expected. Role 4 exceeds
      // every level and gets into the level 0 routes only.
      const bool admitted = r.level == 0 || role <= r.level;
      const std::string what = where + " rol " + std::to_string(role);
      if (admitted) {
        const bool guard_refused =
            reply.body.is_object() && reply.body.get_object().contains("message") &&
            guard_messages.count(std::string_view(reply.body.at("message").as_string())) > 0;
        EXPECT_FALSE(guard_refused) << what << " " << reply.raw;
      } else {
        ExpectFailure(reply, 403, "权限不足", what);
      }
    }
  }
}

TEST_F(AuthHttpTest, AuthorizationHeaderFormsAreRefusedWithTheirMessages) {
  const std::string good = Token(Add("View", "13800000001", kRoleViewer), "13800000001", kRoleViewer);
  // A negative lifetime puts exp an hour into the past with a valid signature.
  const std::string expired = *jwt::JWT(std::string(kSecret), -1h).Generate(1, "1", 3);
  // Expired and signed with another key. The expected "invalid token" shows that the signature
  // counts before the expiry, so a forger does not learn whether his times were accepted.
  const std::string expired_forged = *jwt::JWT("some-other-secret", -1h).Generate(1, "1", 3);
  const std::string forged = *jwt::JWT("some-other-secret", 1h).Generate(1, "1", 1);
  struct Case {
    std::string header;
    std::string_view message;
  };
  // The scheme is matched exactly, with capital B and one blank. A second blank becomes part of
  // the token, so that case fails as an invalid token and not as a wrong format. An empty header
  // counts as a missing one.
  const Case cases[] = {
      {"", "missing authorization header"},
      {"Bearer", "invalid authorization format"},
      {"bearer " + good, "invalid authorization format"},
      {"Basic x", "invalid authorization format"},
      {good, "invalid authorization format"},
      {"Bearer  " + good, "invalid token"},
      {"Bearer " + forged, "invalid token"},
      {"Bearer " + expired, "token expired"},
      {"Bearer " + expired_forged, "invalid token"},
  };
  for (const Case& c : cases) {
    ExpectFailure(CallWithHeader("GET", "/admin/api/sys-config", c.header), 401, c.message,
                  '"' + c.header + '"');
  }
  // The counter-check: the same token that failed in three malformed headers works in the right
  // form.
  ExpectData(CallWithHeader("GET", "/admin/api/sys-config", "Bearer " + good));
}

TEST_F(AuthHttpTest, TrailingBlanksOfTheHeaderAreDroppedOnTheWire) {
  // HTTP field values exclude surrounding blanks: "Bearer " arrives as the bare word.
  testing::RawResult raw = app_->client().Raw(
      "GET /admin/api/sys-config HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer \r\n"
      "Connection: close\r\n\r\n");
  std::vector<HttpResponse> answers = testing::ParseResponses(raw.data);
  ASSERT_EQ(answers.size(), 1u) << raw.data;
  // Had the blank been kept, an empty token would have followed "Bearer " and the answer would be
  // "invalid token".
  ExpectFailure(ToReply(answers[0]), 401, "invalid authorization format");
}

// ---- log-in limits ----

constexpr std::string_view kTooMany = "登录尝试过多，请稍后再试";

class LoginLimitTest : public AuthHttpTest {
 protected:
  // Sets the client address through X-Forwarded-For, so one test connection can play many
  // addresses.
  Reply LoginFrom(std::string_view address, std::string_view phone, std::string_view password) {
    return ToReply(app_->client().Request(
        "POST", "/admin/api/auth/login", LoginBody(phone, password),
        {{"Content-Type", "application/json"}, {"X-Forwarded-For", std::string(address)}}));
  }
  // Seconds left of the throttle's current 15-minute window.
  std::string RetryAfter() const {
    const std::int64_t now = absl::ToUnixSeconds(app_->throttle_now());
    // Windows start at multiples of 900. The clock begins 300 s into one, so with now = 900k + 300
    // the result is 900(k + 1) - now = 600.
    return std::to_string((now / 900 + 1) * 900 - now);
  }
  void ExpectTooMany(const Reply& r, std::string_view what) {
    ExpectFailure(r, 429, kTooMany, what);
    EXPECT_EQ(r.retry_after, RetryAfter()) << what;
  }
};

TEST_F(LoginLimitTest, FivePhoneFailuresLockThePhoneForTheWindow) {
  const std::uint64_t id = Add("Op", "13800000021", kRoleOperator);
  Add("Other", "13800000022", kRoleOperator);
  // The fifth failure is still answered with 401. The limit shows with the sixth attempt, which is
  // refused before the password is looked at.
  for (int i = 0; i < 5; ++i) {
    const Reply r = LoginFrom("203.0.113.1", "13800000021", "Wrong1pass");
    ExpectFailure(r, 401, "手机号或密码错误", "failure " + std::to_string(i + 1));
    // An ordinary refusal must not ask the client to wait.
    EXPECT_EQ(r.retry_after, "");
  }
  // Even the right password waits now, from any address; and no bcrypt runs for it.
  const std::uint64_t before = app_->hasher().bcrypt_runs();
  ExpectTooMany(LoginFrom("203.0.113.1", "13800000021", kPassword), "sixth");
  ExpectTooMany(LoginFrom("198.51.100.9", "13800000021", kPassword), "other address");
  EXPECT_EQ(app_->hasher().bcrypt_runs(), before);
  // Other phones are not affected.
  ExpectData(LoginFrom("203.0.113.1", "13800000022", kPassword), "other phone");

  // The next window starts afresh.
  app_->AdvanceThrottle(absl::Seconds(600));
  // The clock stood 300 s into the window, so 600 s more is exactly 900, the first second of the
  // next one. Its count starts at zero.
  const json::value data = ExpectData(LoginFrom("203.0.113.1", "13800000021", kPassword));
  EXPECT_EQ(data.at("admin").at("id"), id);
}

TEST_F(LoginLimitTest, ASuccessClearsThePhonesCount) {
  Add("Op", "13800000021", kRoleOperator);
  for (int i = 0; i < 4; ++i) ExpectFailure(LoginFrom("203.0.113.1", "13800000021", "Wrong1pass"), 401, "手机号或密码错误");
  ExpectData(LoginFrom("203.0.113.1", "13800000021", kPassword));
  // Four failures before the success and five after it. Without the reset the first of these would
  // be the fifth in all, and the second would already get 429.
  for (int i = 0; i < 5; ++i) {
    ExpectFailure(LoginFrom("203.0.113.1", "13800000021", "Wrong1pass"), 401, "手机号或密码错误",
                  "after the success, failure " + std::to_string(i + 1));
  }
  ExpectTooMany(LoginFrom("203.0.113.1", "13800000021", "Wrong1pass"), "sixth after the success");
}

TEST_F(LoginLimitTest, SpellingsThatFindTheSameAccountShareItsCount) {
  Add("Op", "13800000021", kRoleOperator);
  // The column's collation ignores trailing blanks, so these all name the account.
  ExpectData(LoginFrom("203.0.113.1", "13800000021 ", kPassword), "blank spelling logs in");
  const std::string_view spellings[] = {"13800000021", "13800000021 ", "13800000021  ",
                                        "13800000021   ", "13800000021    "};
  // One failure per spelling. Counted apart each would stand at 1; counted together they reach the
  // limit of five.
  for (std::string_view phone : spellings) {
    ExpectFailure(LoginFrom("203.0.113.1", phone, "Wrong1pass"), 401, "手机号或密码错误",
                  '"' + std::string(phone) + '"');
  }
  // A spelling not used before, with the right password: it is refused only if its count is the
  // shared one.
  ExpectTooMany(LoginFrom("203.0.113.1", "13800000021      ", kPassword), "sixth spelling");
}

TEST_F(LoginLimitTest, UnknownPhonesAreCountedLikeKnownOnes) {
  // If unknown phones were not limited, the missing 429 would tell which phones have accounts.
  for (int i = 0; i < 5; ++i) ExpectFailure(LoginFrom("203.0.113.1", "13899999999", "Wrong1pass"), 401, "手机号或密码错误");
  ExpectTooMany(LoginFrom("203.0.113.1", "13899999999", "Wrong1pass"), "unknown phone");
  // Phones of any length, counted without making keys of that length.
  const std::string huge(100000, '9');
  // A second address keeps these failures apart from the five above.
  for (int i = 0; i < 5; ++i) ExpectFailure(LoginFrom("203.0.113.2", huge, "Wrong1pass"), 401, "手机号或密码错误");
  ExpectTooMany(LoginFrom("203.0.113.2", huge, "Wrong1pass"), "huge phone");
  Result<database::Reply> keys = app_->redis().Command({"KEYS", "rl:login_phone:*"});
  ASSERT_TRUE(keys.ok());
  // One key for each of the two phones. Redis was emptied when the app was built and the clock
  // stands still, so no other window or test adds keys.
  ASSERT_EQ(keys->elements.size(), 2u);
  for (const database::Reply& key : keys->elements) EXPECT_LT(key.str.size(), 120u) << key.str.substr(0, 40);
}

TEST_F(LoginLimitTest, TwentyFailuresLockTheAddressButSuccessesDoNotCount) {
  Add("Op", "13800000021", kRoleOperator);
  // Successes from a shared address (an office behind one gateway) use up nothing.
  for (int i = 0; i < 3; ++i) ExpectData(LoginFrom("203.0.113.7", "13800000021", kPassword));
  // Twenty different phones, 13700001000 to 13700001019, fail once each, so that no phone reaches
  // its own limit of five and only the address count can lock.
  for (int i = 0; i < 20; ++i) {
    const std::string phone = "1370000" + std::to_string(1000 + i);
    ExpectFailure(LoginFrom("203.0.113.7", phone, "Wrong1pass"), 401, "手机号或密码错误", phone);
  }
  // The address is done for the window, before its phone is even looked at.
  const std::uint64_t before = app_->hasher().bcrypt_runs();
  ExpectTooMany(LoginFrom("203.0.113.7", "13800000021", kPassword), "address locked");
  EXPECT_EQ(app_->hasher().bcrypt_runs(), before);
  // The same phone gets in from elsewhere, which shows that the lock lies on the address and not
  // on the phone.
  ExpectData(LoginFrom("203.0.113.8", "13800000021", kPassword), "another address");

  Result<database::Reply> ttl = app_->redis().Command(
      {"TTL", app_->throttle().Key("login_addr", "203.0.113.7", app_->throttle_now())});
  ASSERT_TRUE(ttl.ok());
  // TTL answers -1 for a key without expiry and -2 for a missing key, so this proves that the
  // count exists and will go away by itself.
  EXPECT_GT(ttl->integer, 0);
  // The window has 900 s, so a count may outlive it by one second at most.
  EXPECT_LE(ttl->integer, 901);
}

TEST_F(LoginLimitTest, WithoutRedisLogInsAreNotLimited) {
  Add("Op", "13800000021", kRoleOperator);
  app_->redis().Close();
  // Seven failures are two more than the limit for a phone. Redis being away must not lock
  // administrators out, so log-ins go on uncounted.
  for (int i = 0; i < 7; ++i) ExpectFailure(LoginFrom("203.0.113.1", "13800000021", "Wrong1pass"), 401, "手机号或密码错误");
  ExpectData(LoginFrom("203.0.113.1", "13800000021", kPassword));
}

TEST_F(LoginLimitTest, EveryPhoneCostsOneBcrypt) {
  Add("Op", "13800000021", kRoleOperator);
  Add("BadHash", "13800000023", kRoleOperator, kStatusActive, "not-a-bcrypt-hash");
  // Known, unknown and unreadable alike run one comparison, so the time of the answer does not
  // tell which phones have accounts.
  for (std::string_view phone : {"13800000021", "13899999999", "13800000023"}) {
    const std::uint64_t before = app_->hasher().bcrypt_runs();
    // Only three failures from one address, one for each phone, so neither limit cuts in and hides
    // the comparison being counted.
    ExpectFailure(LoginFrom("203.0.113.1", phone, "Wrong1pass"), 401, "手机号或密码错误", phone);
    EXPECT_EQ(app_->hasher().bcrypt_runs(), before + 1) << phone;
  }
  // The dummy hash matches nothing that a caller could send.
  EXPECT_TRUE(IsBcryptHash(kDummyHash));
  // The same variant and cost as the hashes that the service stores; a cheaper dummy would answer
  // faster and give unknown phones away.
  EXPECT_EQ(kDummyHash.substr(0, 7), "$2a$10$");
}

TEST_F(AuthHttpTest, AFullHashingQueueAnswersLogInsAtOnce) {
  // One worker and one waiting place: two held jobs are enough to fill the pool.
  app_ = std::make_unique<AuthApp>(AppOptions{.hasher = {.threads = 1, .queue = 1}});
  Add("Op", "13800000021", kRoleOperator);
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Starts a thread whose job occupies the hasher until `released` is set. A given signal fires
  // once the job really runs. kWait makes the job wait for a place instead of being turned away.
  auto hold = [&](std::promise<void>* signal) {
    return std::async(std::launch::async, [&, signal] {
      return app_->hasher().Run([&, signal] {
        if (signal != nullptr) signal->set_value();
        released.wait();
      }, WhenFull::kWait);
    });
  };
  std::future<Status> running = hold(&started);
  // The first job must be on the worker before the second is handed in; otherwise both could
  // compete for the single waiting place.
  started.get_future().wait();
  std::future<Status> queued = hold(nullptr);
  while (app_->hasher().waiting() < 1) std::this_thread::yield();

  const Reply busy = Call("POST", "/admin/api/auth/login", LoginBody("13800000021", kPassword));
  ExpectFailure(busy, 429, kTooMany);
  // A full queue clears quickly, so the client is told to come back in a second, not at the end of
  // the 15-minute window.
  EXPECT_EQ(busy.retry_after, "1");
  // Turned away before it cost anything: no attempt was counted.
  Result<database::Reply> keys = app_->redis().Command({"KEYS", "rl:login_*"});
  ASSERT_TRUE(keys.ok());
  // The pattern covers the counts by phone and by address alike.
  EXPECT_TRUE(keys->elements.empty());

  // Both held jobs wait for this, so it has to come before the get() calls.
  release.set_value();
  EXPECT_TRUE(running.get().ok());
  EXPECT_TRUE(queued.get().ok());
  ExpectData(Call("POST", "/admin/api/auth/login", LoginBody("13800000021", kPassword)));
}

// ---- accounts as they are now ----

TEST_F(AdminManagementTest, ConcurrentCreationsOfOnePhoneLeaveOneAccount) {
  constexpr int kCallers = 8;
  const std::string body = R"({"name":"Twin","phone":"13700000077","password":"Fresh1pass"})";
  std::vector<std::unique_ptr<HttpClient>> clients;
  // A connection for each caller. Over a shared one the requests would go out one after another
  // and could not race.
  for (int i = 0; i < kCallers; ++i) {
    clients.push_back(std::make_unique<HttpClient>("127.0.0.1", app_->port()));
  }
  std::promise<void> go;
  // Holds every thread back until all are started, so that the requests arrive close together and
  // can pass the check for a taken phone at the same time.
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<Reply>> replies;
  for (int i = 0; i < kCallers; ++i) {
    replies.push_back(std::async(std::launch::async, [&, i] {
      start.wait();
      return ToReply(clients[i]->Request(
          "POST", "/admin/api/admins", body,
          {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token_}}));
    }));
  }
  go.set_value();
  int created = 0;
  for (std::future<Reply>& f : replies) {
    const Reply r = f.get();
    if (r.status == 200) {
      ++created;
    } else {
      // Losing the race has to look like an ordinary duplicate, not like a 500 from the store.
      ExpectFailure(r, 400, "该手机号已注册", "a losing creation");
    }
  }
  EXPECT_EQ(created, 1);
  Result<std::int64_t> count = app_->repo().Count();
  ASSERT_TRUE(count.ok());
  // The five accounts of the fixture and the single new one.
  EXPECT_EQ(*count, 6);
}

TEST_F(AdminManagementTest, ChangesMadeHereReachTheGuardAtOnce) {
  const std::string op_token = Token(operator_, "13900000003", kRoleOperator);
  // This call also puts the operator into the guard's cache, without which the next steps would
  // prove nothing.
  ExpectSuccessNoData(Call("GET", "/admin/api/feedbacks", {}, op_token));

  ExpectSuccessNoData(As("PUT", Path(operator_, "/role"), R"({"role":"viewer"})"));
  // The clock of the cache has not moved, so the refusal shows that the role change itself dropped
  // the cached account.
  ExpectFailure(Call("GET", "/admin/api/feedbacks", {}, op_token), 403, "权限不足");
  ExpectSuccessNoData(Call("GET", "/admin/api/dashboard/overview", {}, op_token));

  ExpectSuccessNoData(As("DELETE", Path(operator_)));
  // The same for a deletion: no waiting for the entry to lapse.
  ExpectFailure(Call("GET", "/admin/api/dashboard/overview", {}, op_token), 401, "invalid token");
}

TEST_F(AdminManagementTest, TheRoleIsTheAccountsNotTheTokens) {
  // A token that claims super_admin for a viewer's account opens nothing beyond the viewer's.
  const std::string claims_more = Token(viewer_, "13900000004", kRoleSuperAdmin);
  ExpectFailure(Call("GET", "/admin/api/admins", {}, claims_more), 403, "权限不足");
  ExpectFailure(Call("GET", "/admin/api/feedbacks", {}, claims_more), 403, "权限不足");
  ExpectSuccessNoData(Call("GET", "/admin/api/dashboard/overview", {}, claims_more));

  // Promoted behind the service's back: seen once the cached account lapses.
  ASSERT_TRUE(app_->repo().UpdateRole(viewer_, kRoleOperator).ok());
  ExpectFailure(Call("GET", "/admin/api/feedbacks", {}, claims_more), 403, "权限不足");
  app_->AdvanceIdentities(5s);
  // The unchanged token now opens the operator's route, as the guard has read the new role from
  // the store.
  ExpectSuccessNoData(Call("GET", "/admin/api/feedbacks", {}, claims_more));
}

// ---- sys-config ----

TEST_F(AuthHttpTest, SysConfigAnswersTheConfiguredZone) {
  // Changes only the name handed to the sys-config handler. The business zone of timex stays UTC,
  // so the answer must come from the handler's own setting.
  app_ = std::make_unique<AuthApp>(AppOptions{.timezone = "Asia/Shanghai"});
  const Reply r = Call("GET", "/admin/api/sys-config", {},
                       Token(Add("View", "13800000001", kRoleViewer), "x", kRoleViewer));
  EXPECT_EQ(r.status, 200u);
  const json::value want = {{"code", 0}, {"message", "success"},
                            {"data", {{"timezone", "Asia/Shanghai"}}}};
  EXPECT_EQ(r.body, want) << r.raw;
}

}  // namespace
}  // namespace vardelle::auth
