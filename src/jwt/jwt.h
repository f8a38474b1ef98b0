#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// Admin bearer tokens: compact JWS texts signed with HMAC under one secret. The server keeps no
// record of issued tokens; a token is good until its `exp`.
namespace vardelle::jwt {

// The token's `exp` has passed and its signature is good.
inline constexpr ErrorKind kErrTokenExpired{"token expired", ErrorCategory::kUnauthenticated};
// Anything else wrong with a token; the reason is never disclosed.
inline constexpr ErrorKind kErrTokenInvalid{"invalid token", ErrorCategory::kUnauthenticated};

// The token payload. Absent `aid`, `phn` or `rol` read back as zero values; the registered
// claims are set only when present in the token.
struct Claims {
  std::uint64_t admin_id = 0;  // "aid"
  std::string phone;           // "phn"
  std::int8_t role = 0;        // "rol"
  // Whole seconds since the Unix epoch; a fractional value is truncated.
  std::optional<std::int64_t> exp;
  std::optional<std::int64_t> nbf;
  std::optional<std::int64_t> iat;
  std::optional<std::string> jti;
};

// True for the signing keys that count as none: the empty key and the placeholder of the
// sample configuration.
bool IsPlaceholderSecret(std::string_view secret);

// The key to sign with: `configured` itself, or 32 random bytes drawn now when it is a
// placeholder, which anyone could forge tokens with (tokens then end with the process).
// Throws std::runtime_error when the system random source fails: start-up cannot go on.
std::string SigningKey(std::string_view configured);

struct Options {
  // Source of "now"; the system clock when empty. Lets tests move time without sleeping.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Issues HS256 tokens and verifies HS256/HS384/HS512 ones. Read-only after construction, so
// safe to share between concurrent requests.
class JWT {
 public:
  // `secret` is used as raw key bytes (the empty key included); every token lives `duration`.
  JWT(std::string secret, std::chrono::seconds duration, Options options = {});

  // A signed token carrying the three values plus `exp`, `iat` and a fresh random `jti`.
  // Fails when `phone` is not valid UTF-8 (it could not be read back). Throws
  // std::runtime_error when the system random source fails: the request cannot go on.
  Result<std::string> Generate(std::uint64_t admin_id, std::string_view phone,
                               std::int8_t role) const;

  // The claims of a well-formed, correctly signed, current token. Errors are only
  // kErrTokenExpired (good signature, `exp` reached) or kErrTokenInvalid.
  Result<Claims> Verify(std::string_view token) const;

  // The lifetime given to issued tokens.
  std::chrono::seconds GetDuration() const { return duration_; }

 private:
  std::chrono::system_clock::time_point now() const;

  std::string secret_;
  std::chrono::seconds duration_;
  Options options_;
};

}  // namespace vardelle::jwt
