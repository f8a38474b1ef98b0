/*
 * Pins the mapping between role numbers and role names in both directions. Number to name falls
 * back to "unknown", while name to number gives nullopt for anything but an exact match, so
 * "unknown" does not parse back.
 */
#include "auth/roles.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace vardelle::auth {
namespace {

TEST(RolesTest, NameOfEachNumber) {
  struct Case {
    std::int8_t role;
    std::string_view name;
  };
  // 0 and 4 lie just outside the valid range 1 to 3, and -1 is possible because the number is
  // signed.
  const Case cases[] = {{1, "super_admin"}, {2, "operator"}, {3, "viewer"},  {0, "unknown"},
                        {4, "unknown"},     {5, "unknown"},  {-1, "unknown"}};
  for (const Case& c : cases) {
    // Widened to int because a stream prints an int8_t as a character.
    EXPECT_EQ(RoleName(c.role), c.name) << int{c.role};
  }
}

TEST(RolesTest, ParseIsExactAndCaseSensitive) {
  struct Case {
    std::string_view name;
    std::optional<std::int8_t> role;
  };
  const Case cases[] = {
      {"super_admin", kRoleSuperAdmin},
      {"operator", kRoleOperator},
      {"viewer", kRoleViewer},
      {"Viewer", std::nullopt},
      {"SUPER_ADMIN", std::nullopt},
      {"viewer ", std::nullopt},
      {" operator", std::nullopt},
      {"unknown", std::nullopt},
      {"1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseRole(c.name), c.role) << c.name;
  }
}

}  // namespace
}  // namespace vardelle::auth
