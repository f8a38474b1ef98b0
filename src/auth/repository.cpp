/*
 * Each operation runs one parameterised statement and turns the answer into accounts, a count or a
 * bare status. The selects of whole accounts list the same columns, which fromRow decodes by
 * position, and both single-account lookups share getOne. A database error leaves an operation at
 * once through the macros, before any result is built or the caller's Admin is touched.
 */
#include "auth/repository.h"

#include <optional>
#include <string>
#include <utility>

#include "absl/time/time.h"
#include "timex/timex.h"

namespace vardelle::auth {
namespace {

// Index 0 is id and index 7 is updated_at in this list; a column added or moved here has to change
// in the other two account selects and in fromRow as well.
constexpr std::string_view kSelectByPhone =
    "SELECT id, name, phone, password, role, status, created_at, updated_at FROM admins "
    "WHERE phone = ? ORDER BY id LIMIT 1";
constexpr std::string_view kSelectByID =
    "SELECT id, name, phone, password, role, status, created_at, updated_at FROM admins "
    "WHERE id = ? ORDER BY id LIMIT 1";
constexpr std::string_view kSelectAll =
    "SELECT id, name, phone, password, role, status, created_at, updated_at FROM admins "
    "ORDER BY id ASC";
constexpr std::string_view kCount = "SELECT COUNT(*) FROM admins";
// Create fills the seven placeholders in this order. The id is left out because the table
// generates it.
constexpr std::string_view kInsert =
    "INSERT INTO admins (name, phone, password, role, status, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kUpdatePassword =
    "UPDATE admins SET password = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kUpdateRole = "UPDATE admins SET role = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kDelete = "DELETE FROM admins WHERE id = ?";

// Role and status are narrowed from 64 bits to 8, which keeps values from -128 to 127, the range
// of a signed tinyint column.
Admin fromRow(const database::Row& row) {
  return Admin{
      .id = row.Uint64(0),
      .name = row.String(1),
      .phone = row.String(2),
      .password = row.String(3),
      .role = static_cast<std::int8_t>(row.Int64(4)),
      .status = static_cast<std::int8_t>(row.Int64(5)),
      .created_at = row.Int64(6),
      .updated_at = row.Int64(7),
  };
}

std::int64_t unixNow() { return absl::ToUnixSeconds(timex::Now()); }

}  // namespace

Result<Admin> Repository::getOne(std::string_view sql, database::Value key,
                                 std::source_location loc) const {
  // The default `loc` is evaluated where getOne is called, so passing it on reports GetByPhone or
  // GetByID instead of this line.
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<database::Row> row,
                            db_.QueryRow(sql, {std::move(key)}, loc));
  // A query that matches nothing still succeeds, so the empty optional needs its own test before
  // the dereference.
  if (!row.has_value()) return kErrAdminNotFound;
  return fromRow(*row);
}

Result<Admin> Repository::GetByPhone(std::string_view phone) const {
  return getOne(kSelectByPhone, phone);
}

Result<Admin> Repository::GetByID(std::uint64_t id) const { return getOne(kSelectByID, id); }

Result<std::int64_t> Repository::Count() const {
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<database::Row> row, db_.QueryRow(kCount));
  // COUNT(*) yields a row even for an empty table; the 0 only covers an answer without one.
  return row.has_value() ? row->Int64(0) : 0;
}

Status Repository::Create(Admin& admin) const {
  // The clock is read once, so both columns and the caller's copy hold the same second.
  const std::int64_t now = unixNow();
  VARDELLE_ASSIGN_OR_RETURN(const database::ExecResult r,
                            db_.Exec(kInsert, {admin.name, admin.phone, database::Secret(admin.password),
                                               admin.role, admin.status, now, now}));
  // Reached only after a successful insert: a failed Create leaves the id and times of `admin` as
  // they were.
  admin.id = r.last_insert_id;
  admin.created_at = now;
  admin.updated_at = now;
  return Status::Ok();
}

Status Repository::UpdatePassword(std::uint64_t id, std::string_view hash) const {
  // Values follow the placeholders, SET first and WHERE last, so id must stay at the end.
  VARDELLE_TRY(db_.Exec(kUpdatePassword, {database::Secret(std::string(hash)), unixNow(), id}));
  return Status::Ok();
}

// An empty table gives an empty vector, not kErrAdminNotFound.
Result<std::vector<Admin>> Repository::ListAll() const {
  VARDELLE_ASSIGN_OR_RETURN(const std::vector<database::Row> rows, db_.Query(kSelectAll));
  std::vector<Admin> admins;
  admins.reserve(rows.size());
  for (const database::Row& row : rows) admins.push_back(fromRow(row));
  return admins;
}

Status Repository::Delete(std::uint64_t id) const {
  VARDELLE_TRY(db_.Exec(kDelete, {id}));
  return Status::Ok();
}

Status Repository::UpdateRole(std::uint64_t id, std::int8_t role) const {
  VARDELLE_TRY(db_.Exec(kUpdateRole, {role, unixNow(), id}));
  return Status::Ok();
}

}  // namespace vardelle::auth
