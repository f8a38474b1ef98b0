#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/service.h"
#include "common/result.h"
#include "http/context.h"
#include "response/response.h"

// The HTTP layer of admin log-in, own profile and account management: decodes requests, calls
// the service and turns its results into envelope answers.
namespace vardelle::auth {

// Request-level refusals. The body's refusal is answered with each operation's own text; the
// other two texts are the answers.
inline constexpr ErrorKind kErrBadRequestBody{"request body is not the expected JSON object",
                                              ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrBadAdminID{"无效的管理员ID", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrNoIdentity{"unauthorized", ErrorCategory::kUnauthenticated};

struct PasswordLoginRequest {
  std::string phone;     // required
  std::string password;  // required
};
struct SetPasswordRequest {
  std::string password;  // required
};
struct CreateAdminRequest {
  std::string name;      // required
  std::string phone;     // required
  std::string role;      // optional role name; empty means operator
  std::string password;  // required
};
struct UpdateRoleRequest {
  std::string role;  // required
};

// Body decoders: nullopt unless the body is one JSON object whose required fields are strings
// of at least one byte and whose optional fields are absent or strings. Other keys are ignored.
std::optional<PasswordLoginRequest> decodePasswordLogin(std::string_view body);
std::optional<SetPasswordRequest> decodeSetPassword(std::string_view body);
std::optional<CreateAdminRequest> decodeCreateAdmin(std::string_view body);
std::optional<UpdateRoleRequest> decodeUpdateRole(std::string_view body);

// A path id: unsigned decimal digits only (leading zeros allowed) within 64 bits.
std::optional<std::uint64_t> parseAdminID(std::string_view text);

// The endpoint functions the route table installs. The guarded ones read the caller's id that
// the Auth guard stored. Each answers its refusals by their category and text unless its
// Answers say otherwise, and a storage, hashing or token failure with its own 500 message.
class Handler {
 public:
  explicit Handler(Service& service) : service_(service) {}

  // POST /admin/api/auth/login {phone, password} -> {token, expire, admin}. Beyond the log-in
  // limits, or while password checks are backed up, 429 with Retry-After.
  void PasswordLogin(http::Context& ctx);
  // A full hashing queue is a flood too; the caller comes back as after the limit.
  static constexpr response::Answers kPasswordLoginAnswers{
      .failure = "登录失败",
      .overrides = {{kErrBadRequestBody, "请输入手机号和密码"},
                    {kErrHasherBusy, 429, kErrTooManyAttempts.text}}};

  // GET /admin/api/auth/profile -> the caller's profile.
  void GetProfile(http::Context& ctx);
  static constexpr response::Answers kGetProfileAnswers{
      .failure = "get profile failed", .overrides = {{kErrAdminNotRegistered, "admin not found"}}};

  // PUT /admin/api/auth/password {password}: sets the caller's own password.
  void SetPassword(http::Context& ctx);
  static constexpr response::Answers kSetPasswordAnswers{
      .failure = "设置密码失败", .overrides = {{kErrBadRequestBody, "请输入密码"}}};

  // POST /admin/api/admins {name, phone, role?, password} -> the new account's profile.
  void CreateAdmin(http::Context& ctx);
  static constexpr response::Answers kCreateAdminAnswers{
      .failure = "创建管理员失败",
      .overrides = {{kErrBadRequestBody, "请输入姓名、手机号和初始密码"},
                    {kErrPhoneTaken, 400},
                    {kErrSuperAdminOnly, "不能创建超级管理员"}}};

  // GET /admin/api/admins -> every account's profile in id order.
  void ListAdmins(http::Context& ctx);
  static constexpr response::Answers kListAdminsAnswers{.failure = "获取管理员列表失败"};

  // DELETE /admin/api/admins/:id.
  void DeleteAdmin(http::Context& ctx);
  static constexpr response::Answers kDeleteAdminAnswers{
      .failure = "删除管理员失败",
      .overrides = {{kErrAdminNotRegistered, "管理员不存在"},
                    {kErrSuperAdminProtected, "不能删除超级管理员"}}};

  // PUT /admin/api/admins/:id/role {role}.
  void UpdateRole(http::Context& ctx);
  static constexpr response::Answers kUpdateRoleAnswers{
      .failure = "修改角色失败",
      .overrides = {{kErrBadRequestBody, "请选择角色"}, {kErrAdminNotRegistered, "管理员不存在"}}};

  // PUT /admin/api/admins/:id/password {password}.
  void ResetPassword(http::Context& ctx);
  static constexpr response::Answers kResetPasswordAnswers{
      .failure = "重置密码失败",
      .overrides = {{kErrBadRequestBody, "请输入密码"},
                    {kErrAdminNotRegistered, "管理员不存在"},
                    {kErrSuperAdminProtected, "不能重置超级管理员的密码"}}};

 private:
  Service& service_;
};

}  // namespace vardelle::auth
