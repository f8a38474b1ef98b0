/*
 * Holds the declared layout of `admins` and two start-up steps that treat failure in opposite
 * ways. The drop hands back an error of the inspection or of the DROP itself, while the promotion
 * returns Ok on every path and at most logs. Both can be repeated: once the `username` column is
 * gone, or a super administrator exists, they change nothing.
 */
#include "auth/schema.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/time/clock.h"
#include "auth/model.h"
#include "auth/roles.h"
#include "logger/logger.h"

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::auth {
namespace {

constexpr std::string_view kDropAdmins = "DROP TABLE IF EXISTS `admins`";
constexpr std::string_view kCountSuperAdmins = "SELECT COUNT(*) FROM admins WHERE role = ?";
constexpr std::string_view kFirstAdmin = "SELECT id, name FROM admins ORDER BY id LIMIT 1";
constexpr std::string_view kPromoteAdmin =
    "UPDATE admins SET role = ?, updated_at = ? WHERE id = ?";

}  // namespace

// The table is built on the first call and lives until the process ends, so callers may keep the
// reference. C++ makes this first initialisation safe between threads.
const database::Table& AdminTable() {
  // The defaults 2 and 1 equal kRoleOperator and kStatusActive, so a row inserted without role and
  // status becomes an active operator, not a super administrator. Keep them in step with those
  // constants.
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

Status DropLegacyAdminTable(database::MySQL& admin_db) {
  VARDELLE_ASSIGN_OR_RETURN(std::optional<database::TableInfo> existing,
                            database::InspectTable(admin_db, kTableAdmins));
  // On a fresh database there is no table to replace, and the migration creates it.
  if (!existing.has_value()) return Status::Ok();
  const std::vector<database::ColumnInfo>& columns = existing->columns;
  const bool legacy =
      std::any_of(columns.begin(), columns.end(), [](const database::ColumnInfo& c) {
        // MySQL column names ignore case, so a column called `UserName` marks the old layout too.
        return absl::EqualsIgnoreCase(c.name, "username");
      });
  if (!legacy) return Status::Ok();
  // Logged before the DROP, so the attempt is on record even if the statement fails.
  logger::Info("检测到旧 admins 表（含 username 列），重建表结构");
  VARDELLE_TRY(admin_db.Exec(kDropAdmins));
  return Status::Ok();
}

Status PromoteFirstSuperAdmin(database::MySQL& admin_db) {
  std::int64_t supers = 0;
  Result<std::optional<database::Row>> count =
      admin_db.QueryRow(kCountSuperAdmins, {kRoleSuperAdmin});
  if (count.ok() && count->has_value()) supers = (*count)->Int64(0);
  if (supers > 0) return Status::Ok();
  Result<std::optional<database::Row>> first = admin_db.QueryRow(kFirstAdmin);
  // An empty table has nobody to promote. A failed lookup ends the same way, without a log entry.
  if (!first.ok() || !first->has_value()) return Status::Ok();
  // Indexes 0 and 1 follow the select list of kFirstAdmin; the name is needed only for the log
  // message.
  const std::uint64_t id = (*first)->Uint64(0);
  const std::string name = (*first)->String(1);
  Result<database::ExecResult> promoted =
      admin_db.Exec(kPromoteAdmin, {kRoleSuperAdmin, absl::ToUnixSeconds(absl::Now()), id});
  if (promoted.ok()) {
    logger::Info("已将管理员 " + name + " 提升为超级管理员");
  } else {
    logger::Warn("提升超级管理员失败", {logger::Err(promoted.error())});
  }
  return Status::Ok();
}

}  // namespace vardelle::auth
