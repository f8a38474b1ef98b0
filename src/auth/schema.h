#pragma once

#include "common/result.h"
#include "database/migrate.h"
#include "database/mysql.h"

// The table auth owns in the admin database, and the steps that start-up runs around its
// migration, under the migration lock so that instances started together take turns.
namespace vardelle::auth {

// The declaration of `admins` that the schema migration brings the admin database up to.
const database::Table& AdminTable();

// Before the migration: drops an `admins` table of the old layout (one with a `username`
// column), whose accounts cannot be carried over, so that the migration creates it anew.
// Errors: the server's.
Status DropLegacyAdminTable(database::MySQL& admin_db);

// After the migration: when no super administrator exists, promotes the account with the
// smallest id. Never fails the migration: a failed count counts as none, and a failed update
// is a warning in the log.
Status PromoteFirstSuperAdmin(database::MySQL& admin_db);

}  // namespace vardelle::auth
