/*
 * Turns an Authorization header into the account's current identity and gates routes by role
 * number. The token guard parses the header, verifies the token and looks the account up, in that
 * order; the first failure answers and stops the chain. On success it leaves four values in the
 * request context for later steps. The role guard reads one of them, so it has to come after the
 * token guard.
 */
#include "api/middleware/auth.h"

#include <any>
#include <optional>
#include <string>
#include <utility>

#include "response/response.h"

namespace vardelle::api::middleware {
namespace {

constexpr std::string_view kBearer = "Bearer";

// Abort follows each answer, so no later step can run or write a second one.
void refuse(http::Context& ctx, const Error& error) {
  response::Fail(ctx, error);
  ctx.Abort();
}
void refuse(http::Context& ctx, const Error& error, const response::Answers& answers) {
  response::Fail(ctx, error, answers);
  ctx.Abort();
}

}  // namespace

Result<std::string_view> bearerToken(std::string_view header) {
  if (header.empty()) return kErrMissingAuthorization;
  // "Bearer  x" carries the token " x", which then fails verification.
  const std::size_t space = header.find(' ');
  // The scheme is case-sensitive: "Bearer abc" splits at index 6 and yields "abc", while "bearer
  // abc" or a lone "Bearer" is refused.
  if (space == std::string_view::npos || header.substr(0, space) != kBearer) {
    return kErrAuthorizationFormat;
  }
  return header.substr(space + 1);
}

http::HandlerFunc Auth(const jwt::JWT& jwt, const auth::IdentityCache& identities) {
  return [&jwt, &identities](http::Context& ctx) {
    Result<std::string_view> token = bearerToken(ctx.Header("Authorization"));
    if (!token.ok()) return refuse(ctx, token.error());
    Result<jwt::Claims> claims = jwt.Verify(*token);
    if (!claims.ok()) return refuse(ctx, claims.error(), kVerifyAnswers);
    // A token outlives nothing: the account must still be there, with its rights of today.
    Result<std::optional<auth::Identity>> identity = identities.Lookup(claims->admin_id);
    if (!identity.ok()) return refuse(ctx, identity.error(), kLookupAnswers);
    if (!identity->has_value()) return refuse(ctx, jwt::kErrTokenInvalid);
    auth::Identity& who = **identity;
    ctx.Set(std::string(kAdminIDKey), who.id);
    ctx.Set(std::string(kPhoneKey), std::move(who.phone));
    // Stored with its own type: RequireRole casts to exactly std::int8_t and refuses with 403 when
    // the stored type differs.
    ctx.Set(std::string(kRoleKey), who.role);
    ctx.Set(std::string(kAdminNameKey), std::move(who.name));
    ctx.Next();
  };
}

http::HandlerFunc RequireRole(std::int8_t level) {
  return [level](http::Context& ctx) {
    const std::any* value = ctx.Get(kRoleKey);
    if (value == nullptr) return refuse(ctx, kErrNoRole);
    const auto* role = std::any_cast<std::int8_t>(value);
    // Smaller numbers carry more rights: with level 2, roles 1 and 2 pass and 3 is refused.
    if (role == nullptr || *role > level) return refuse(ctx, kErrRoleTooLow);
    ctx.Next();
  };
}

}  // namespace vardelle::api::middleware
