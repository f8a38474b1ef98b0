#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/service.h"
#include "common/result.h"
#include "http/context.h"

// The HTTP layer of admin log-in, own profile and account management: decodes requests, calls
// the service and turns its results into envelope answers.
namespace vardelle::auth {

// Request-level refusals, answered through the same tables as the service's refusals.
inline constexpr ErrorKind kErrBadRequestBody{"request body is not the expected JSON object"};
inline constexpr ErrorKind kErrBadAdminID{"admin id is not an unsigned decimal number"};
inline constexpr ErrorKind kErrNoIdentity{"no admin identity on the request"};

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

// The endpoints, each with its own answers to the same refusals.
enum class Operation {
  kPasswordLogin,
  kGetProfile,
  kSetPassword,
  kCreateAdmin,
  kListAdmins,
  kDeleteAdmin,
  kUpdateRole,
  kResetPassword,
};

// A failure answer: its HTTP status (the business code follows from it) and message.
struct Answer {
  unsigned status = 0;
  std::string_view message;
};

// How `op` answers `err`: its entry in the operation's table, else 500 with the operation's
// failure message.
Answer answerFor(Operation op, const Error& err);

// The endpoint functions the route table installs. The guarded ones read the caller's id that
// the Auth guard stored.
class Handler {
 public:
  explicit Handler(Service& service) : service_(service) {}

  // POST /admin/api/auth/login {phone, password} -> {token, expire, admin}. Beyond the log-in
  // limits, or while password checks are backed up, 429 with Retry-After.
  void PasswordLogin(http::Context& ctx);
  // GET /admin/api/auth/profile -> the caller's profile.
  void GetProfile(http::Context& ctx);
  // PUT /admin/api/auth/password {password}: sets the caller's own password.
  void SetPassword(http::Context& ctx);
  // POST /admin/api/admins {name, phone, role?, password} -> the new account's profile.
  void CreateAdmin(http::Context& ctx);
  // GET /admin/api/admins -> every account's profile in id order.
  void ListAdmins(http::Context& ctx);
  // DELETE /admin/api/admins/:id.
  void DeleteAdmin(http::Context& ctx);
  // PUT /admin/api/admins/:id/role {role}.
  void UpdateRole(http::Context& ctx);
  // PUT /admin/api/admins/:id/password {password}.
  void ResetPassword(http::Context& ctx);

 private:
  Service& service_;
};

}  // namespace vardelle::auth
