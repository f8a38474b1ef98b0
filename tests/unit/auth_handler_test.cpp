/*
 * Checks the parts of the auth handler that turn text into values and errors into replies, without
 * a server or an account store. The id parser and the body decoders return an empty optional for
 * whatever they refuse, so their tables pair an input with the expected value or its absence. The
 * reply tests build an Error and pass it with one operation's answer table to response::AnswerFor,
 * which picks the status and message. An error made from a kind the operation lists gets that
 * entry's reply, and other errors get the operation's own 500. The tests share no state.
 */
#include "auth/handler.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/password.h"
#include "auth/service.h"

namespace vardelle::auth {
namespace {

// Overflow is judged by value and not by length: leading zeros before 18446744073709551615 still
// give UINT64_MAX, while 18446744073709551616, one more, gives nothing.
TEST(AuthParseAdminIDTest, AcceptsUnsignedDecimalDigitsOnly) {
  struct Case {
    std::string_view text;
    // An optional keeps the accepted id 0 apart from a refusal.
    std::optional<std::uint64_t> want;
  };
  // The whole text must be digits. A sign, a blank at either end, a base prefix, a fraction or an
  // exponent refuses it, even for -0, whose value would fit.
  const Case cases[] = {
      {"0", 0},
      {"1", 1},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"000000000000000000000000018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+1", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"1a", std::nullopt},
      {"a1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"١", std::nullopt},  // Arabic-Indic digit one
  };
  for (const Case& c : cases) {
    // The quotes make an empty text or a blank at its edge visible when a row fails.
    EXPECT_EQ(parseAdminID(c.text), c.want) << '"' << c.text << '"';
  }
}

// Both fields must be JSON strings of at least one byte. Nothing is trimmed or converted, so a
// number 138 is refused although its digits would make a phone, and unknown keys are passed over.
TEST(AuthDecodeTest, PasswordLoginNeedsTwoNonEmptyStrings) {
  struct Case {
    std::string_view body;
    bool ok;
    // Refused rows leave these two out, since they are compared only when decoding succeeds.
    std::string_view phone = {};
    std::string_view password = {};
  };
  // The row with an escaped NUL gives its expected phone a length of 4, for 1, 3, NUL and 8. A
  // view made from the pointer alone would end after the 3 and the comparison would no longer
  // cover the byte behind the NUL.
  const Case cases[] = {
      {R"({"phone":"138","password":"pw"})", true, "138", "pw"},
      {R"({"phone":" ","password":"  "})", true, " ", "  "},  // spaces count as present
      {R"({"phone":"138","password":"pw","extra":[1,{"x":null}]})", true, "138", "pw"},
      {R"({"phone":"1","phone":"2","password":"pw"})", true, "2", "pw"},  // the last key wins
      {R"({"phone":"13\u00008","password":"p"})", true, std::string_view("13\0" "8", 4), "p"},
      {R"({"phone":"138"})", false},
      {R"({"password":"pw"})", false},
      {R"({"phone":"138","password":""})", false},
      {R"({"phone":"","password":"pw"})", false},
      {R"({"phone":138,"password":"pw"})", false},
      {R"({"phone":"138","password":null})", false},
      {R"({"phone":["138"],"password":"pw"})", false},
      {R"({"phone":"138","password":true})", false},
      {R"([{"phone":"138","password":"pw"}])", false},
      {R"("phone")", false},
      {"", false},
      {"null", false},
      {"{", false},
      {R"({"phone":"138","password":"pw"} trailing)", false},
      {"{\"phone\":\"\xff\",\"password\":\"pw\"}", false},  // not UTF-8
  };
  for (const Case& c : cases) {
    std::optional<PasswordLoginRequest> r = decodePasswordLogin(c.body);
    // A mismatch ends the test here, so the block below runs only for rows that expect a value.
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->phone, c.phone) << c.body;
      EXPECT_EQ(r->password, c.password) << c.body;
    }
  }
}

// A missing role is accepted and reads as an empty string, the same as an explicit empty one, so
// callers cannot tell the two apart. A null role is refused, unlike a missing one.
TEST(AuthDecodeTest, CreateAdminRoleIsOptionalButMustBeAString) {
  struct Case {
    std::string_view body;
    bool ok;
    std::string_view role = {};
  };
  const Case cases[] = {
      {R"({"name":"n","phone":"p","password":"w"})", true, ""},
      {R"({"name":"n","phone":"p","password":"w","role":""})", true, ""},
      {R"({"name":"n","phone":"p","password":"w","role":"viewer"})", true, "viewer"},
      {R"({"name":"n","phone":"p","password":"w","role":2})", false},
      {R"({"name":"n","phone":"p","password":"w","role":null})", false},
      {R"({"phone":"p","password":"w"})", false},
      {R"({"name":"n","password":"w"})", false},
      {R"({"name":"n","phone":"p"})", false},
      {R"({"name":"","phone":"p","password":"w"})", false},
  };
  for (const Case& c : cases) {
    std::optional<CreateAdminRequest> r = decodeCreateAdmin(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      // The accepted rows all send n, p and w, so only the role needs a column of its own.
      EXPECT_EQ(r->name, "n");
      EXPECT_EQ(r->phone, "p");
      EXPECT_EQ(r->password, "w");
      EXPECT_EQ(r->role, c.role) << c.body;
    }
  }
}

// Here the single field is mandatory: an empty role, fine when creating an admin, is refused when
// changing one.
TEST(AuthDecodeTest, RoleAndPasswordBodiesNeedTheirOneField) {
  EXPECT_EQ(decodeUpdateRole(R"({"role":"viewer"})")->role, "viewer");
  EXPECT_FALSE(decodeUpdateRole(R"({"role":3})"));
  EXPECT_FALSE(decodeUpdateRole(R"({"role":""})"));
  EXPECT_FALSE(decodeUpdateRole(R"({})"));
  EXPECT_EQ(decodeSetPassword(R"({"password":"Abcdefg1"})")->password, "Abcdefg1");
  // Eight digits without quotes are a JSON number and are not turned into a password.
  EXPECT_FALSE(decodeSetPassword(R"({"password":12345678})"));
  // A password under another key counts as missing, because unknown keys are ignored.
  EXPECT_FALSE(decodeSetPassword(R"({"new_password":"Abcdefg1"})"));
}

// One kind may be answered differently by each operation. kErrHasherBusy is 429 for a log-in,
// where the caller can retry, but 500 when reading a profile; kErrAdminNotRegistered is 404 in
// both profile and deletion, with different messages.
TEST(AuthAnswerTest, EachOperationAnswersItsRefusals) {
  // Setting, creating and resetting a password must all give this same text.
  constexpr std::string_view kWeak = "密码至少8位，且包含大写字母、小写字母和数字";
  using H = Handler;
  struct Case {
    // A row refers to the handler's own table and kind instead of holding copies, so a change to a
    // table shows up here.
    const response::Answers& answers;
    const ErrorKind& kind;
    unsigned status;
    std::string_view message;
  };
  // Each operation's group also has a kind that its table is not expected to list, such as
  // kErrPasswordHasNul for the log-in; those rows pin the operation's general 500 message. A busy
  // pool and too many attempts give the same log-in reply, so a client cannot tell them apart.
  const Case cases[] = {
      {H::kPasswordLoginAnswers, kErrBadRequestBody, 400, "请输入手机号和密码"},
      {H::kPasswordLoginAnswers, kErrInvalidCredentials, 401, "手机号或密码错误"},
      {H::kPasswordLoginAnswers, kErrPasswordNotSet, 400, "密码未设置，请联系超级管理员重置"},
      {H::kPasswordLoginAnswers, kErrAccountDisabled, 403, "管理员账号已禁用"},
      {H::kPasswordLoginAnswers, kErrHasherBusy, 429, "登录尝试过多，请稍后再试"},
      {H::kPasswordLoginAnswers, kErrTooManyAttempts, 429, "登录尝试过多，请稍后再试"},
      {H::kPasswordLoginAnswers, kErrPasswordHasNul, 500, "登录失败"},
      {H::kGetProfileAnswers, kErrNoIdentity, 401, "unauthorized"},
      {H::kGetProfileAnswers, kErrAdminNotRegistered, 404, "admin not found"},
      {H::kGetProfileAnswers, kErrHasherBusy, 500, "get profile failed"},
      {H::kSetPasswordAnswers, kErrNoIdentity, 401, "unauthorized"},
      {H::kSetPasswordAnswers, kErrBadRequestBody, 400, "请输入密码"},
      {H::kSetPasswordAnswers, kErrWeakPassword, 400, kWeak},
      {H::kSetPasswordAnswers, kErrPasswordTooLong, 500, "设置密码失败"},
      {H::kCreateAdminAnswers, kErrBadRequestBody, 400, "请输入姓名、手机号和初始密码"},
      {H::kCreateAdminAnswers, kErrPhoneTaken, 400, "该手机号已注册"},
      {H::kCreateAdminAnswers, kErrInvalidRole, 400, "无效的角色"},
      {H::kCreateAdminAnswers, kErrWeakPassword, 400, kWeak},
      {H::kCreateAdminAnswers, kErrSuperAdminOnly, 403, "不能创建超级管理员"},
      {H::kCreateAdminAnswers, kErrPasswordTooLong, 500, "创建管理员失败"},
      {H::kListAdminsAnswers, kErrHasherBusy, 500, "获取管理员列表失败"},
      {H::kDeleteAdminAnswers, kErrBadAdminID, 400, "无效的管理员ID"},
      {H::kDeleteAdminAnswers, kErrNoIdentity, 401, "unauthorized"},
      {H::kDeleteAdminAnswers, kErrDeleteSelf, 400, "不能删除自己的账号"},
      {H::kDeleteAdminAnswers, kErrAdminNotRegistered, 404, "管理员不存在"},
      {H::kDeleteAdminAnswers, kErrSuperAdminProtected, 403, "不能删除超级管理员"},
      {H::kDeleteAdminAnswers, kErrPasswordTooLong, 500, "删除管理员失败"},
      {H::kUpdateRoleAnswers, kErrBadAdminID, 400, "无效的管理员ID"},
      {H::kUpdateRoleAnswers, kErrNoIdentity, 401, "unauthorized"},
      {H::kUpdateRoleAnswers, kErrBadRequestBody, 400, "请选择角色"},
      {H::kUpdateRoleAnswers, kErrChangeOwnRole, 400, "不能修改自己的角色"},
      {H::kUpdateRoleAnswers, kErrSuperAdminProtected, 403, "不能修改超级管理员的角色"},
      {H::kUpdateRoleAnswers, kErrInvalidRole, 400, "无效的角色"},
      {H::kUpdateRoleAnswers, kErrAdminNotRegistered, 404, "管理员不存在"},
      {H::kUpdateRoleAnswers, kErrHasherBusy, 500, "修改角色失败"},
      {H::kResetPasswordAnswers, kErrBadAdminID, 400, "无效的管理员ID"},
      {H::kResetPasswordAnswers, kErrNoIdentity, 401, "unauthorized"},
      {H::kResetPasswordAnswers, kErrBadRequestBody, 400, "请输入密码"},
      {H::kResetPasswordAnswers, kErrResetOwnPassword, 400, "修改自己的密码请使用个人密码设置"},
      {H::kResetPasswordAnswers, kErrSuperAdminProtected, 403, "不能重置超级管理员的密码"},
      {H::kResetPasswordAnswers, kErrWeakPassword, 400, kWeak},
      {H::kResetPasswordAnswers, kErrAdminNotRegistered, 404, "管理员不存在"},
      {H::kResetPasswordAnswers, kErrPasswordTooLong, 500, "重置密码失败"},
  };
  for (const Case& c : cases) {
    const response::Answer a = response::AnswerFor(Error(c.kind), c.answers);
    // The pointer difference is the row's index. The kind's text alone would not identify the row,
    // as the same kind appears under several operations.
    EXPECT_EQ(a.status, c.status) << (&c - cases) << " " << c.kind.text;
    EXPECT_EQ(a.message, c.message) << (&c - cases) << " " << c.kind.text;
  }
}

// Recognition goes by the kind an Error was built from, never by its text, so a database message
// cannot pass for a refusal.
TEST(AuthAnswerTest, AFreeTextErrorIsTheOperationsStorageFailure) {
  // A storage error whose text happens to equal a refusal's is still a storage error.
  const Error storage(std::string(kErrInvalidCredentials.text));
  EXPECT_EQ(response::AnswerFor(storage, Handler::kPasswordLoginAnswers).status, 500u);
  EXPECT_EQ(response::AnswerFor(storage, Handler::kPasswordLoginAnswers).message, "登录失败");
  // A duplicate-key message is not read as a taken phone: that reply needs kErrPhoneTaken itself.
  EXPECT_EQ(response::AnswerFor(Error("Duplicate entry"), Handler::kCreateAdminAnswers).message,
            "创建管理员失败");
}

}  // namespace
}  // namespace vardelle::auth
