// Token verification on arbitrary input. The first byte picks the mode:
//   0: the rest is a token as a client would send it;
//   1: the rest is "<header JSON>\n<payload JSON>", signed here with the server's key (HS256,
//      HS384 or HS512 by the second byte), so that the claims reading behind the signature
//      check is reached;
//   2: the rest is a phone number: an issued token reads back the values it was issued with.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "jwt/jwt.h"

namespace {

namespace jwt = vardelle::jwt;
using std::chrono::system_clock;

constexpr std::string_view kSecret = "fuzzing-secret-0123456789abcdef";
// 2026-01-01 00:00:00 UTC.
constexpr std::int64_t kNow = 1767225600;

std::string Base64Url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16 |
                            static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8 |
                            static_cast<unsigned char>(in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(n >> shift) & 63];
  }
  const std::size_t left = in.size() - i;
  if (left > 0) {
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])) << 16;
    if (left == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i + 1])) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    if (left == 2) out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::string Sign(const EVP_MD* md, std::string_view input) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  HMAC(md, kSecret.data(), static_cast<int>(kSecret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac.data(), &len);
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

const jwt::JWT& Verifier() {
  static const jwt::JWT instance(std::string(kSecret), std::chrono::hours(24),
                                 jwt::Options{.clock = [] { return system_clock::time_point(std::chrono::seconds(kNow)); }});
  return instance;
}

void CheckVerified(const vardelle::Result<jwt::Claims>& claims) {
  if (claims.ok()) {
    // A good token is current: not expired, not before its time.
    FUZZ_CHECK(!claims->exp || kNow < *claims->exp);
    FUZZ_CHECK(!claims->nbf || *claims->nbf <= kNow);
  } else {
    FUZZ_CHECK(claims.error().Is(jwt::kErrTokenInvalid) || claims.error().Is(jwt::kErrTokenExpired));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      CheckVerified(Verifier().Verify(rest));
      break;
    case 1: {
      if (rest.empty()) return 0;
      const EVP_MD* digests[] = {EVP_sha256(), EVP_sha384(), EVP_sha512()};
      const EVP_MD* md = digests[static_cast<unsigned char>(rest[0]) % 3];
      const std::string_view texts = rest.substr(1);
      const std::size_t nl = texts.find('\n');
      if (nl == std::string_view::npos) return 0;
      const std::string input = Base64Url(texts.substr(0, nl)) + "." + Base64Url(texts.substr(nl + 1));
      CheckVerified(Verifier().Verify(input + "." + Base64Url(Sign(md, input))));
      break;
    }
    default: {
      const auto token = Verifier().Generate(static_cast<std::uint64_t>(size) * 7919u, rest,
                                             static_cast<std::int8_t>(size % 3));
      if (!token.ok()) return 0;
      const auto claims = Verifier().Verify(*token);
      FUZZ_CHECK(claims.ok());
      FUZZ_CHECK(claims->admin_id == static_cast<std::uint64_t>(size) * 7919u);
      FUZZ_CHECK(claims->phone == rest);
      FUZZ_CHECK(claims->role == static_cast<std::int8_t>(size % 3));
      break;
    }
  }
  return 0;
}
