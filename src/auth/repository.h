#pragma once

#include <cstdint>
#include <source_location>
#include <string_view>
#include <vector>

#include "auth/model.h"
#include "common/result.h"
#include "database/mysql.h"

// The store of administrator accounts, one statement per operation.
namespace vardelle::auth {

// No row matched a single-account lookup.
inline constexpr ErrorKind kErrAdminNotFound{"admin not found", ErrorCategory::kNotFound};

// Reads and writes `admins` in the admin database. Holds no state of its own, so it is safe for
// concurrent use. Storage errors are returned as the database reported them.
class Repository {
 public:
  explicit Repository(database::MySQL& admin_db) : db_(admin_db) {}

  // The account with this phone (the lowest id should several match), or kErrAdminNotFound.
  Result<Admin> GetByPhone(std::string_view phone) const;
  // The account with this id, or kErrAdminNotFound.
  Result<Admin> GetByID(std::uint64_t id) const;
  // The number of accounts.
  Result<std::int64_t> Count() const;
  // Inserts `admin` (name, phone, password hash, role, status) with both times set to now, and
  // fills in its generated id and the times. A taken phone fails through the unique index.
  Status Create(Admin& admin) const;
  // Stores a new password hash; an id without a row changes nothing and is no error.
  Status UpdatePassword(std::uint64_t id, std::string_view hash) const;
  // Every account in id order.
  Result<std::vector<Admin>> ListAll() const;
  // Removes the row; an id without a row is no error.
  Status Delete(std::uint64_t id) const;
  // Stores a new role number; an id without a row is no error.
  Status UpdateRole(std::uint64_t id, std::int8_t role) const;

 private:
  // `loc` names the calling operation in the statement log.
  Result<Admin> getOne(std::string_view sql, database::Value key,
                       std::source_location loc = std::source_location::current()) const;

  database::MySQL& db_;
};

}  // namespace vardelle::auth
