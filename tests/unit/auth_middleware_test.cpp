/*
 * Runs the admin guards over hand-made requests and checks what they let through, store and
 * answer. RunChain puts a recording handler behind the guards and returns what it saw together
 * with the response. Auth takes the bearer token from the header, verifies it, looks up the
 * account and stores id, phone, role and name in the context, where RequireRole and later handlers
 * find them. A guard that refuses writes a JSON error and ends the chain. The fixture's account
 * map stands behind an identity cache with a lifetime of zero, so a change to the map counts from
 * the next request on.
 */
#include "api/middleware/auth.h"

#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <map>

#include <boost/json/parse.hpp>

#include "auth/identity.h"
#include "auth/repository.h"
#include "auth/service.h"
#include "jwt/jwt.h"

namespace vardelle::api::middleware {
namespace {

using namespace std::chrono_literals;

// The fixture's issuer and the expired one below share this key, so their tokens differ in
// lifetime and not in the validity of the signature.
constexpr std::string_view kSecret = "auth-guard-test-secret";

// The values are copied out of the context because it ends with RunChain. An empty optional means
// that the last handler did not run or found no such value.
struct Outcome {
  bool reached = false;  // the handler after the guards ran
  unsigned status = 0;
  std::string body;
  std::optional<std::uint64_t> admin_id;
  std::optional<std::string> phone;
  std::optional<std::int8_t> role;
  std::optional<std::string> name;
};

// Runs `guards` and a final handler over a request carrying `authorization` (none if nullopt).
Outcome RunChain(const http::HandlersChain& guards, std::optional<std::string_view> authorization,
            const std::vector<std::string_view>& extra_authorization = {}) {
  http::Request req;
  // The main header goes in before the extra ones, which lets a test decide which of several comes
  // first.
  if (authorization) req.headers.insert("Authorization", *authorization);
  for (std::string_view v : extra_authorization) req.headers.insert("Authorization", v);
  http::Context ctx(std::move(req));
  Outcome out;
  // The guards are copied so that the recording handler can be appended without changing the
  // caller's chain.
  http::HandlersChain chain = guards;
  chain.push_back([&out](http::Context& c) {
    out.reached = true;
    if (const auto* v = c.GetAs<std::uint64_t>(kAdminIDKey)) out.admin_id = *v;
    if (const auto* v = c.GetAs<std::string>(kPhoneKey)) out.phone = *v;
    if (const auto* v = c.GetAs<std::int8_t>(kRoleKey)) out.role = *v;
    if (const auto* v = c.GetAs<std::string>(kAdminNameKey)) out.name = *v;
    // No guard answers 204, so this status shows that the response came from the end of the chain.
    c.Status(204);
  });
  // Start gets a pointer to the chain, so the local copy has to live until Next has returned.
  ctx.Start(&chain, {});
  ctx.Next();
  out.status = ctx.response().status();
  out.body = std::string(ctx.response().body());
  return out;
}

void ExpectRefused(const Outcome& o, unsigned status, std::string_view message,
                   std::string_view what) {
  EXPECT_FALSE(o.reached) << what;
  EXPECT_EQ(o.status, status) << what;
  // The code in the body derives from the status: 401 gives 401001 and 403 gives 403001.
  const boost::json::value want = {{"code", status * 1000 + 1}, {"message", message}};
  EXPECT_EQ(boost::json::parse(o.body), want) << what << ": " << o.body;
}

class AuthGuardTest : public ::testing::Test {
 protected:
  // Tokens for account 42, whose role in the store is `role` from now on.
  std::string Token(std::int8_t role, const jwt::JWT& issuer) {
    // The store is changed along with the token, so the two agree until a test changes the account
    // afterwards. Asking for a token therefore also resets the role of account 42.
    accounts_[42].role = role;
    Result<std::string> t = issuer.Generate(42, "13800000042", role);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : std::string();
  }
  std::string Token(std::int8_t role = 2) { return Token(role, jwt_); }

  http::HandlerFunc Guard() const { return Auth(jwt_, identities_); }

  jwt::JWT jwt_{std::string(kSecret), 24h};
  // The account store as the guard sees it; a missing id is a deleted account.
  std::map<std::uint64_t, auth::Admin> accounts_{
      {42, {.id = 42, .name = "Ann", .phone = "13800000042", .password = "", .role = 2, .status = 1}}};
  // While set, every account read fails, whether or not the account exists.
  std::optional<Error> store_error_;
  // No caching: every request reads the accounts above.
  auth::IdentityCache identities_{
      [this](std::uint64_t id) -> Result<auth::Admin> {
        if (store_error_) return *store_error_;
        auto it = accounts_.find(id);
        if (it == accounts_.end()) return auth::kErrAdminNotFound;
        return it->second;
      },
      {.ttl = 0ms}};
};

TEST_F(AuthGuardTest, ValidTokenStoresTheIdentityAndPasses) {
  const Outcome o = RunChain({Guard()}, "Bearer " + Token(3));
  EXPECT_TRUE(o.reached);
  EXPECT_EQ(o.status, 204u);
  EXPECT_EQ(o.admin_id, 42u);
  EXPECT_EQ(o.phone, "13800000042");
  EXPECT_EQ(o.role, std::int8_t{3});
  EXPECT_EQ(o.name, "Ann");
}

// The token only proves who is asking. Role, phone and status come from the store at the time of
// the request, so a demotion or a deletion takes effect without waiting for the token to expire.
TEST_F(AuthGuardTest, TheAccountAsStoredNowDecides) {
  const std::string token = Token(1);
  // Demoted after the token was issued: the store's role and phone are what later steps see.
  accounts_[42].role = 3;
  accounts_[42].phone = "13800000043";
  const Outcome demoted = RunChain({Guard()}, "Bearer " + token);
  EXPECT_EQ(demoted.role, std::int8_t{3});
  EXPECT_EQ(demoted.phone, "13800000043");
  // The token was issued with role 1, which would pass level 1; the stored role 3 does not.
  ExpectRefused(RunChain({Guard(), RequireRole(1)}, "Bearer " + token), 403, "权限不足", "demoted");

  accounts_[42].status = auth::kStatusDisabled;
  // A disabled account and a deleted one get the same reply as a bad token, so the answer does not
  // reveal which it was.
  ExpectRefused(RunChain({Guard()}, "Bearer " + token), 401, "invalid token", "disabled");
  accounts_.erase(42);
  ExpectRefused(RunChain({Guard()}, "Bearer " + token), 401, "invalid token", "deleted");
}

// The token is good, so the reply must be 500 and not 401, which would tell the client to sign in
// again.
TEST_F(AuthGuardTest, AStoreFailureIsAnInternalErrorAndStopsTheChain) {
  const std::string token = Token(1);
  store_error_ = Error("connection lost");
  ExpectRefused(RunChain({Guard()}, "Bearer " + token), 500, "internal error", "store down");
  // The failure is not remembered.
  store_error_.reset();
  EXPECT_TRUE(RunChain({Guard()}, "Bearer " + token).reached);
}

TEST_F(AuthGuardTest, HeaderFormsAreRefusedWithTheirMessages) {
  const std::string good = Token();
  // A negative lifetime makes a token that expired an hour before it was issued.
  const jwt::JWT expired_issuer(std::string(kSecret), -1h);
  // Wrong in both ways, this token must be reported as invalid: expiry is told only to holders of
  // a token with a good signature.
  const jwt::JWT other_key_expired(std::string("another-secret-entirely"), -1h);
  const jwt::JWT other_key(std::string("another-secret-entirely"), 24h);
  struct Case {
    std::optional<std::string> header;
    std::string_view message;
  };
  // The scheme is matched exactly, with its case and one space after it. With two spaces the
  // format passes, but the second one becomes part of the token and verification fails, hence the
  // different message.
  const Case cases[] = {
      {std::nullopt, "missing authorization header"},
      {"", "missing authorization header"},
      {"Bearer", "invalid authorization format"},
      {good, "invalid authorization format"},
      {"bearer " + good, "invalid authorization format"},
      {"BEARER " + good, "invalid authorization format"},
      {"Basic x", "invalid authorization format"},
      {"Token " + good, "invalid authorization format"},
      {"Bearer\t" + good, "invalid authorization format"},
      {"Bearer  " + good, "invalid token"},
      {"Bearer " + good + "x", "invalid token"},
      {"Bearer x.y.z", "invalid token"},
      {"Bearer " + Token(2, other_key), "invalid token"},
      {"Bearer " + Token(2, expired_issuer), "token expired"},
      {"Bearer " + Token(2, other_key_expired), "invalid token"},
  };
  for (const Case& c : cases) {
    // The missing header needs a text of its own, since there is no value to quote.
    const std::string what = c.header ? '"' + *c.header + '"' : "no header";
    ExpectRefused(RunChain({Guard()}, c.header), 401, c.message, what);
  }
}

TEST(AuthBearerTokenTest, TakesEverythingAfterTheFirstSpaceUntrimmed) {
  struct Case {
    std::string_view header;
    std::optional<std::string_view> token;
    // Set for refused rows only; rows with a token leave it null and do not read it.
    const ErrorKind* error = nullptr;
  };
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"Bearer ", ""},
      {"Bearer  abc", " abc"},
      {"Bearer abc def", "abc def"},
      {"Bearer abc ", "abc "},
      {"", std::nullopt, &kErrMissingAuthorization},
      {"Bearer", std::nullopt, &kErrAuthorizationFormat},
      {"bearer abc", std::nullopt, &kErrAuthorizationFormat},
      {"Bearer\tabc", std::nullopt, &kErrAuthorizationFormat},
      {" Bearer abc", std::nullopt, &kErrAuthorizationFormat},
      {"Basic x", std::nullopt, &kErrAuthorizationFormat},
  };
  for (const Case& c : cases) {
    Result<std::string_view> got = bearerToken(c.header);
    // An empty token still counts as a token here: the optional holds a value for "Bearer ", and
    // the parser must succeed.
    if (c.token) {
      ASSERT_TRUE(got.ok()) << '"' << c.header << '"';
      EXPECT_EQ(*got, *c.token) << '"' << c.header << '"';
    } else {
      ASSERT_FALSE(got.ok()) << '"' << c.header << '"';
      EXPECT_TRUE(got.error().Is(*c.error)) << '"' << c.header << '"';
    }
  }
}

// The parser lets an empty token through, so it is Verify that has to refuse it.
TEST_F(AuthGuardTest, AnEmptyTokenIsInvalid) {
  // What "Bearer " leaves once the header value reaches the guard untrimmed.
  Result<jwt::Claims> claims = jwt_.Verify(*bearerToken("Bearer "));
  ASSERT_FALSE(claims.ok());
  EXPECT_TRUE(claims.error().Is(jwt::kErrTokenInvalid));
}

TEST_F(AuthGuardTest, HeaderValuesArriveWithoutOuterBlanks) {
  // Header values lose leading and trailing blanks in the HTTP layer, so "Bearer " is the bare
  // word and a blank after the token is gone before the guard sees it.
  ExpectRefused(RunChain({Guard()}, "Bearer "), 401, "invalid authorization format", "Bearer ");
  EXPECT_TRUE(RunChain({Guard()}, "Bearer " + Token() + " ").reached);
}

// A good token in the second header does not rescue a bad first one, and a bad second one does no
// harm.
TEST_F(AuthGuardTest, OnlyTheFirstAuthorizationHeaderCounts) {
  EXPECT_TRUE(RunChain({Guard()}, "Bearer " + Token(), {"Basic x"}).reached);
  ExpectRefused(RunChain({Guard()}, "Basic x", {"Bearer " + Token()}), 401,
                "invalid authorization format", "Basic first");
}

// A smaller number means more rights, and the comparison is signed: zero and negative roles down
// to -128 pass level 1, while 4 fails even level 3.
TEST_F(AuthGuardTest, RoleLevelsAdmitSmallerOrEqualNumbers) {
  struct Case {
    std::int8_t role;
    std::int8_t level;
    bool admitted;
  };
  const Case cases[] = {
      {1, 1, true},  {2, 1, false}, {3, 1, false}, {1, 2, true},   {2, 2, true},
      {3, 2, false}, {1, 3, true},  {2, 3, true},  {3, 3, true},   {0, 1, true},
      {-1, 1, true}, {-128, 1, true}, {4, 3, false}, {127, 3, false},
  };
  for (const Case& c : cases) {
    const Outcome o = RunChain({Guard(), RequireRole(c.level)}, "Bearer " + Token(c.role));
    const std::string what =
        "role " + std::to_string(c.role) + " level " + std::to_string(c.level);
    if (c.admitted) {
      EXPECT_TRUE(o.reached) << what;
      // The role must also reach the last handler unchanged, negative values included.
      EXPECT_EQ(o.role, c.role) << what;
    } else {
      ExpectRefused(o, 403, "权限不足", what);
    }
  }
}

// RequireRole looks only at the context. Without Auth before it, even a valid token in the header
// leaves no role there, and the answer is 401 and not 403.
TEST_F(AuthGuardTest, RequireRoleWithoutAStoredRoleIsUnauthorized) {
  ExpectRefused(RunChain({RequireRole(3)}, "Bearer " + Token(1)), 401, "unauthorized", "no Auth");
}

TEST_F(AuthGuardTest, RequireRoleRefusesARoleOfAnotherType) {
  const http::HandlerFunc wrong_type = [](http::Context& c) {
    // The number 1 would satisfy level 3, so the refusal comes from the type alone. As a role is
    // present, the answer is 403 where a missing one gives 401.
    c.Set(std::string(kRoleKey), 1);  // an int, not an 8-bit role
  };
  ExpectRefused(RunChain({wrong_type, RequireRole(3)}, std::nullopt), 403, "权限不足", "int role");
}

TEST_F(AuthGuardTest, RefusalStopsLaterGuardsToo) {
  // Shared by both chains and checked once at the end: neither the refusal of the first guard nor
  // that of the second may let mark run.
  bool later = false;
  const http::HandlerFunc mark = [&later](http::Context&) { later = true; };
  ExpectRefused(RunChain({Guard(), mark}, "Basic x"), 401, "invalid authorization format", "auth");
  ExpectRefused(RunChain({Guard(), RequireRole(1), mark}, "Bearer " + Token(3)), 403, "权限不足",
                "role");
  EXPECT_FALSE(later);
}

}  // namespace
}  // namespace vardelle::api::middleware
