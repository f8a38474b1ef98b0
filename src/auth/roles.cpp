/*
 * Translates between role numbers and names by scanning one table, so both directions agree. A
 * number outside it becomes "unknown", a text that ParseRole rejects because it is no entry.
 */
#include "auth/roles.h"

#include <array>

namespace vardelle::auth {
namespace {

struct RoleEntry {
  std::int8_t role;
  std::string_view name;
};

constexpr std::array<RoleEntry, 3> kRoles{{
    {kRoleSuperAdmin, "super_admin"},
    {kRoleOperator, "operator"},
    {kRoleViewer, "viewer"},
}};

}  // namespace

std::string_view RoleName(std::int8_t role) {
  for (const RoleEntry& e : kRoles) {
    if (e.role == role) return e.name;
  }
  return "unknown";
}

std::optional<std::int8_t> ParseRole(std::string_view name) {
  for (const RoleEntry& e : kRoles) {
    if (e.name == name) return e.role;
  }
  return std::nullopt;
}

}  // namespace vardelle::auth
