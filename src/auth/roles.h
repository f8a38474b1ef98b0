#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// Admin roles. A smaller number is more privileged.
namespace vardelle::auth {

inline constexpr std::int8_t kRoleSuperAdmin = 1;
inline constexpr std::int8_t kRoleOperator = 2;
inline constexpr std::int8_t kRoleViewer = 3;

// "super_admin", "operator" or "viewer"; "unknown" for any other number.
std::string_view RoleName(std::int8_t role);

// The role number of an exact, case-sensitive role name; nullopt for any other text.
std::optional<std::int8_t> ParseRole(std::string_view name);

}  // namespace vardelle::auth
