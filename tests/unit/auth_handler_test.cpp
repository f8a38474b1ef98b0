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

TEST(AuthParseAdminIDTest, AcceptsUnsignedDecimalDigitsOnly) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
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
    EXPECT_EQ(parseAdminID(c.text), c.want) << '"' << c.text << '"';
  }
}

TEST(AuthDecodeTest, PasswordLoginNeedsTwoNonEmptyStrings) {
  struct Case {
    std::string_view body;
    bool ok;
    std::string_view phone = {};
    std::string_view password = {};
  };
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
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->phone, c.phone) << c.body;
      EXPECT_EQ(r->password, c.password) << c.body;
    }
  }
}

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
      EXPECT_EQ(r->name, "n");
      EXPECT_EQ(r->phone, "p");
      EXPECT_EQ(r->password, "w");
      EXPECT_EQ(r->role, c.role) << c.body;
    }
  }
}

TEST(AuthDecodeTest, RoleAndPasswordBodiesNeedTheirOneField) {
  EXPECT_EQ(decodeUpdateRole(R"({"role":"viewer"})")->role, "viewer");
  EXPECT_FALSE(decodeUpdateRole(R"({"role":3})"));
  EXPECT_FALSE(decodeUpdateRole(R"({"role":""})"));
  EXPECT_FALSE(decodeUpdateRole(R"({})"));
  EXPECT_EQ(decodeSetPassword(R"({"password":"Abcdefg1"})")->password, "Abcdefg1");
  EXPECT_FALSE(decodeSetPassword(R"({"password":12345678})"));
  EXPECT_FALSE(decodeSetPassword(R"({"new_password":"Abcdefg1"})"));
}

TEST(AuthAnswerTest, EachOperationAnswersItsRefusals) {
  constexpr std::string_view kWeak = "密码至少8位，且包含大写字母、小写字母和数字";
  struct Case {
    Operation op;
    const ErrorKind& kind;
    unsigned status;
    std::string_view message;
  };
  const Case cases[] = {
      {Operation::kPasswordLogin, kErrBadRequestBody, 400, "请输入手机号和密码"},
      {Operation::kPasswordLogin, kErrInvalidCredentials, 401, "手机号或密码错误"},
      {Operation::kPasswordLogin, kErrPasswordNotSet, 400, "密码未设置，请联系超级管理员重置"},
      {Operation::kPasswordLogin, kErrAccountDisabled, 403, "管理员账号已禁用"},
      {Operation::kPasswordLogin, jwt::kErrTokenInvalid, 500, "登录失败"},
      {Operation::kGetProfile, kErrNoIdentity, 401, "unauthorized"},
      {Operation::kGetProfile, kErrAdminNotRegistered, 404, "admin not found"},
      {Operation::kGetProfile, kErrAdminNotFound, 500, "get profile failed"},
      {Operation::kSetPassword, kErrNoIdentity, 401, "unauthorized"},
      {Operation::kSetPassword, kErrBadRequestBody, 400, "请输入密码"},
      {Operation::kSetPassword, kErrWeakPassword, 400, kWeak},
      {Operation::kSetPassword, kErrPasswordTooLong, 500, "设置密码失败"},
      {Operation::kCreateAdmin, kErrBadRequestBody, 400, "请输入姓名、手机号和初始密码"},
      {Operation::kCreateAdmin, kErrPhoneTaken, 400, "该手机号已注册"},
      {Operation::kCreateAdmin, kErrInvalidRole, 400, "无效的角色"},
      {Operation::kCreateAdmin, kErrWeakPassword, 400, kWeak},
      {Operation::kCreateAdmin, kErrSuperAdminOnly, 403, "不能创建超级管理员"},
      {Operation::kCreateAdmin, kErrPasswordTooLong, 500, "创建管理员失败"},
      {Operation::kListAdmins, kErrAdminNotFound, 500, "获取管理员列表失败"},
      {Operation::kDeleteAdmin, kErrBadAdminID, 400, "无效的管理员ID"},
      {Operation::kDeleteAdmin, kErrNoIdentity, 401, "unauthorized"},
      {Operation::kDeleteAdmin, kErrDeleteSelf, 400, "不能删除自己的账号"},
      {Operation::kDeleteAdmin, kErrAdminNotRegistered, 404, "管理员不存在"},
      {Operation::kDeleteAdmin, kErrSuperAdminProtected, 403, "不能删除超级管理员"},
      {Operation::kDeleteAdmin, kErrInvalidRole, 500, "删除管理员失败"},
      {Operation::kUpdateRole, kErrBadAdminID, 400, "无效的管理员ID"},
      {Operation::kUpdateRole, kErrNoIdentity, 401, "unauthorized"},
      {Operation::kUpdateRole, kErrBadRequestBody, 400, "请选择角色"},
      {Operation::kUpdateRole, kErrChangeOwnRole, 400, "不能修改自己的角色"},
      {Operation::kUpdateRole, kErrSuperAdminProtected, 403, "不能修改超级管理员的角色"},
      {Operation::kUpdateRole, kErrInvalidRole, 400, "无效的角色"},
      {Operation::kUpdateRole, kErrAdminNotRegistered, 404, "管理员不存在"},
      {Operation::kUpdateRole, kErrDeleteSelf, 500, "修改角色失败"},
      {Operation::kResetPassword, kErrBadAdminID, 400, "无效的管理员ID"},
      {Operation::kResetPassword, kErrNoIdentity, 401, "unauthorized"},
      {Operation::kResetPassword, kErrBadRequestBody, 400, "请输入密码"},
      {Operation::kResetPassword, kErrResetOwnPassword, 400, "修改自己的密码请使用个人密码设置"},
      {Operation::kResetPassword, kErrSuperAdminProtected, 403, "不能重置超级管理员的密码"},
      {Operation::kResetPassword, kErrWeakPassword, 400, kWeak},
      {Operation::kResetPassword, kErrAdminNotRegistered, 404, "管理员不存在"},
      {Operation::kResetPassword, kErrPasswordTooLong, 500, "重置密码失败"},
  };
  for (const Case& c : cases) {
    const Answer a = answerFor(c.op, Error(c.kind));
    EXPECT_EQ(a.status, c.status) << static_cast<int>(c.op) << " " << c.kind.text;
    EXPECT_EQ(a.message, c.message) << static_cast<int>(c.op) << " " << c.kind.text;
  }
}

TEST(AuthAnswerTest, AFreeTextErrorIsTheOperationsStorageFailure) {
  // A storage error whose text happens to equal a refusal's is still a storage error.
  const Error storage(std::string(kErrInvalidCredentials.text));
  EXPECT_EQ(answerFor(Operation::kPasswordLogin, storage).status, 500u);
  EXPECT_EQ(answerFor(Operation::kPasswordLogin, storage).message, "登录失败");
  EXPECT_EQ(answerFor(Operation::kCreateAdmin, Error("Duplicate entry")).message, "创建管理员失败");
}

}  // namespace
}  // namespace vardelle::auth
