#pragma once

#include <cstdint>
#include <string_view>

#include "auth/identity.h"
#include "common/result.h"
#include "http/context.h"
#include "jwt/jwt.h"
#include "response/response.h"

// The admin request guards: a bearer token, then a role level.
namespace vardelle::api::middleware {

// Request context values set by Auth (see auth/identity.h): the account's id, phone, role and
// display name as the account store holds them now.
using auth::kAdminIDKey;
using auth::kAdminNameKey;
using auth::kPhoneKey;
using auth::kRoleKey;

// Refusals of an Authorization value, with the texts the guard answers.
inline constexpr ErrorKind kErrMissingAuthorization{"missing authorization header",
                                                    ErrorCategory::kUnauthenticated};
inline constexpr ErrorKind kErrAuthorizationFormat{"invalid authorization format",
                                                   ErrorCategory::kUnauthenticated};
// RequireRole's refusals: no role stored (Auth did not run), and a role too low.
inline constexpr ErrorKind kErrNoRole{"unauthorized", ErrorCategory::kUnauthenticated};
inline constexpr ErrorKind kErrRoleTooLow{"权限不足", ErrorCategory::kForbidden};

// How the token guard answers a token that fails verification: 401 with the refusal's text
// ("token expired", "invalid token"), and "invalid token" for any other failure.
inline constexpr response::Answers kVerifyAnswers{.failure = "invalid token", .failure_status = 401};
// How it answers when the account store cannot be read.
inline constexpr response::Answers kLookupAnswers{.failure = "internal error"};

// The token of an Authorization value: everything after the first space, untrimmed, when the
// word before it is exactly "Bearer". kErrMissingAuthorization for an empty value,
// kErrAuthorizationFormat otherwise. (The HTTP layer has already cut leading and trailing
// blanks off the value.)
Result<std::string_view> bearerToken(std::string_view header);

// Demands "Authorization: Bearer <token>" with a token that `jwt` verifies and whose account
// still exists and is not disabled, and stores the account's current identity under the keys
// above; the role is the account's, not the token's. Otherwise answers 401 and stops the
// chain ("invalid token" for a gone or disabled account). `identities` keeps each account for
// a few seconds; when the store cannot be read the answer is 500 "internal error".
http::HandlerFunc Auth(const jwt::JWT& jwt, const auth::IdentityCache& identities);

// Admits roles numbered at most `level` (1 super_admin only, 2 adds operator, 3 adds viewer).
// Answers 401 when no role was stored (Auth did not run) and 403 when it is too low.
http::HandlerFunc RequireRole(std::int8_t level);

}  // namespace vardelle::api::middleware
