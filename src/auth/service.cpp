#include "auth/service.h"

#include <chrono>
#include <optional>
#include <utility>

#include "auth/password.h"
#include "auth/roles.h"

namespace vardelle::auth {
namespace {

// The store's not-found condition as the account operations report it.
Error notRegistered(const Error& err) {
  return err.Is(kErrAdminNotFound) ? Error(kErrAdminNotRegistered) : err;
}

}  // namespace

Result<LoginResponse> Service::PasswordLogin(std::string_view phone,
                                             std::string_view password) const {
  Result<Admin> admin = repo_.GetByPhone(phone);
  if (!admin.ok()) {
    if (admin.error().Is(kErrAdminNotFound)) return kErrInvalidCredentials;
    return admin.error();
  }
  if (admin->password.empty()) return kErrPasswordNotSet;
  if (!ComparePassword(admin->password, password)) return kErrInvalidCredentials;
  if (admin->status == kStatusDisabled) return kErrAccountDisabled;

  Result<std::string> token = jwt_.Generate(admin->id, admin->phone, admin->role);
  if (!token.ok()) return token.error();
  // Read after issuing, so it is never earlier than the token's own exp.
  const auto expire = std::chrono::system_clock::now() + jwt_.GetDuration();
  return LoginResponse{
      .token = std::move(*token),
      .expire = std::chrono::duration_cast<std::chrono::seconds>(expire.time_since_epoch()).count(),
      .admin = ToProfile(*admin),
  };
}

Result<AdminProfile> Service::GetProfile(std::uint64_t admin_id) const {
  Result<Admin> admin = repo_.GetByID(admin_id);
  if (!admin.ok()) return notRegistered(admin.error());
  return ToProfile(*admin);
}

Status Service::SetPassword(std::uint64_t admin_id, std::string_view password) const {
  if (!isStrongPassword(password)) return kErrWeakPassword;
  Result<std::string> hash = HashPassword(password);
  if (!hash.ok()) return hash.error();
  return repo_.UpdatePassword(admin_id, *hash);
}

Result<AdminProfile> Service::CreateAdmin(std::string_view name, std::string_view phone,
                                          std::string_view role_name,
                                          std::string_view password) const {
  std::int8_t role = kRoleOperator;
  if (!role_name.empty()) {
    std::optional<std::int8_t> parsed = ParseRole(role_name);
    if (!parsed) return kErrInvalidRole;
    role = *parsed;
  }
  if (role == kRoleSuperAdmin) return kErrSuperAdminOnly;
  if (!isStrongPassword(password)) return kErrWeakPassword;

  Result<Admin> existing = repo_.GetByPhone(phone);
  if (existing.ok()) return kErrPhoneTaken;
  if (!existing.error().Is(kErrAdminNotFound)) return existing.error();

  Result<std::string> hash = HashPassword(password);
  if (!hash.ok()) return hash.error();
  Admin admin{
      .name = std::string(name),
      .phone = std::string(phone),
      .password = std::move(*hash),
      .role = role,
      .status = kStatusActive,
  };
  if (Status s = repo_.Create(admin); !s.ok()) return s.error();
  return ToProfile(admin);
}

Result<std::vector<AdminProfile>> Service::ListAdmins() const {
  Result<std::vector<Admin>> admins = repo_.ListAll();
  if (!admins.ok()) return admins.error();
  std::vector<AdminProfile> profiles;
  profiles.reserve(admins->size());
  for (const Admin& admin : *admins) profiles.push_back(ToProfile(admin));
  return profiles;
}

Result<Admin> Service::changeableTarget(std::uint64_t target_id) const {
  Result<Admin> target = repo_.GetByID(target_id);
  if (!target.ok()) return notRegistered(target.error());
  if (target->role == kRoleSuperAdmin) return kErrSuperAdminProtected;
  return target;
}

Status Service::DeleteAdmin(std::uint64_t target_id, std::uint64_t own_id) const {
  if (target_id == own_id) return kErrDeleteSelf;
  if (Result<Admin> target = changeableTarget(target_id); !target.ok()) return target.error();
  return repo_.Delete(target_id);
}

Status Service::UpdateRole(std::uint64_t target_id, std::uint64_t own_id,
                           std::string_view role_name) const {
  if (target_id == own_id) return kErrChangeOwnRole;
  std::optional<std::int8_t> role = ParseRole(role_name);
  if (!role || *role == kRoleSuperAdmin) return kErrInvalidRole;
  if (Result<Admin> target = changeableTarget(target_id); !target.ok()) return target.error();
  return repo_.UpdateRole(target_id, *role);
}

Status Service::ResetPassword(std::uint64_t target_id, std::uint64_t own_id,
                              std::string_view password) const {
  if (target_id == own_id) return kErrResetOwnPassword;
  if (Result<Admin> target = changeableTarget(target_id); !target.ok()) return target.error();
  if (!isStrongPassword(password)) return kErrWeakPassword;
  Result<std::string> hash = HashPassword(password);
  if (!hash.ok()) return hash.error();
  return repo_.UpdatePassword(target_id, *hash);
}

}  // namespace vardelle::auth
