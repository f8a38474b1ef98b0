#include "auth/service.h"

#include <openssl/sha.h>

#include <array>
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

// Attempts for a phone without an account are counted under the phone as sent; a long one by
// its digest, so that no request can make a Redis key of any size.
constexpr std::size_t kMaxPhoneSubject = 64;

std::string phoneSubject(std::string_view phone) {
  if (phone.size() <= kMaxPhoneSubject) return std::string(phone);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(phone.data()), phone.size(), digest.data());
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace

Result<LoginResponse> Service::PasswordLogin(std::string_view phone, std::string_view password,
                                             std::string_view client_address,
                                             std::chrono::seconds* retry_after) const {
  auto wait = [retry_after](std::chrono::seconds s) {
    if (retry_after != nullptr) *retry_after = s;
  };
  // While the password checks are backed up, a flood is turned away before it costs a Redis
  // round trip or a database read; the check before the comparison below stays the real one.
  if (parts_.hasher.Full()) {
    wait(std::chrono::seconds(1));
    return kErrHasherBusy;
  }
  // Both limits are checked before any bcrypt work, the address first so that a flood from
  // one address stops before it reaches the database.
  if (Admission a = parts_.throttle.AdmitAddress(client_address); !a.admitted) {
    wait(a.retry_after);
    return kErrTooManyAttempts;
  }
  Result<Admin> admin = repo_.GetByPhone(phone);
  if (!admin.ok() && !admin.error().Is(kErrAdminNotFound)) return admin.error();
  const bool known = admin.ok();
  // The stored phone, not the text sent: the column's collation matches spellings that differ
  // in case or trailing blanks, which must not get counts of their own.
  const std::string subject = known ? admin->phone : phoneSubject(phone);
  if (Admission a = parts_.throttle.AdmitPhone(subject); !a.admitted) {
    wait(a.retry_after);
    return kErrTooManyAttempts;
  }
  if (known && admin->password.empty()) return kErrPasswordNotSet;

  const std::string_view hash =
      known && IsBcryptHash(admin->password) ? std::string_view(admin->password) : kDummyHash;
  Result<bool> match = parts_.hasher.Compare(hash, password, WhenFull::kRefuse);
  if (!match.ok()) {
    if (match.error().Is(kErrHasherBusy)) wait(std::chrono::seconds(1));
    return match.error();
  }
  if (!known || !*match) return kErrInvalidCredentials;
  if (admin->status == kStatusDisabled) return kErrAccountDisabled;
  parts_.throttle.Succeeded(subject, client_address);

  VARDELLE_ASSIGN_OR_RETURN(std::string token, jwt_.Generate(admin->id, admin->phone, admin->role));
  // Read after issuing, so it is never earlier than the token's own exp.
  const auto expire = std::chrono::system_clock::now() + jwt_.GetDuration();
  return LoginResponse{
      .token = std::move(token),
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
  VARDELLE_ASSIGN_OR_RETURN(const std::string hash, parts_.hasher.Hash(password));
  return repo_.UpdatePassword(admin_id, hash);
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

  VARDELLE_ASSIGN_OR_RETURN(std::string hash, parts_.hasher.Hash(password));
  Admin admin{
      .name = std::string(name),
      .phone = std::string(phone),
      .password = std::move(hash),
      .role = role,
      .status = kStatusActive,
  };
  if (Status s = repo_.Create(admin); !s.ok()) {
    // The lookup above does not stop a concurrent creation of the same phone; the unique
    // index does, and its refusal is the same as the lookup's.
    if (database::IsDuplicateKey(s.error())) return kErrPhoneTaken;
    return s.error();
  }
  return ToProfile(admin);
}

Result<std::vector<AdminProfile>> Service::ListAdmins() const {
  VARDELLE_ASSIGN_OR_RETURN(const std::vector<Admin> admins, repo_.ListAll());
  std::vector<AdminProfile> profiles;
  profiles.reserve(admins.size());
  for (const Admin& admin : admins) profiles.push_back(ToProfile(admin));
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
  VARDELLE_TRY(changeableTarget(target_id));
  Status deleted = repo_.Delete(target_id);
  parts_.identities.Forget(target_id);
  return deleted;
}

Status Service::UpdateRole(std::uint64_t target_id, std::uint64_t own_id,
                           std::string_view role_name) const {
  if (target_id == own_id) return kErrChangeOwnRole;
  std::optional<std::int8_t> role = ParseRole(role_name);
  if (!role || *role == kRoleSuperAdmin) return kErrInvalidRole;
  VARDELLE_TRY(changeableTarget(target_id));
  Status updated = repo_.UpdateRole(target_id, *role);
  parts_.identities.Forget(target_id);
  return updated;
}

Status Service::ResetPassword(std::uint64_t target_id, std::uint64_t own_id,
                              std::string_view password) const {
  if (target_id == own_id) return kErrResetOwnPassword;
  VARDELLE_TRY(changeableTarget(target_id));
  if (!isStrongPassword(password)) return kErrWeakPassword;
  VARDELLE_ASSIGN_OR_RETURN(const std::string hash, parts_.hasher.Hash(password));
  return repo_.UpdatePassword(target_id, hash);
}

}  // namespace vardelle::auth
