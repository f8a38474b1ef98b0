#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/hasher.h"
#include "auth/identity.h"
#include "auth/model.h"
#include "auth/repository.h"
#include "auth/throttle.h"
#include "common/result.h"
#include "jwt/jwt.h"

// The business rules of admin log-in, own profile and account management.
namespace vardelle::auth {

// Fixed refusals of the account operations; the handlers choose the answer for each.
inline constexpr ErrorKind kErrInvalidCredentials{"手机号或密码错误", ErrorCategory::kUnauthenticated};
inline constexpr ErrorKind kErrAccountDisabled{"管理员账号已禁用", ErrorCategory::kForbidden};
inline constexpr ErrorKind kErrAdminNotRegistered{"该手机号未注册为管理员", ErrorCategory::kNotFound};
inline constexpr ErrorKind kErrPasswordNotSet{"密码未设置，请联系超级管理员重置", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrWeakPassword{"密码至少8位，且包含大写字母、小写字母和数字", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrPhoneTaken{"该手机号已注册", ErrorCategory::kConflict};
inline constexpr ErrorKind kErrDeleteSelf{"不能删除自己的账号", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrChangeOwnRole{"不能修改自己的角色", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrSuperAdminProtected{"不能修改超级管理员的角色", ErrorCategory::kForbidden};
inline constexpr ErrorKind kErrInvalidRole{"无效的角色", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrSuperAdminOnly{"仅超级管理员可执行此操作", ErrorCategory::kForbidden};
inline constexpr ErrorKind kErrResetOwnPassword{"修改自己的密码请使用个人密码设置", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrTooManyAttempts{"登录尝试过多，请稍后再试", ErrorCategory::kTooManyRequests};

// Status of an account whose log-in is refused.
inline constexpr std::int8_t kStatusActive = 1;
inline constexpr std::int8_t kStatusDisabled = 2;

// The result of a successful log-in.
struct LoginResponse {
  std::string token;
  std::int64_t expire = 0;  // Unix seconds at which the token lapses
  AdminProfile admin;
};

// A bcrypt hash (cost 10) of a secret nobody knows. A log-in for a phone without an account is
// checked against it, so that it costs one bcrypt like any other and its answer takes as long.
inline constexpr std::string_view kDummyHash =
    "$2a$10$3.Pimxu5R0T5WueeUCMJSOyxBimzyYuXqFrEvy21V.PwPTfCuXpl2";

// The parts the account operations work with, all built once by the entry point.
struct ServiceParts {
  Repository& repo;
  const jwt::JWT& jwt;
  // Every bcrypt run goes through it.
  Hasher& hasher;
  const LoginThrottle& throttle;
  // Told about deletions and role changes, so the token guard sees them at once.
  const IdentityCache& identities;
};

// Account operations over the store and the token issuer. Stateless apart from the
// references, so safe for concurrent requests. Besides the refusals above, every operation may
// return a storage, hashing or token error unchanged.
class Service {
 public:
  explicit Service(ServiceParts parts) : parts_(parts), repo_(parts.repo), jwt_(parts.jwt) {}

  // A token for the account with this phone and password, asked from `client_address`.
  // Refusals, in the order checked: kErrHasherBusy (the hashing queue is full; `*retry_after`
  // 1 s), kErrTooManyAttempts (the address, then the phone, has used up its attempts;
  // `*retry_after` tells for how long), kErrPasswordNotSet, kErrHasherBusy again (the queue
  // filled up meanwhile), kErrInvalidCredentials (no such phone, or a wrong
  // password: both cost one bcrypt), kErrAccountDisabled (only once the password matched).
  // Writes no row; a success clears the phone's count of attempts.
  Result<LoginResponse> PasswordLogin(std::string_view phone, std::string_view password,
                                      std::string_view client_address,
                                      std::chrono::seconds* retry_after = nullptr) const;

  // The profile of the account, or kErrAdminNotRegistered.
  Result<AdminProfile> GetProfile(std::uint64_t admin_id) const;

  // Sets the caller's own password: kErrWeakPassword, or the hashing error of a password over
  // 72 bytes. An id without a row changes nothing and succeeds.
  Status SetPassword(std::uint64_t admin_id, std::string_view password) const;

  // Creates an active account; an empty role name means operator. Refusals in order:
  // kErrInvalidRole, kErrSuperAdminOnly (role super_admin), kErrWeakPassword, kErrPhoneTaken.
  Result<AdminProfile> CreateAdmin(std::string_view name, std::string_view phone,
                                   std::string_view role_name, std::string_view password) const;

  // Every account in id order.
  Result<std::vector<AdminProfile>> ListAdmins() const;

  // Refusals in order: kErrDeleteSelf, kErrAdminNotRegistered, kErrSuperAdminProtected.
  Status DeleteAdmin(std::uint64_t target_id, std::uint64_t own_id) const;

  // Refusals in order: kErrChangeOwnRole, kErrInvalidRole (not a role, or super_admin),
  // kErrAdminNotRegistered, kErrSuperAdminProtected. An unchanged role is still written.
  Status UpdateRole(std::uint64_t target_id, std::uint64_t own_id,
                    std::string_view role_name) const;

  // Refusals in order: kErrResetOwnPassword, kErrAdminNotRegistered, kErrSuperAdminProtected,
  // kErrWeakPassword. The account's status is left as it is.
  Status ResetPassword(std::uint64_t target_id, std::uint64_t own_id,
                       std::string_view password) const;

 private:
  // The account to be changed by someone else: kErrAdminNotRegistered, or
  // kErrSuperAdminProtected for a super administrator.
  Result<Admin> changeableTarget(std::uint64_t target_id) const;

  ServiceParts parts_;
  Repository& repo_;
  const jwt::JWT& jwt_;
};

}  // namespace vardelle::auth
