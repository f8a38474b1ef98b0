#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

// Password hashing (bcrypt) and the password strength rule of admin accounts.
namespace vardelle::auth {

// bcrypt reads at most 72 bytes; a longer password is refused rather than silently truncated.
// Internal, like the hashing's other failures: the strength rule does not limit the length, so
// an operation that hashes answers such a password as its failure.
inline constexpr ErrorKind kErrPasswordTooLong{"password exceeds 72 bytes", ErrorCategory::kInternal};
// A NUL byte would end the password early inside crypt, so such a password is refused.
inline constexpr ErrorKind kErrPasswordHasNul{"password contains a NUL byte", ErrorCategory::kInternal};

// The bcrypt hash text ("$2a$10$" + salt + hash, 60 characters) of `password` under a fresh
// random 16-byte salt. Fails with kErrPasswordTooLong over 72 bytes, kErrPasswordHasNul for an
// embedded NUL, or a free-text error when the random source or crypt fails.
Result<std::string> HashPassword(std::string_view password);

// True when `hash` has the form of a bcrypt text: "$2a$", "$2b$" or "$2y$", a two-digit cost
// and 53 characters of bcrypt's base64 (60 in all).
bool IsBcryptHash(std::string_view hash);

// True only when `hash` is a well-formed bcrypt text ($2a$, $2b$ or $2y$) made from
// `password`. Malformed hashes and passwords that HashPassword refuses never match.
bool ComparePassword(std::string_view hash, std::string_view password);

// The strength rule: at least 8 bytes, and among its characters (UTF-8, an invalid byte counts
// as U+FFFD) at least one uppercase letter (Lu), one lowercase letter (Ll) and one decimal
// digit (Nd). No upper length limit.
bool isStrongPassword(std::string_view password);

}  // namespace vardelle::auth
