/*
 * Turns admin claims into a signed three-part text token and reads such tokens back. Generate
 * joins the encoded header and payload with a dot, signs exactly that text and appends the
 * signature. Verify takes the same three parts apart, recomputes the signature under the shared
 * secret and checks the times last. The JSON helpers report bad input as an empty optional, which
 * Verify turns into one invalid-token error. SigningKey prepares a secret that a JWT object can be
 * built with, and it has to stay the same between signing and verifying.
 */
#include "jwt/jwt.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unicode/utf8.h>

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

namespace vardelle::jwt {
namespace {

namespace json = boost::json;
using std::chrono::system_clock;

// Goes into issued tokens as it stands. Its algorithm must match the digest Generate signs with,
// because Verify picks the digest from this text.
constexpr std::string_view kHeaderHS256 = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::string_view kBase64UrlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Base64url without padding.
std::string encodeSegment(std::string_view bytes) {
  std::string out;
  // Rounds 4/3 of the size up, which is the exact output length: 1 byte gives 2 characters, 2 give
  // 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  // The cast matters where char is signed: a byte of 0x80 or more would otherwise extend its sign
  // and overwrite the neighbouring bytes in the OR.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kBase64UrlAlphabet[(n >> 18) & 63];
    out += kBase64UrlAlphabet[(n >> 12) & 63];
    out += kBase64UrlAlphabet[(n >> 6) & 63];
    out += kBase64UrlAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // The leftover bytes sit at the top of the 24-bit group, and the unused low bits of the last
  // character are zero, as decodeSegment demands. For "M" (0x4D) the group is 0x4D0000, whose
  // first two values are 19 and 16, giving "TQ".
  if (rest == 1) {
    const std::uint32_t n = at(i) << 16;
    out += kBase64UrlAlphabet[(n >> 18) & 63];
    out += kBase64UrlAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (at(i) << 16) | (at(i + 1) << 8);
    out += kBase64UrlAlphabet[(n >> 18) & 63];
    out += kBase64UrlAlphabet[(n >> 12) & 63];
    out += kBase64UrlAlphabet[(n >> 6) & 63];
  }
  return out;
}

// The inverse of kBase64UrlAlphabet, so the two must change together. The -1 has to be tested
// before the value is used as bits.
int base64UrlValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded base64url only: '=', whitespace and the standard alphabet's '+' '/' are refused, and
// so are texts whose last character carries bits beyond the data, so that every byte string
// has exactly one accepted spelling.
std::optional<std::string> decodeSegment(std::string_view text) {
  // A lone last character holds 6 bits, too few for a byte. Remainders of 2 and 3 characters are
  // fine and yield one and two bytes.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64UrlValue(c);
    if (v < 0) return std::nullopt;
    // Bits already written out are not cleared; they drift off the top of the unsigned 32-bit
    // value. At most 12 bits are pending at a time, so none that still count are lost.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // After 2 characters 4 bits are left over, after 3 characters 2 bits, and after a full group
  // none. "TQ" leaves 0000 and passes, while "TR" leaves 0001 and is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Matches exact, case-sensitive names. Any other algorithm, "none" included, gives null, which
// Verify must refuse before calling sign.
const EVP_MD* hmacDigest(std::string_view alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

// Returns the raw MAC bytes, not text. An empty result means that HMAC failed, since a real MAC
// has at least 32 bytes here, and both callers test for it.
std::string sign(const EVP_MD* md, std::string_view secret, std::string_view input) {
  // HMAC() wants a non-null key pointer even for the empty key.
  static const unsigned char kEmptyKey = 0;
  const void* key = secret.empty() ? &kEmptyKey : static_cast<const void*>(secret.data());
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (HMAC(md, key, static_cast<int>(secret.size()),
           reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac.data(),
           &mac_len) == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), mac_len);
}

// Parsing with an error code reports malformed text without a syntax exception. Valid JSON of
// another kind, such as an array or a bare number, is refused too.
std::optional<json::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

// boost::json keeps integer literals as int64 or uint64; fractions, exponents and integers
// beyond uint64 become double, which a strict integer claim refuses.
std::optional<std::uint64_t> asUint64(const json::value& v) {
  // Both integer kinds have to be tried: the parser stores 5 as int64, and a value above the int64
  // maximum as uint64.
  if (v.is_uint64()) return v.get_uint64();
  if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
  return std::nullopt;
}

std::optional<std::int8_t> asInt8(const json::value& v) {
  if (!v.is_int64()) return std::nullopt;
  const std::int64_t n = v.get_int64();
  // The range is checked before narrowing, since 200 would otherwise wrap to -56. A uint64 needs
  // no case of its own, being far above 127 when parsed.
  if (n < std::numeric_limits<std::int8_t>::min() || n > std::numeric_limits<std::int8_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int8_t>(n);
}

// Any finite JSON number, as whole seconds (floored), saturated to the int64 range.
std::optional<std::int64_t> asSeconds(const json::value& v) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) {
    return v.get_uint64() > static_cast<std::uint64_t>(kMax)
               ? kMax
               : static_cast<std::int64_t>(v.get_uint64());
  }
  if (!v.is_double()) return std::nullopt;
  const double d = v.get_double();
  if (!std::isfinite(d)) return std::nullopt;  // 1e400 overflows to infinity when parsed
  // The bound is 2^63, which a double holds exactly, while the int64 maximum would round up to it.
  // Casting a value outside the range is undefined, so both ends are handled first; -2^63 itself
  // fits, hence the strict comparison below.
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  // Flooring differs from a plain cast below zero: -1.5 becomes -2, not -1.
  return static_cast<std::int64_t>(std::floor(d));
}

bool isString(const json::value& v) { return v.is_string(); }

// An audience is one string or an array of strings; an empty array passes.
bool isAudience(const json::value& v) {
  if (v.is_string()) return true;
  if (!v.is_array()) return false;
  for (const json::value& item : v.as_array()) {
    if (!item.is_string()) return false;
  }
  return true;
}

// The member `key`, with JSON null read as absent (as a struct decoder leaves the field zero).
const json::value* member(const json::object& payload, std::string_view key) {
  // The result points into `payload` and is valid only as long as that object is alive and
  // unchanged.
  const json::value* v = payload.if_contains(key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

// One ill-typed claim rejects the whole payload, while an absent one keeps its default. The
// signature plays no part here.
std::optional<Claims> decodeClaims(const json::object& payload) {
  Claims claims;
  if (const json::value* v = member(payload, "aid")) {
    auto id = asUint64(*v);
    if (!id) return std::nullopt;
    claims.admin_id = *id;
  }
  if (const json::value* v = member(payload, "phn")) {
    if (!v->is_string()) return std::nullopt;
    claims.phone = std::string(v->get_string());
  }
  if (const json::value* v = member(payload, "rol")) {
    auto role = asInt8(*v);
    if (!role) return std::nullopt;
    claims.role = *role;
  }
  struct TimeClaim {
    std::string_view key;
    std::optional<std::int64_t> Claims::*field;
  };
  // The three time claims share one rule, so each is paired with the field it fills through a
  // member pointer.
  for (const TimeClaim& tc : {TimeClaim{"exp", &Claims::exp}, TimeClaim{"nbf", &Claims::nbf},
                              TimeClaim{"iat", &Claims::iat}}) {
    if (const json::value* v = member(payload, tc.key)) {
      auto seconds = asSeconds(*v);
      if (!seconds) return std::nullopt;
      claims.*tc.field = *seconds;
    }
  }
  if (const json::value* v = member(payload, "jti")) {
    if (!v->is_string()) return std::nullopt;
    claims.jti = std::string(v->get_string());
  }
  // The other registered claims are not used, but a token must still carry them well-typed.
  for (std::string_view key : {"iss", "sub"}) {
    if (const json::value* v = member(payload, key); v != nullptr && !isString(*v)) {
      return std::nullopt;
    }
  }
  if (const json::value* v = member(payload, "aud"); v != nullptr && !isAudience(*v)) {
    return std::nullopt;
  }
  return claims;
}

std::string newUuidV4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw std::runtime_error("jwt: system random source failed");
  }
  // Each mask keeps the random low bits and sets the fixed high ones: 0xAB in byte 6 becomes 0x4B,
  // and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 0x0F];
  }
  return out;
}

bool isValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT works with 32-bit offsets, so longer texts are refused before the size is narrowed.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return false;
  }
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // Advances `i` past one character and makes `c` negative for an ill-formed or cut-off
    // sequence.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    // Overflow needs two operands of the same sign, so the sign of `b` tells which end was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

constexpr std::string_view kPlaceholderSecret = "jwt-key-placeholder-for-testing-x";
constexpr std::size_t kRandomKeyBytes = 32;

}  // namespace

bool IsPlaceholderSecret(std::string_view secret) {
  return secret.empty() || secret == kPlaceholderSecret;
}

// Call it once and keep the result: each call for a placeholder draws a different key, and tokens
// signed with one fail under another.
std::string SigningKey(std::string_view configured) {
  if (!IsPlaceholderSecret(configured)) return std::string(configured);
  std::string key(kRandomKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    throw std::runtime_error("jwt: system random source failed");
  }
  return key;
}

JWT::JWT(std::string secret, std::chrono::seconds duration, Options options)
    : secret_(std::move(secret)), duration_(duration), options_(std::move(options)) {}

// Issuing and checking both read the time here, so a replaced clock moves them together.
system_clock::time_point JWT::now() const {
  return options_.clock ? options_.clock() : system_clock::now();
}

Result<std::string> JWT::Generate(std::uint64_t admin_id, std::string_view phone,
                                  std::int8_t role) const {
  if (!isValidUtf8(phone)) return Error("jwt: phone is not valid UTF-8");
  const std::string jti = newUuidV4();
  const std::int64_t iat =
      std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count();
  // Adding whole seconds to the floored time equals flooring (now + duration), without
  // overflowing the clock's nanosecond range for very long lifetimes.
  const std::int64_t exp = saturatingAdd(iat, duration_.count());

  json::object payload;
  payload["aid"] = admin_id;
  payload["phn"] = phone;
  payload["rol"] = static_cast<std::int64_t>(role);
  payload["exp"] = exp;
  payload["iat"] = iat;
  payload["jti"] = jti;

  std::string token = encodeSegment(kHeaderHS256);
  token += '.';
  token += encodeSegment(json::serialize(payload));
  // At this point `token` is the encoded header, a dot and the encoded payload. The signature
  // covers that text, not the JSON, and must be computed before the second dot is added.
  const std::string signature = sign(EVP_sha256(), secret_, token);
  if (signature.empty()) return Error("jwt: signing failed");
  token += '.';
  token += encodeSegment(signature);
  return token;
}

Result<Claims> JWT::Verify(std::string_view token) const {
  // Exactly two dots are required. In "a.b.c" they are at 1 and 3, so the payload starts at 2 and
  // has length 3 - 1 - 1 = 1.
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return kErrTokenInvalid;
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return kErrTokenInvalid;
  if (token.find('.', second + 1) != std::string_view::npos) return kErrTokenInvalid;
  const std::string_view signing_input = token.substr(0, second);

  auto header_text = decodeSegment(token.substr(0, first));
  if (!header_text) return kErrTokenInvalid;
  auto header = parseObject(*header_text);
  if (!header) return kErrTokenInvalid;
  auto payload_text = decodeSegment(token.substr(first + 1, second - first - 1));
  if (!payload_text) return kErrTokenInvalid;
  auto payload = parseObject(*payload_text);
  if (!payload) return kErrTokenInvalid;
  // These values are still unverified, so nothing may act on them until the signature comparison
  // below has passed.
  auto claims = decodeClaims(*payload);
  if (!claims) return kErrTokenInvalid;

  const json::value* alg = header->if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return kErrTokenInvalid;
  const EVP_MD* md = hmacDigest(alg->get_string());
  if (md == nullptr) return kErrTokenInvalid;

  auto given = decodeSegment(token.substr(second + 1));
  if (!given) return kErrTokenInvalid;
  const std::string expected = sign(md, secret_, signing_input);
  // CRYPTO_memcmp takes the same time wherever the bytes differ, but needs equal lengths, so the
  // sizes are compared first. The test for an empty `expected` stops a failed HMAC from matching
  // an empty signature.
  if (expected.empty() || given->size() != expected.size() ||
      CRYPTO_memcmp(given->data(), expected.data(), expected.size()) != 0) {
    return kErrTokenInvalid;
  }

  // Zero leeway, in whole seconds: now >= exp <=> floor(now) >= exp for an integral exp.
  const std::int64_t now_s =
      std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count();
  // Placed after the signature check, so that "expired" is reported for correctly signed tokens
  // alone. With `exp` 100 a token passes at 99.9 and is expired at 100; with `nbf` 100 it passes
  // from 100 on. An absent claim skips its check, and `iat` is not compared.
  if (claims->exp && now_s >= *claims->exp) return kErrTokenExpired;
  if (claims->nbf && now_s < *claims->nbf) return kErrTokenInvalid;
  return std::move(*claims);
}

}  // namespace vardelle::jwt
