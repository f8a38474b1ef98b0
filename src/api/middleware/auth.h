#pragma once

#include <cstdint>
#include <string_view>

#include "common/result.h"
#include "http/context.h"
#include "jwt/jwt.h"

// The admin request guards: a bearer token, then a role level.
namespace vardelle::api::middleware {

// Request context values set by Auth: the token's `aid` (std::uint64_t), `phn` (std::string)
// and `rol` (std::int8_t), as they were when the token was issued.
inline constexpr std::string_view kAdminIDKey = "adminID";
inline constexpr std::string_view kPhoneKey = "phone";
inline constexpr std::string_view kRoleKey = "role";

// Refusals of an Authorization value, with the texts the guard answers.
inline constexpr ErrorKind kErrMissingAuthorization{"missing authorization header"};
inline constexpr ErrorKind kErrAuthorizationFormat{"invalid authorization format"};

// The token of an Authorization value: everything after the first space, untrimmed, when the
// word before it is exactly "Bearer". kErrMissingAuthorization for an empty value,
// kErrAuthorizationFormat otherwise. (The HTTP layer has already cut leading and trailing
// blanks off the value.)
Result<std::string_view> bearerToken(std::string_view header);

// Demands "Authorization: Bearer <token>" with a token that `jwt` verifies, and stores the
// identity under the keys above. Otherwise answers 401 and stops the chain. Never reads the
// database, so a changed or deleted account keeps its token's rights until `exp`.
http::HandlerFunc Auth(const jwt::JWT& jwt);

// Admits roles numbered at most `level` (1 super_admin only, 2 adds operator, 3 adds viewer).
// Answers 401 when no role was stored (Auth did not run) and 403 when it is too low.
http::HandlerFunc RequireRole(std::int8_t level);

}  // namespace vardelle::api::middleware
