/*
 * Keeps the admin endpoints thin: a request has to pass its checks before service_ is called, and
 * the first check that fails answers and returns. Where an operation needs them, the path id is
 * checked first, then the caller's id from the request context, then the body. The decoders build
 * on parseObject and readString and give back a complete request or nullopt, so a handler never
 * works with a half-filled one. Each handler hands its own Answers table to response::Fail, which
 * lets one error carry a different text per operation.
 */
#include "auth/handler.h"

#include <chrono>
#include <string>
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

// The body as a JSON object; nullopt for anything else.
std::optional<boost::json::object> parseObject(std::string_view body) {
  // Passing an error_code makes malformed text come back in `ec` instead of as an exception. An
  // empty body counts as malformed, and so does anything but whitespace after the first JSON
  // value.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  // get_object gives a reference into `v`, so the move hands its members over instead of copying
  // the whole object.
  return std::move(v.get_object());
}

enum class Presence { kRequired, kOptional };

// Reads one string field into `out`. Required: a string of at least one byte. Optional: absent
// (left empty) or a string.
bool readString(const boost::json::object& o, std::string_view key, Presence presence,
                std::string& out) {
  const boost::json::value* v = o.if_contains(key);
  // `out` is left untouched for an absent key, so an optional field keeps the empty string it was
  // constructed with.
  if (v == nullptr) return presence == Presence::kOptional;
  // JSON null is a present value that is not a string: {"role": null} is refused even though role
  // may be left out.
  if (!v->is_string()) return false;
  // Copying by pointer and length keeps NUL bytes inside the text; HashPassword relies on seeing
  // them to refuse such a password.
  out.assign(v->get_string().data(), v->get_string().size());
  // "" passes for an optional field and fails for a required one.
  return presence == Presence::kOptional || !out.empty();
}

// A null pointer from the context becomes nullopt, so handlers answer kErrNoIdentity instead of
// going on with a made-up id such as 0.
std::optional<std::uint64_t> ownID(const http::Context& ctx) {
  const auto* id = ctx.GetAs<std::uint64_t>(kAdminIDKey);
  if (id == nullptr) return std::nullopt;
  return *id;
}

}  // namespace

std::optional<PasswordLoginRequest> decodePasswordLogin(std::string_view body) {
  std::optional<boost::json::object> o = parseObject(body);
  PasswordLoginRequest r;
  // `!o` has to stay first: the short circuit is what keeps `*o` from being read when the body was
  // not an object.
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
  // Only role may be missing: {"name":"A","phone":"1","password":"x"} decodes with an empty role,
  // which goes to the service as it is.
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
  // Unlike in decodeCreateAdmin, role is required here, so an empty one is refused rather than
  // taken as a default.
  if (!o || !readString(*o, "role", Presence::kRequired, r.role)) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> parseAdminID(std::string_view text) { return common::ParseUint64Digits(text); }

void Handler::PasswordLogin(http::Context& ctx) {
  const response::Answers& answers = kPasswordLoginAnswers;
  std::optional<PasswordLoginRequest> req = decodePasswordLogin(ctx.request().body);
  if (!req) return response::Fail(ctx, kErrBadRequestBody, answers);
  // Zero means no waiting time. The service gets the address of this variable and can fill it in
  // alongside a refusal.
  std::chrono::seconds retry_after{0};
  Result<LoginResponse> login =
      service_.PasswordLogin(req->phone, req->password, ctx.ClientIP(), &retry_after);
  if (!login.ok()) {
    // The header goes out only with a positive wait: 30 seconds gives "Retry-After: 30", while a
    // failure that leaves the value at zero sends none.
    if (retry_after.count() > 0) {
      ctx.response().headers().set("Retry-After", std::to_string(retry_after.count()));
    }
    return response::Fail(ctx, login.error(), answers);
  }
  boost::json::object data;
  data["token"] = login->token;
  data["expire"] = login->expire;
  data["admin"] = ToJSON(login->admin);
  response::Success(ctx, std::move(data));
}

// The id comes from the request context and from nothing the client put in the path or body, so
// callers can only read their own profile.
void Handler::GetProfile(http::Context& ctx) {
  const response::Answers& answers = kGetProfileAnswers;
  std::optional<std::uint64_t> id = ownID(ctx);
  if (!id) return response::Fail(ctx, kErrNoIdentity, answers);
  Result<AdminProfile> profile = service_.GetProfile(*id);
  if (!profile.ok()) return response::Fail(ctx, profile.error(), answers);
  response::Success(ctx, ToJSON(*profile));
}

void Handler::SetPassword(http::Context& ctx) {
  const response::Answers& answers = kSetPasswordAnswers;
  std::optional<std::uint64_t> id = ownID(ctx);
  if (!id) return response::Fail(ctx, kErrNoIdentity, answers);
  std::optional<SetPasswordRequest> req = decodeSetPassword(ctx.request().body);
  if (!req) return response::Fail(ctx, kErrBadRequestBody, answers);
  // The new password is passed on as decoded; beyond being non-empty, its rules are not checked at
  // this level, and a refusal comes back through the Status.
  if (Status s = service_.SetPassword(*id, req->password); !s.ok()) {
    return response::Fail(ctx, s.error(), answers);
  }
  response::SuccessNoData(ctx);
}

void Handler::CreateAdmin(http::Context& ctx) {
  const response::Answers& answers = kCreateAdminAnswers;
  std::optional<CreateAdminRequest> req = decodeCreateAdmin(ctx.request().body);
  if (!req) return response::Fail(ctx, kErrBadRequestBody, answers);
  Result<AdminProfile> profile =
      service_.CreateAdmin(req->name, req->phone, req->role, req->password);
  if (!profile.ok()) return response::Fail(ctx, profile.error(), answers);
  response::Success(ctx, ToJSON(*profile));
}

void Handler::ListAdmins(http::Context& ctx) {
  Result<std::vector<AdminProfile>> profiles = service_.ListAdmins();
  if (!profiles.ok()) return response::Fail(ctx, profiles.error(), kListAdminsAnswers);
  boost::json::array data;
  // One allocation up front for the known number of profiles. With no accounts the answer is an
  // empty array, not an error.
  data.reserve(profiles->size());
  for (const AdminProfile& p : *profiles) data.push_back(ToJSON(p));
  response::Success(ctx, std::move(data));
}

// Both ids go to the service, target first and caller second. They have the same type, so swapping
// them would compile and act on the caller's account.
void Handler::DeleteAdmin(http::Context& ctx) {
  const response::Answers& answers = kDeleteAdminAnswers;
  std::optional<std::uint64_t> target = parseAdminID(ctx.Param("id"));
  if (!target) return response::Fail(ctx, kErrBadAdminID, answers);
  std::optional<std::uint64_t> own = ownID(ctx);
  if (!own) return response::Fail(ctx, kErrNoIdentity, answers);
  if (Status s = service_.DeleteAdmin(*target, *own); !s.ok()) {
    return response::Fail(ctx, s.error(), answers);
  }
  response::SuccessNoData(ctx);
}

void Handler::UpdateRole(http::Context& ctx) {
  const response::Answers& answers = kUpdateRoleAnswers;
  std::optional<std::uint64_t> target = parseAdminID(ctx.Param("id"));
  if (!target) return response::Fail(ctx, kErrBadAdminID, answers);
  std::optional<std::uint64_t> own = ownID(ctx);
  if (!own) return response::Fail(ctx, kErrNoIdentity, answers);
  // The body is decoded last, so a request with both a bad path id and a bad body is answered with
  // kErrBadAdminID.
  std::optional<UpdateRoleRequest> req = decodeUpdateRole(ctx.request().body);
  if (!req) return response::Fail(ctx, kErrBadRequestBody, answers);
  if (Status s = service_.UpdateRole(*target, *own, req->role); !s.ok()) {
    return response::Fail(ctx, s.error(), answers);
  }
  response::SuccessNoData(ctx);
}

// Takes the same body as SetPassword, but the account to change comes from the path and the
// caller's id is passed along as well.
void Handler::ResetPassword(http::Context& ctx) {
  const response::Answers& answers = kResetPasswordAnswers;
  std::optional<std::uint64_t> target = parseAdminID(ctx.Param("id"));
  if (!target) return response::Fail(ctx, kErrBadAdminID, answers);
  std::optional<std::uint64_t> own = ownID(ctx);
  if (!own) return response::Fail(ctx, kErrNoIdentity, answers);
  std::optional<SetPasswordRequest> req = decodeSetPassword(ctx.request().body);
  if (!req) return response::Fail(ctx, kErrBadRequestBody, answers);
  if (Status s = service_.ResetPassword(*target, *own, req->password); !s.ok()) {
    return response::Fail(ctx, s.error(), answers);
  }
  response::SuccessNoData(ctx);
}

}  // namespace vardelle::auth
