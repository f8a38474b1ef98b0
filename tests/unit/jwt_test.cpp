#include "jwt/jwt.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vardelle::jwt {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kSecret = "test-secret-0123456789";

// Standard base64 from OpenSSL, turned into unpadded base64url; kept apart from the code
// under test on purpose.
std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string Base64Url(std::string_view bytes) {
  std::string out = Base64(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string Base64UrlDecode(std::string_view text) {
  std::string padded(text);
  for (char& c : padded) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  std::size_t pad = 0;
  while (padded.size() % 4 != 0) {
    padded += '=';
    ++pad;
  }
  std::string out(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  EXPECT_GE(n, 0) << text;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  static const unsigned char kNoKey = 0;
  HMAC(md, key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data()),
       static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<const char*>(mac), len);
}

// header.payload.signature with the given texts, signed with `md` (no signature when null).
std::string Craft(std::string_view header, std::string_view payload, const EVP_MD* md,
                  std::string_view secret = kSecret) {
  std::string input = Base64Url(header) + "." + Base64Url(payload);
  return input + "." + (md == nullptr ? "" : Base64Url(Hmac(md, secret, input)));
}

std::vector<std::string> Split(const std::string& token) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  return parts;
}

// Canonical lowercase 8-4-4-4-12 with the version 4 nibble and the RFC 4122 variant.
bool IsUuidV4(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

class JwtTest : public ::testing::Test {
 protected:
  JWT Make(std::chrono::seconds duration, std::string secret = std::string(kSecret)) {
    return JWT(std::move(secret), duration, {.clock = [this] { return now_; }});
  }
  void SetNow(std::int64_t seconds, std::chrono::nanoseconds extra = 0ns) {
    now_ = system_clock::time_point(std::chrono::seconds(seconds)) +
           std::chrono::duration_cast<system_clock::duration>(extra);
  }

  system_clock::time_point now_ = system_clock::time_point(std::chrono::seconds(kNow));
};

TEST_F(JwtTest, GeneratedTokenHasExactHeaderAndPayloadLayout) {
  SetNow(kNow, 700ms);  // iat and exp are truncated to the second
  const JWT jwt = Make(24h);
  auto token = jwt.Generate(42, "13800000000", 2);
  ASSERT_TRUE(token.ok()) << token.error().message();
  EXPECT_EQ(token->find('='), std::string::npos);

  const std::vector<std::string> parts = Split(*token);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(Base64UrlDecode(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(parts[0], Base64Url(R"({"alg":"HS256","typ":"JWT"})"));

  // Exact text: keys in field order, integers for the times, nothing else.
  const std::string payload = Base64UrlDecode(parts[1]);
  const std::string want_prefix = R"({"aid":42,"phn":"13800000000","rol":2,"exp":)" +
                                  std::to_string(kNow + 86400) + R"(,"iat":)" +
                                  std::to_string(kNow) + R"(,"jti":")";
  ASSERT_EQ(payload.size(), want_prefix.size() + 36 + 2) << payload;
  EXPECT_EQ(payload.substr(0, want_prefix.size()), want_prefix);
  EXPECT_EQ(payload.substr(payload.size() - 2), "\"}");
  EXPECT_TRUE(IsUuidV4(payload.substr(want_prefix.size(), 36))) << payload;

  EXPECT_EQ(parts[2], Base64Url(Hmac(EVP_sha256(), kSecret, parts[0] + "." + parts[1])));
}

TEST_F(JwtTest, VerifyReadsBackGeneratedClaims) {
  const JWT jwt = Make(24h);
  auto token = jwt.Generate(18446744073709551615u, "+86 138", -128);
  ASSERT_TRUE(token.ok()) << token.error().message();
  auto claims = jwt.Verify(*token);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->admin_id, 18446744073709551615u);
  EXPECT_EQ(claims->phone, "+86 138");
  EXPECT_EQ(claims->role, -128);
  EXPECT_EQ(claims->iat, kNow);
  EXPECT_EQ(claims->exp, kNow + 86400);
  EXPECT_FALSE(claims->nbf.has_value());
  ASSERT_TRUE(claims->jti.has_value());
  EXPECT_EQ(claims->jti->size(), 36u);
  EXPECT_EQ(jwt.GetDuration(), 24h);
}

TEST_F(JwtTest, TokensIssuedInTheSameSecondDiffer) {
  const JWT jwt = Make(24h);
  auto a = jwt.Generate(1, "p", 1);
  auto b = jwt.Generate(1, "p", 1);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(Split(*a)[1], Split(*b)[1]);
  EXPECT_NE(Split(*a)[2], Split(*b)[2]);
  EXPECT_NE(jwt.Verify(*a)->jti, jwt.Verify(*b)->jti);
}

TEST_F(JwtTest, JtiIsAFreshVersion4Uuid) {
  const JWT jwt = Make(24h);
  std::set<std::string> seen;
  for (int i = 0; i < 32; ++i) {  // a random nibble would pass once in 16
    auto token = jwt.Generate(1, "p", 1);
    ASSERT_TRUE(token.ok());
    const std::string jti = *jwt.Verify(*token)->jti;
    EXPECT_TRUE(IsUuidV4(jti)) << jti;
    EXPECT_TRUE(seen.insert(jti).second) << jti;
  }
}

TEST_F(JwtTest, AcceptedUntilTheSecondNamedByExp) {
  SetNow(kNow, 300ms);
  const JWT jwt = Make(24h);
  auto token = jwt.Generate(7, "p", 3);
  ASSERT_TRUE(token.ok());
  const std::int64_t exp = kNow + 86400;
  struct Case {
    std::chrono::nanoseconds offset;  // from exp
    bool expired;
  };
  const Case cases[] = {{-86400s, false}, {-1s, false}, {-1ns, false},
                        {0ns, true},      {1ns, true},  {1s, true}};
  for (const Case& c : cases) {
    SetNow(exp, c.offset);
    auto claims = jwt.Verify(*token);
    if (c.expired) {
      ASSERT_FALSE(claims.ok()) << c.offset.count();
      EXPECT_TRUE(claims.error().Is(kErrTokenExpired)) << c.offset.count();
      EXPECT_EQ(claims.error().message(), "token expired");
    } else {
      EXPECT_TRUE(claims.ok()) << c.offset.count();
    }
  }
}

TEST_F(JwtTest, ZeroOrNegativeDurationIssuesExpiredTokens) {
  for (std::chrono::seconds duration : {0s, -3600s}) {
    const JWT jwt = Make(duration);
    auto token = jwt.Generate(1, "p", 1);
    ASSERT_TRUE(token.ok()) << token.error().message();
    auto claims = jwt.Verify(*token);
    ASSERT_FALSE(claims.ok()) << duration.count();
    EXPECT_TRUE(claims.error().Is(kErrTokenExpired)) << duration.count();
  }
}

TEST_F(JwtTest, TokenWithoutExpNeverExpires) {
  const std::string token = Craft(R"({"alg":"HS256","typ":"JWT"})", R"({"aid":5})", EVP_sha256());
  const JWT jwt = Make(24h);
  SetNow(kNow + 200LL * 365 * 86400);
  auto claims = jwt.Verify(token);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_FALSE(claims->exp.has_value());
}

TEST_F(JwtTest, MissingClaimsReadAsZeroValues) {
  const JWT jwt = Make(24h);
  for (std::string_view payload : {R"({})", R"({"aid":null,"phn":null,"rol":null,"exp":null})"}) {
    auto claims = jwt.Verify(Craft(R"({"alg":"HS256"})", payload, EVP_sha256()));
    ASSERT_TRUE(claims.ok()) << payload;
    EXPECT_EQ(claims->admin_id, 0u);
    EXPECT_EQ(claims->phone, "");
    EXPECT_EQ(claims->role, 0);
    EXPECT_FALSE(claims->exp || claims->nbf || claims->iat || claims->jti) << payload;
  }
}

enum class Outcome { kOk, kExpired, kInvalid };

TEST_F(JwtTest, CraftedTokens) {
  // The clock stands at kNow; "past" and "future" are relative to it.
  constexpr std::string_view kHS256 = R"({"alg":"HS256","typ":"JWT"})";
  constexpr std::string_view kLive = R"({"aid":9,"phn":"p","rol":1,"exp":1800000000})";
  constexpr std::string_view kExpired = R"({"aid":9,"phn":"p","rol":1,"exp":1600000000})";
  struct Case {
    std::string_view name;
    std::string_view header;
    std::string_view payload;
    const EVP_MD* md;
    std::string_view secret;
    Outcome want;
  };
  const Case cases[] = {
      {"hs256", kHS256, kLive, EVP_sha256(), kSecret, Outcome::kOk},
      {"hs384 re-signed", R"({"alg":"HS384","typ":"JWT"})", kLive, EVP_sha384(), kSecret,
       Outcome::kOk},
      {"hs512 re-signed", R"({"alg":"HS512","typ":"JWT"})", kLive, EVP_sha512(), kSecret,
       Outcome::kOk},
      {"header without typ", R"({"alg":"HS256"})", kLive, EVP_sha256(), kSecret, Outcome::kOk},
      {"alg none", R"({"alg":"none","typ":"JWT"})", kLive, nullptr, kSecret, Outcome::kInvalid},
      {"alg none expired", R"({"alg":"none"})", kExpired, nullptr, kSecret, Outcome::kInvalid},
      {"alg none with hmac", R"({"alg":"none"})", kLive, EVP_sha256(), kSecret, Outcome::kInvalid},
      {"rs256 expired", R"({"alg":"RS256","typ":"JWT"})", kExpired, EVP_sha256(), kSecret,
       Outcome::kInvalid},
      {"rs256", R"({"alg":"RS256","typ":"JWT"})", kLive, EVP_sha256(), kSecret, Outcome::kInvalid},
      {"es256 expired", R"({"alg":"ES256"})", kExpired, EVP_sha256(), kSecret, Outcome::kInvalid},
      {"unknown alg", R"({"alg":"HS1024"})", kLive, EVP_sha512(), kSecret, Outcome::kInvalid},
      {"alg lowercase", R"({"alg":"hs256"})", kLive, EVP_sha256(), kSecret, Outcome::kInvalid},
      {"alg missing", R"({"typ":"JWT"})", kLive, EVP_sha256(), kSecret, Outcome::kInvalid},
      {"alg not a string", R"({"alg":256})", kLive, EVP_sha256(), kSecret, Outcome::kInvalid},
      {"alg and hash disagree", R"({"alg":"HS384"})", kLive, EVP_sha256(), kSecret,
       Outcome::kInvalid},
      {"wrong secret", kHS256, kLive, EVP_sha256(), "other-secret", Outcome::kInvalid},
      {"wrong secret expired", kHS256, kExpired, EVP_sha256(), "other-secret", Outcome::kInvalid},
      {"expired good signature", kHS256, kExpired, EVP_sha256(), kSecret, Outcome::kExpired},
      {"exp equals now", kHS256, R"({"exp":1700000000})", EVP_sha256(), kSecret, Outcome::kExpired},
      {"exp one second ahead", kHS256, R"({"exp":1700000001})", EVP_sha256(), kSecret,
       Outcome::kOk},
      {"nbf in the future", kHS256, R"({"exp":1800000000,"nbf":1700000001})", EVP_sha256(), kSecret,
       Outcome::kInvalid},
      {"nbf now", kHS256, R"({"exp":1800000000,"nbf":1700000000})", EVP_sha256(), kSecret,
       Outcome::kOk},
      {"nbf future and expired", kHS256, R"({"exp":1600000000,"nbf":1800000000})", EVP_sha256(),
       kSecret, Outcome::kExpired},
      {"float exp past", kHS256, R"({"exp":1.5e9})", EVP_sha256(), kSecret, Outcome::kExpired},
      {"float exp future", kHS256, R"({"exp":1.8e9})", EVP_sha256(), kSecret, Outcome::kOk},
      {"fractional exp within now's second", kHS256, R"({"exp":1700000000.5})", EVP_sha256(),
       kSecret, Outcome::kExpired},
      {"huge float exp", kHS256, R"({"exp":1e300})", EVP_sha256(), kSecret, Outcome::kOk},
      {"exp beyond int64", kHS256, R"({"exp":18446744073709551615})", EVP_sha256(), kSecret,
       Outcome::kOk},
      {"huge negative exp", kHS256, R"({"exp":-1e300})", EVP_sha256(), kSecret, Outcome::kExpired},
      {"exp overflowing double", kHS256, R"({"exp":1e400})", EVP_sha256(), kSecret,
       Outcome::kInvalid},
      {"exp string", kHS256, R"({"exp":"1800000000"})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"exp string expired", kHS256, R"({"exp":"1600000000"})", EVP_sha256(), kSecret,
       Outcome::kInvalid},
      {"exp bool", kHS256, R"({"exp":true})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"nbf string", kHS256, R"({"nbf":"0"})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"iat string", kHS256, R"({"iat":"0"})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"iat in the future ignored", kHS256, R"({"iat":1900000000})", EVP_sha256(), kSecret,
       Outcome::kOk},
      {"jti number", kHS256, R"({"jti":5})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"iss number", kHS256, R"({"iss":5})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"aud list", kHS256, R"({"aud":["a","b"],"iss":"x","sub":"y"})", EVP_sha256(), kSecret,
       Outcome::kOk},
      {"aud list of numbers", kHS256, R"({"aud":[1]})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"rol 300", kHS256, R"({"rol":300})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"rol 128", kHS256, R"({"rol":128})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"rol -129", kHS256, R"({"rol":-129})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"rol 1.5", kHS256, R"({"rol":1.5})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"rol 1.0", kHS256, R"({"rol":1.0})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"rol string", kHS256, R"({"rol":"1"})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"rol 127", kHS256, R"({"rol":127})", EVP_sha256(), kSecret, Outcome::kOk},
      {"rol -128", kHS256, R"({"rol":-128})", EVP_sha256(), kSecret, Outcome::kOk},
      {"aid -1", kHS256, R"({"aid":-1})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"aid 1.5", kHS256, R"({"aid":1.5})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"aid 1e2", kHS256, R"({"aid":1e2})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"aid 2^64", kHS256, R"({"aid":18446744073709551616})", EVP_sha256(), kSecret,
       Outcome::kInvalid},
      {"aid string", kHS256, R"({"aid":"1"})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"aid 2^64-1", kHS256, R"({"aid":18446744073709551615})", EVP_sha256(), kSecret,
       Outcome::kOk},
      {"phn number", kHS256, R"({"phn":138})", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"duplicate key keeps the last", kHS256, R"({"rol":300,"rol":1})", EVP_sha256(), kSecret,
       Outcome::kOk},
      {"payload array", kHS256, R"([{"aid":1}])", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"payload string", kHS256, R"("x")", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"payload not json", kHS256, "aid=1", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"payload trailing garbage", kHS256, R"({"aid":1}x)", EVP_sha256(), kSecret,
       Outcome::kInvalid},
      {"payload empty", kHS256, "", EVP_sha256(), kSecret, Outcome::kInvalid},
      {"header array", R"(["HS256"])", kLive, EVP_sha256(), kSecret, Outcome::kInvalid},
      {"header not json", "alg=HS256", kLive, EVP_sha256(), kSecret, Outcome::kInvalid},
  };
  const JWT jwt = Make(24h);
  for (const Case& c : cases) {
    auto claims = jwt.Verify(Craft(c.header, c.payload, c.md, c.secret));
    switch (c.want) {
      case Outcome::kOk:
        EXPECT_TRUE(claims.ok()) << c.name << ": " << claims.error().message();
        break;
      case Outcome::kExpired:
        ASSERT_FALSE(claims.ok()) << c.name;
        EXPECT_TRUE(claims.error().Is(kErrTokenExpired)) << c.name;
        break;
      case Outcome::kInvalid:
        ASSERT_FALSE(claims.ok()) << c.name;
        EXPECT_TRUE(claims.error().Is(kErrTokenInvalid)) << c.name;
        EXPECT_EQ(claims.error().message(), "invalid token") << c.name;
        break;
    }
  }
}

TEST_F(JwtTest, CraftedClaimValuesAreReadBack) {
  const JWT jwt = Make(24h);
  auto claims = jwt.Verify(Craft(
      R"({"alg":"HS512"})",
      R"({"aid":18446744073709551615,"phn":"\u4e2d1","rol":-3,"exp":1.8e9,"nbf":1600000000.7,)"
      R"("iat":1,"jti":"j","extra":[1,{}]})",
      EVP_sha512()));
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims->admin_id, 18446744073709551615u);
  EXPECT_EQ(claims->phone,
            "\xe4\xb8\xad"
            "1");
  EXPECT_EQ(claims->role, -3);
  EXPECT_EQ(claims->exp, 1800000000);
  EXPECT_EQ(claims->nbf, 1600000000);
  EXPECT_EQ(claims->iat, 1);
  EXPECT_EQ(claims->jti, "j");
}

TEST_F(JwtTest, MalformedTokenTextIsInvalid) {
  const std::string header = Base64Url(R"({"alg":"HS256","typ":"JWT"})");
  // 22 payload bytes: its base64 needs padding and contains '-' and '_' in the url alphabet.
  const std::string payload_json = R"({"phn":"?>?>~~","a":1})";
  ASSERT_NE(Base64(payload_json).find('='), std::string::npos);
  const std::string payload = Base64Url(payload_json);
  ASSERT_NE(payload.find_first_of("-_"), std::string::npos);
  // Every text below is correctly signed over its first two segments, so only its form fails.
  auto signed_text = [](const std::string& h, const std::string& p) {
    const std::string input = h + "." + p;
    return input + "." + Base64Url(Hmac(EVP_sha256(), kSecret, input));
  };
  const std::string good = signed_text(header, payload);
  const std::string sig = Split(good)[2];
  const JWT jwt = Make(24h);
  ASSERT_TRUE(jwt.Verify(good).ok());

  std::string standard_alphabet = Base64(payload_json);
  while (standard_alphabet.back() == '=') standard_alphabet.pop_back();
  std::string padded_payload = payload;
  while (padded_payload.size() % 4 != 0) padded_payload += '=';
  struct Case {
    std::string_view name;
    std::string token;
  };
  const Case cases[] = {
      {"empty", ""},
      {"one part", header},
      {"two parts", header + "." + payload},
      {"four parts", good + "." + sig},
      {"trailing dot", good + "."},
      {"padded payload", signed_text(header, padded_payload)},
      {"padded signature", good + "="},
      {"standard alphabet payload", signed_text(header, standard_alphabet)},
      {"space in payload", signed_text(header, payload.substr(0, 4) + " " + payload.substr(4))},
      {"newline in payload", signed_text(header, payload.substr(0, 4) + "\n" + payload.substr(4))},
      {"non-ascii byte", signed_text(header + "\xc3\xa9", payload)},
      {"impossible segment length", signed_text(header + "A", payload)},
      {"empty header", signed_text("", payload)},
      {"empty signature", header + "." + payload + "."},
      {"truncated signature", good.substr(0, good.size() - 1)},
      {"signature of another length",
       header + "." + payload + "." +
           Base64Url(Hmac(EVP_sha512(), kSecret, header + "." + payload))},
      {"leading space", " " + good},
      {"trailing space", good + " "},
  };
  for (const Case& c : cases) {
    auto claims = jwt.Verify(c.token);
    ASSERT_FALSE(claims.ok()) << c.name;
    EXPECT_TRUE(claims.error().Is(kErrTokenInvalid)) << c.name;
  }
}

// The last character of a segment whose length is not a multiple of 4 carries bits beyond the
// data; only the spelling with those bits zero is accepted, so each token has one text.
TEST_F(JwtTest, OnlyTheCanonicalSpellingOfASegmentIsAccepted) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const JWT jwt = Make(24h);
  const std::string header = Base64Url(R"({"alg":"HS256","typ":"JWT"})");
  const std::string payload_json = R"({"aid":7,"phn":"12","rol":2})";  // 28 bytes: 4 spare bits
  const std::string payload = Base64Url(payload_json);
  auto signed_text = [](const std::string& h, const std::string& p) {
    const std::string input = h + "." + p;
    return input + "." + Base64Url(Hmac(EVP_sha256(), kSecret, input));
  };
  // Every spelling of `segment` that decodes to the same bytes, the canonical one first.
  auto spellings = [&](const std::string& segment, int spare_bits) {
    std::vector<std::string> out;
    const std::size_t v = kAlphabet.find(segment.back());
    for (std::size_t low = 0; low < (1u << spare_bits); ++low) {
      std::string s = segment;
      s.back() = kAlphabet[(v & ~((1u << spare_bits) - 1)) | low];
      out.push_back(s);
    }
    return out;
  };
  const std::string good = signed_text(header, payload);
  ASSERT_TRUE(jwt.Verify(good).ok());
  const std::vector<std::string> parts = Split(good);
  ASSERT_EQ(parts[2].size(), 43u);  // 32 bytes: 2 spare bits
  ASSERT_EQ(payload.size(), 38u);

  const std::vector<std::string> signatures = spellings(parts[2], 2);
  const std::vector<std::string> payloads = spellings(payload, 4);
  ASSERT_EQ(signatures[0], parts[2]);
  ASSERT_EQ(payloads[0], payload);
  for (std::size_t i = 1; i < signatures.size(); ++i) {
    ASSERT_EQ(Base64UrlDecode(signatures[i]), Base64UrlDecode(parts[2]));
    auto claims = jwt.Verify(parts[0] + "." + parts[1] + "." + signatures[i]);
    ASSERT_FALSE(claims.ok()) << signatures[i];
    EXPECT_TRUE(claims.error().Is(kErrTokenInvalid)) << signatures[i];
  }
  for (std::size_t i = 1; i < payloads.size(); ++i) {
    // Correctly signed over its own text, so only the spelling fails.
    auto claims = jwt.Verify(signed_text(header, payloads[i]));
    ASSERT_FALSE(claims.ok()) << payloads[i];
    EXPECT_TRUE(claims.error().Is(kErrTokenInvalid)) << payloads[i];
  }
}

TEST_F(JwtTest, EmptySecretSignsAndVerifies) {
  const JWT jwt = Make(24h, "");
  auto token = jwt.Generate(3, "p", 2);
  ASSERT_TRUE(token.ok()) << token.error().message();
  const std::vector<std::string> parts = Split(*token);
  EXPECT_EQ(parts[2], Base64Url(Hmac(EVP_sha256(), "", parts[0] + "." + parts[1])));
  EXPECT_TRUE(jwt.Verify(*token).ok());

  auto other = Make(24h, "x").Verify(*token);
  ASSERT_FALSE(other.ok());
  EXPECT_TRUE(other.error().Is(kErrTokenInvalid));
}

TEST(SigningKeyTest, PlaceholderKeysAreReplacedByRandomOnes) {
  for (std::string_view placeholder : {std::string_view(""), std::string_view("jwt-key-placeholder-for-testing-x")}) {
    EXPECT_TRUE(IsPlaceholderSecret(placeholder));
    const std::string a = SigningKey(placeholder);
    const std::string b = SigningKey(placeholder);
    EXPECT_EQ(a.size(), 32u) << '"' << placeholder << '"';
    EXPECT_NE(a, b) << "drawn afresh each time";
    EXPECT_NE(a, placeholder);
  }
  // Anything else is used as it is, however weak: the start-up report warns about it.
  for (std::string_view key : {std::string_view("short"), std::string_view("jwt-key-placeholder-for-testing-"),
                               std::string_view(" "), std::string_view("a-real-secret-of-32-bytes-length")}) {
    EXPECT_FALSE(IsPlaceholderSecret(key)) << '"' << key << '"';
    EXPECT_EQ(SigningKey(key), key);
  }
}

TEST_F(JwtTest, PhoneThatIsNotUtf8IsRefused) {
  const JWT jwt = Make(24h);
  auto token = jwt.Generate(1, "138\xff", 1);
  ASSERT_FALSE(token.ok());
  EXPECT_FALSE(token.error().Is(kErrTokenInvalid));
}

}  // namespace
}  // namespace vardelle::jwt
