#include "auth/handler.h"

#include <array>
#include <chrono>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "auth/identity.h"
#include "auth/password.h"
#include "common/parse.h"
#include "response/response.h"

namespace vardelle::auth {
namespace {

constexpr std::string_view kWeakPasswordMessage = kErrWeakPassword.text;

struct ErrorAnswer {
  const ErrorKind* kind;
  Answer answer;
};

// One table per endpoint; an error not listed gets the endpoint's 500 answer.
struct OperationAnswers {
  std::span<const ErrorAnswer> refusals;
  std::string_view failure;
};

constexpr ErrorAnswer kPasswordLoginAnswers[] = {
    {&kErrBadRequestBody, {400, "请输入手机号和密码"}},
    {&kErrInvalidCredentials, {401, kErrInvalidCredentials.text}},
    {&kErrPasswordNotSet, {400, kErrPasswordNotSet.text}},
    {&kErrAccountDisabled, {403, kErrAccountDisabled.text}},
    {&kErrTooManyAttempts, {429, kErrTooManyAttempts.text}},
    // A full hashing queue is a flood too; the caller comes back as after the limit.
    {&kErrHasherBusy, {429, kErrTooManyAttempts.text}},
};
constexpr ErrorAnswer kGetProfileAnswers[] = {
    {&kErrNoIdentity, {401, "unauthorized"}},
    {&kErrAdminNotRegistered, {404, "admin not found"}},
};
constexpr ErrorAnswer kSetPasswordAnswers[] = {
    {&kErrNoIdentity, {401, "unauthorized"}},
    {&kErrBadRequestBody, {400, "请输入密码"}},
    {&kErrWeakPassword, {400, kWeakPasswordMessage}},
};
constexpr ErrorAnswer kCreateAdminAnswers[] = {
    {&kErrBadRequestBody, {400, "请输入姓名、手机号和初始密码"}},
    {&kErrPhoneTaken, {400, kErrPhoneTaken.text}},
    {&kErrInvalidRole, {400, kErrInvalidRole.text}},
    {&kErrWeakPassword, {400, kWeakPasswordMessage}},
    {&kErrSuperAdminOnly, {403, "不能创建超级管理员"}},
};
constexpr ErrorAnswer kDeleteAdminAnswers[] = {
    {&kErrBadAdminID, {400, "无效的管理员ID"}},
    {&kErrNoIdentity, {401, "unauthorized"}},
    {&kErrDeleteSelf, {400, kErrDeleteSelf.text}},
    {&kErrAdminNotRegistered, {404, "管理员不存在"}},
    {&kErrSuperAdminProtected, {403, "不能删除超级管理员"}},
};
constexpr ErrorAnswer kUpdateRoleAnswers[] = {
    {&kErrBadAdminID, {400, "无效的管理员ID"}},
    {&kErrNoIdentity, {401, "unauthorized"}},
    {&kErrBadRequestBody, {400, "请选择角色"}},
    {&kErrChangeOwnRole, {400, kErrChangeOwnRole.text}},
    {&kErrSuperAdminProtected, {403, kErrSuperAdminProtected.text}},
    {&kErrInvalidRole, {400, kErrInvalidRole.text}},
    {&kErrAdminNotRegistered, {404, "管理员不存在"}},
};
constexpr ErrorAnswer kResetPasswordAnswers[] = {
    {&kErrBadAdminID, {400, "无效的管理员ID"}},
    {&kErrNoIdentity, {401, "unauthorized"}},
    {&kErrBadRequestBody, {400, "请输入密码"}},
    {&kErrResetOwnPassword, {400, kErrResetOwnPassword.text}},
    {&kErrSuperAdminProtected, {403, "不能重置超级管理员的密码"}},
    {&kErrWeakPassword, {400, kWeakPasswordMessage}},
    {&kErrAdminNotRegistered, {404, "管理员不存在"}},
};

OperationAnswers answersOf(Operation op) {
  switch (op) {
    case Operation::kPasswordLogin:
      return {kPasswordLoginAnswers, "登录失败"};
    case Operation::kGetProfile:
      return {kGetProfileAnswers, "get profile failed"};
    case Operation::kSetPassword:
      return {kSetPasswordAnswers, "设置密码失败"};
    case Operation::kCreateAdmin:
      return {kCreateAdminAnswers, "创建管理员失败"};
    case Operation::kListAdmins:
      return {{}, "获取管理员列表失败"};
    case Operation::kDeleteAdmin:
      return {kDeleteAdminAnswers, "删除管理员失败"};
    case Operation::kUpdateRole:
      return {kUpdateRoleAnswers, "修改角色失败"};
    case Operation::kResetPassword:
      return {kResetPasswordAnswers, "重置密码失败"};
  }
  return {{}, "internal error"};
}

void fail(http::Context& ctx, Operation op, const Error& err) {
  const Answer a = answerFor(op, err);
  response::Fail(ctx, a.status, a.message);
}

// The body as a JSON object; nullopt for anything else.
std::optional<boost::json::object> parseObject(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

enum class Presence { kRequired, kOptional };

// Reads one string field into `out`. Required: a string of at least one byte. Optional: absent
// (left empty) or a string.
bool readString(const boost::json::object& o, std::string_view key, Presence presence,
                std::string& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return presence == Presence::kOptional;
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return presence == Presence::kOptional || !out.empty();
}

std::optional<std::uint64_t> ownID(const http::Context& ctx) {
  const auto* id = ctx.GetAs<std::uint64_t>(kAdminIDKey);
  if (id == nullptr) return std::nullopt;
  return *id;
}

}  // namespace

std::optional<PasswordLoginRequest> decodePasswordLogin(std::string_view body) {
  std::optional<boost::json::object> o = parseObject(body);
  PasswordLoginRequest r;
  if (!o || !readString(*o, "phone", Presence::kRequired, r.phone) ||
      !readString(*o, "password", Presence::kRequired, r.password)) {
    return std::nullopt;
  }
  return r;
}

std::optional<SetPasswordRequest> decodeSetPassword(std::string_view body) {
  std::optional<boost::json::object> o = parseObject(body);
  SetPasswordRequest r;
  if (!o || !readString(*o, "password", Presence::kRequired, r.password)) return std::nullopt;
  return r;
}

std::optional<CreateAdminRequest> decodeCreateAdmin(std::string_view body) {
  std::optional<boost::json::object> o = parseObject(body);
  CreateAdminRequest r;
  if (!o || !readString(*o, "name", Presence::kRequired, r.name) ||
      !readString(*o, "phone", Presence::kRequired, r.phone) ||
      !readString(*o, "role", Presence::kOptional, r.role) ||
      !readString(*o, "password", Presence::kRequired, r.password)) {
    return std::nullopt;
  }
  return r;
}

std::optional<UpdateRoleRequest> decodeUpdateRole(std::string_view body) {
  std::optional<boost::json::object> o = parseObject(body);
  UpdateRoleRequest r;
  if (!o || !readString(*o, "role", Presence::kRequired, r.role)) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> parseAdminID(std::string_view text) { return common::ParseUint64Digits(text); }

Answer answerFor(Operation op, const Error& err) {
  const OperationAnswers answers = answersOf(op);
  for (const ErrorAnswer& e : answers.refusals) {
    if (err.Is(*e.kind)) return e.answer;
  }
  return {500, answers.failure};
}

void Handler::PasswordLogin(http::Context& ctx) {
  constexpr Operation op = Operation::kPasswordLogin;
  std::optional<PasswordLoginRequest> req = decodePasswordLogin(ctx.request().body);
  if (!req) return fail(ctx, op, kErrBadRequestBody);
  std::chrono::seconds retry_after{0};
  Result<LoginResponse> login =
      service_.PasswordLogin(req->phone, req->password, ctx.ClientIP(), &retry_after);
  if (!login.ok()) {
    if (retry_after.count() > 0) {
      ctx.response().headers().set("Retry-After", std::to_string(retry_after.count()));
    }
    return fail(ctx, op, login.error());
  }
  boost::json::object data;
  data["token"] = login->token;
  data["expire"] = login->expire;
  data["admin"] = ToJSON(login->admin);
  response::Success(ctx, std::move(data));
}

void Handler::GetProfile(http::Context& ctx) {
  constexpr Operation op = Operation::kGetProfile;
  std::optional<std::uint64_t> id = ownID(ctx);
  if (!id) return fail(ctx, op, kErrNoIdentity);
  Result<AdminProfile> profile = service_.GetProfile(*id);
  if (!profile.ok()) return fail(ctx, op, profile.error());
  response::Success(ctx, ToJSON(*profile));
}

void Handler::SetPassword(http::Context& ctx) {
  constexpr Operation op = Operation::kSetPassword;
  std::optional<std::uint64_t> id = ownID(ctx);
  if (!id) return fail(ctx, op, kErrNoIdentity);
  std::optional<SetPasswordRequest> req = decodeSetPassword(ctx.request().body);
  if (!req) return fail(ctx, op, kErrBadRequestBody);
  if (Status s = service_.SetPassword(*id, req->password); !s.ok()) return fail(ctx, op, s.error());
  response::SuccessNoData(ctx);
}

void Handler::CreateAdmin(http::Context& ctx) {
  constexpr Operation op = Operation::kCreateAdmin;
  std::optional<CreateAdminRequest> req = decodeCreateAdmin(ctx.request().body);
  if (!req) return fail(ctx, op, kErrBadRequestBody);
  Result<AdminProfile> profile =
      service_.CreateAdmin(req->name, req->phone, req->role, req->password);
  if (!profile.ok()) return fail(ctx, op, profile.error());
  response::Success(ctx, ToJSON(*profile));
}

void Handler::ListAdmins(http::Context& ctx) {
  Result<std::vector<AdminProfile>> profiles = service_.ListAdmins();
  if (!profiles.ok()) return fail(ctx, Operation::kListAdmins, profiles.error());
  boost::json::array data;
  data.reserve(profiles->size());
  for (const AdminProfile& p : *profiles) data.push_back(ToJSON(p));
  response::Success(ctx, std::move(data));
}

void Handler::DeleteAdmin(http::Context& ctx) {
  constexpr Operation op = Operation::kDeleteAdmin;
  std::optional<std::uint64_t> target = parseAdminID(ctx.Param("id"));
  if (!target) return fail(ctx, op, kErrBadAdminID);
  std::optional<std::uint64_t> own = ownID(ctx);
  if (!own) return fail(ctx, op, kErrNoIdentity);
  if (Status s = service_.DeleteAdmin(*target, *own); !s.ok()) return fail(ctx, op, s.error());
  response::SuccessNoData(ctx);
}

void Handler::UpdateRole(http::Context& ctx) {
  constexpr Operation op = Operation::kUpdateRole;
  std::optional<std::uint64_t> target = parseAdminID(ctx.Param("id"));
  if (!target) return fail(ctx, op, kErrBadAdminID);
  std::optional<std::uint64_t> own = ownID(ctx);
  if (!own) return fail(ctx, op, kErrNoIdentity);
  std::optional<UpdateRoleRequest> req = decodeUpdateRole(ctx.request().body);
  if (!req) return fail(ctx, op, kErrBadRequestBody);
  if (Status s = service_.UpdateRole(*target, *own, req->role); !s.ok()) {
    return fail(ctx, op, s.error());
  }
  response::SuccessNoData(ctx);
}

void Handler::ResetPassword(http::Context& ctx) {
  constexpr Operation op = Operation::kResetPassword;
  std::optional<std::uint64_t> target = parseAdminID(ctx.Param("id"));
  if (!target) return fail(ctx, op, kErrBadAdminID);
  std::optional<std::uint64_t> own = ownID(ctx);
  if (!own) return fail(ctx, op, kErrNoIdentity);
  std::optional<SetPasswordRequest> req = decodeSetPassword(ctx.request().body);
  if (!req) return fail(ctx, op, kErrBadRequestBody);
  if (Status s = service_.ResetPassword(*target, *own, req->password); !s.ok()) {
    return fail(ctx, op, s.error());
  }
  response::SuccessNoData(ctx);
}

}  // namespace vardelle::auth
