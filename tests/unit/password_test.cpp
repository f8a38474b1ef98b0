/*
 * Tests password hashing, comparison and the strength rule, which are separate checks: a password
 * can be strong and still be refused by HashPassword for its length. The fixture hashes two
 * passwords once per suite, one of them twice, and its tests read the shared hashes without
 * changing them, copying before they damage one. The strength tests need no hash and therefore
 * stand outside the fixture.
 */
#include "auth/password.h"

#include <crypt.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace vardelle::auth {
namespace {

// bcrypt at cost 10 is slow: the hashes are made once and shared.
class PasswordTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto a = HashPassword(kPassword);
    auto b = HashPassword(kPassword);
    auto c = HashPassword(Password72());
    // The results must be checked before they are dereferenced below; a failure here returns from
    // the setup.
    ASSERT_TRUE(a.ok() && b.ok() && c.ok());
    hash_ = *a;
    second_hash_ = *b;
    hash72_ = *c;
  }

  // 72 bytes, strong; bytes beyond 72 are what bcrypt would silently drop.
  static std::string Password72() { return "Aa1" + std::string(68, 'x') + "Z"; }

  static constexpr std::string_view kPassword = "Secret123";
  static inline std::string hash_;
  static inline std::string second_hash_;
  static inline std::string hash72_;
};

TEST_F(PasswordTest, HashIsBcrypt2aCost10With60Characters) {
  EXPECT_EQ(hash_.size(), 60u);
  // The 60 characters are this 7-character prefix with variant and cost, then 22 of salt and 31 of
  // digest.
  EXPECT_EQ(hash_.substr(0, 7), "$2a$10$");
  EXPECT_NE(hash_, second_hash_);  // fresh salt each time
}

TEST_F(PasswordTest, CompareMatchesOnlyTheHashedPassword) {
  EXPECT_TRUE(ComparePassword(hash_, kPassword));
  EXPECT_TRUE(ComparePassword(second_hash_, kPassword));
  // The wrong guesses include a prefix, an extension, a change of case and a trailing space, so
  // neither partial nor normalised matches get through.
  for (std::string_view wrong : {"", "Secret12", "Secret1234", "secret123", "Secret123 "}) {
    EXPECT_FALSE(ComparePassword(hash_, wrong)) << wrong;
  }
}

TEST_F(PasswordTest, MalformedHashNeverMatches) {
  // Texts of other crypt methods made from the same password must not count as a match.
  crypt_data data{};
  // crypt_r returns a pointer into data, which the next call overwrites, so the text is copied
  // into a string at once.
  const std::string sha512 = crypt_r(std::string(kPassword).c_str(), "$6$saltsalt$", &data);
  const std::string md5 = crypt_r(std::string(kPassword).c_str(), "$1$saltsalt$", &data);
  // Makes sure crypt really produced this method's text; a failure token would also be rejected
  // below and prove nothing.
  ASSERT_EQ(sha512.substr(0, 3), "$6$");
  std::string bad_cost = hash_;
  // Positions 4 and 5 are the cost digits, so the prefix becomes $2a$99$, beyond bcrypt's highest
  // cost of 31.
  bad_cost.replace(4, 2, "99");
  std::string bad_char = hash_;
  // Position 20 lies inside the salt, which spans positions 7 to 28, and * is not in bcrypt's
  // base64 alphabet.
  bad_char[20] = '*';
  std::string other_variant = hash_;
  other_variant[2] = 'x';
  struct Case {
    std::string_view name;
    std::string hash;
  };
  const Case cases[] = {
      {"empty", ""},
      {"plain text", std::string(kPassword)},
      {"truncated", hash_.substr(0, 59)},
      {"extended", hash_ + "A"},
      {"prefix only", "$2a$10$"},
      {"cost out of range", bad_cost},
      {"character outside the alphabet", bad_char},
      {"2x variant", other_variant},
      {"sha512crypt", sha512},
      {"md5crypt", md5},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ComparePassword(c.hash, kPassword)) << c.name;
  }
}

TEST_F(PasswordTest, SeventyTwoByteBoundary) {
  const std::string p72 = Password72();
  ASSERT_EQ(p72.size(), 72u);
  EXPECT_TRUE(ComparePassword(hash72_, p72));
  // The 72nd byte still counts.
  EXPECT_FALSE(ComparePassword(hash72_, p72.substr(0, 71) + "Y"));
  // Longer passwords share the first 72 bytes but must not match.
  EXPECT_FALSE(ComparePassword(hash72_, p72 + "a"));
  EXPECT_FALSE(ComparePassword(hash72_, p72 + "b"));

  const std::string p73 = p72 + "1";
  // Establishes that 73 bytes pass the strength rule, so the refusal below is due to length.
  ASSERT_TRUE(isStrongPassword(p73));
  auto too_long = HashPassword(p73);
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(too_long.error().Is(kErrPasswordTooLong));
}

TEST_F(PasswordTest, PasswordWithNulByteIsRefused) {
  // The NUL is appended as a char because a string literal would end at it; the result has 9 + 1 +
  // 4 = 14 bytes.
  const std::string with_nul = std::string(kPassword) + '\0' + "tail";
  auto hash = HashPassword(with_nul);
  ASSERT_FALSE(hash.ok());
  EXPECT_TRUE(hash.error().Is(kErrPasswordHasNul));
  // crypt would stop at the NUL and find the prefix's hash.
  EXPECT_FALSE(ComparePassword(hash_, with_nul));
}

TEST(StrongPasswordTest, Table) {
  struct Case {
    std::string_view name;
    std::string_view password;
    bool strong;
  };
  // Length is counted in bytes, at least 8, while classes are judged by decoded character: Aa1
  // plus two Chinese characters is 3 + 6 = 9 bytes. In the truncated row \xc3 is invalid alone,
  // and the A after it must still be read as the upper-case letter. The overlong row would gain a
  // digit from a lax decoder. Some literals are split because a hex escape would swallow following
  // letters such as b.
  const Case cases[] = {
      {"ascii upper lower digit", "Abcdefg1", true},
      {"no upper", "abcdefg1", false},
      {"no lower", "ABCDEFG1", false},
      {"no digit", "Abcdefgh", false},
      {"seven bytes", "Abcdef1", false},
      {"empty", "", false},
      {"two chinese characters count six bytes", "Aa1\xe4\xb8\xad\xe6\x96\x87", true},
      {"one chinese character is too short", "Aa1\xe4\xb8\xad", false},
      {"chinese characters are not letters of a case",
       "\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97"
       "1",
       false},
      {"A umlaut is uppercase",
       "\xc3\x84"
       "bcdefg1",
       true},
      {"sharp s is lowercase",
       "\xc3\x9f"
       "BCDEFG1",
       true},
      {"arabic-indic digit", "Abcdefg\xd9\xa3", true},
      {"fullwidth letters and digit", "\xef\xbc\xa1\xef\xbd\x81\xef\xbc\x91", true},
      {"titlecase is not uppercase",
       "\xc7\x85"
       "bcdefg1",
       false},
      {"letter number is not a digit", "Abcdefg\xe2\x85\xb7", false},
      {"superscript two is not a digit", "Abcdefg\xc2\xb2", false},
      {"symbols and spaces are ignored", "A b-c_1!", true},
      {"invalid bytes count toward length", "Aa1\xff\xff\xff\xff\xff", true},
      {"invalid bytes are no character class", "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", false},
      {"truncated sequence keeps the next character",
       "a1\xc3"
       "Abcde",
       true},
      {"encoded surrogate is invalid", "Abcdefg\xed\xa0\x80", false},
      {"overlong digit is invalid", "Abcdefg\xc0\xb1", false},
      {"nul is allowed and ignored", std::string_view("Abc\0efg1", 8), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isStrongPassword(c.password), c.strong) << c.name;
  }
}

TEST(StrongPasswordTest, NoUpperLengthLimit) {
  std::string long_password(100000, 'x');
  // The upper-case letter and the digit come last, so a scan that gave up early would miss them.
  long_password += "A1";
  EXPECT_TRUE(isStrongPassword(long_password));
}

}  // namespace
}  // namespace vardelle::auth
