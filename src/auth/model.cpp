#include "auth/model.h"

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::auth {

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
