#include "auth/model.h"

#include <boost/json/object.hpp>

#include "auth/roles.h"

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::auth {

AdminProfile ToProfile(const Admin& admin) {
  return AdminProfile{
      .id = admin.id,
      .name = admin.name,
      .phone = admin.phone,
      .role = std::string(RoleName(admin.role)),
      .has_password = !admin.password.empty(),
  };
}

boost::json::value ToJSON(const AdminProfile& profile) {
  boost::json::object o;
  o["id"] = profile.id;
  o["name"] = profile.name;
  o["phone"] = profile.phone;
  o["role"] = profile.role;
  o["has_password"] = profile.has_password;
  return o;
}

const database::Table& AdminTable() {
  static const database::Table table{
      .name = std::string(kTableAdmins),
      .columns =
          {
              {.name = "id", .type = "bigint unsigned", .not_null = true, .auto_increment = true},
              {.name = "name", .type = "varchar(64)", .not_null = true},
              {.name = "phone", .type = "varchar(32)", .not_null = true},
              {.name = "password", .type = "varchar(255)", .default_value = "''"},
              {.name = "role", .type = "tinyint", .not_null = true, .default_value = "2"},
              {.name = "status", .type = "tinyint", .not_null = true, .default_value = "1"},
              {.name = "created_at", .type = "bigint"},
              {.name = "updated_at", .type = "bigint"},
          },
      .primary_key = {"id"},
      .indexes = {{.name = "idx_admins_phone", .columns = {"phone"}, .unique = true}},
  };
  return table;
}

}  // namespace vardelle::auth
