/*
 * Makes and checks bcrypt hashes through crypt and judges password strength. HashPassword and
 * ComparePassword refuse the same passwords, those over 72 bytes or with a NUL, and both go
 * through runCrypt, which wipes its copies. IsBcryptHash guards both ends: the result of hashing
 * and the stored text before a comparison.
 */
#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

namespace vardelle::auth {
namespace {

// bcrypt uses no more than 72 bytes of a password, so longer ones are refused; otherwise two that
// differ only after that point would match each other.
constexpr std::size_t kMaxPasswordBytes = 72;
constexpr std::size_t kBcryptHashLength = 60;
constexpr int kBcryptCost = 10;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kMinStrongBytes = 8;

bool isBcryptChar(char c) {
  return c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9');
}

}  // namespace

// "$2x$NN$" followed by 53 characters of bcrypt's base64 (22 of salt, 31 of hash). Checked up
// front so that crypt never runs another method ("$6$...", DES) on a stored text.
bool IsBcryptHash(std::string_view hash) {
  // 7 characters of prefix and 53 of base64 make 60. Testing the length first keeps the fixed
  // indexes below in range.
  if (hash.size() != kBcryptHashLength) return false;
  if (hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (hash[4] < '0' || hash[4] > '9' || hash[5] < '0' || hash[5] > '9') return false;
  for (std::size_t i = 7; i < hash.size(); ++i) {
    if (!isBcryptChar(hash[i])) return false;
  }
  return true;
}

namespace {

// Runs crypt with `setting` and hands its output to `use`; the key copy and the work area
// are wiped afterwards. Returns false when crypt refuses.
template <typename Use>
bool runCrypt(std::string_view password, const char* setting, Use use) {
  // crypt needs a NUL-terminated key, which a string_view does not promise.
  std::string phrase(password);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  const bool ok = out != nullptr;
  // `out` points into `data`, so `use` must compare or copy it before the wipe below.
  if (ok) use(std::string_view(out));
  OPENSSL_cleanse(phrase.data(), phrase.size());
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return ok;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return kErrPasswordTooLong;
  // crypt reads the key up to the first NUL, so "abc", NUL, "def" would hash the same as "abc".
  if (password.find('\0') != std::string_view::npos) return kErrPasswordHasNul;

  std::array<unsigned char, kSaltBytes> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
    return Error("bcrypt: random source failed");
  }
  std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
  if (crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(random.data()),
                       static_cast<int>(random.size()), setting.data(),
                       static_cast<int>(setting.size())) == nullptr) {
    return Error("bcrypt: salt generation failed");
  }
  std::string hash;
  if (!runCrypt(password, setting.data(), [&](std::string_view out) { hash = out; })) {
    return Error("bcrypt: hashing failed");
  }
  if (!IsBcryptHash(hash)) return Error("bcrypt: unexpected hash format");
  return hash;
}

bool ComparePassword(std::string_view hash, std::string_view password) {
  if (!IsBcryptHash(hash)) return false;
  if (password.size() > kMaxPasswordBytes) return false;
  if (password.find('\0') != std::string_view::npos) return false;
  // The stored hash serves as the setting: crypt takes cost and salt from its front, so a hash
  // made with cost 12 still verifies although new ones use kBcryptCost.
  const std::string setting(hash);
  bool match = false;
  // If crypt refuses, the callback does not run and `match` stays false. CRYPTO_memcmp takes the
  // same time wherever the first difference lies.
  runCrypt(password, setting.c_str(), [&](std::string_view out) {
    match = out.size() == hash.size() && CRYPTO_memcmp(out.data(), hash.data(), hash.size()) == 0;
  });
  return match;
}

bool isStrongPassword(std::string_view password) {
  // Counts bytes, not characters: three Chinese characters in UTF-8 already make 9.
  if (password.size() < kMinStrongBytes) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(password.data());
  bool upper = false;
  bool lower = false;
  bool digit = false;
  std::size_t offset = 0;
  while (offset < password.size() && !(upper && lower && digit)) {
    // ICU indexes with int32; decoding from a window that starts at each character keeps
    // texts of any length correct.
    const std::size_t rest = password.size() - offset;
    const auto window = static_cast<std::int32_t>(
        rest < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
            ? rest
            : static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
    std::int32_t i = 0;
    UChar32 c = 0;
    // Moves `i` forward by at least one byte, so the loop ends on any input. Invalid UTF-8 decodes
    // to U+FFFD, which fits none of the three classes.
    U8_NEXT_OR_FFFD(bytes + offset, i, window, c);
    offset += static_cast<std::size_t>(i);
    switch (u_charType(c)) {
      case U_UPPERCASE_LETTER:
        upper = true;
        break;
      case U_LOWERCASE_LETTER:
        lower = true;
        break;
      case U_DECIMAL_DIGIT_NUMBER:
        digit = true;
        break;
      default:
        break;
    }
  }
  return upper && lower && digit;
}

}  // namespace vardelle::auth
