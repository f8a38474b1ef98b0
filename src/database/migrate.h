#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "database/mysql.h"

// Additive schema migration from table declarations: tables are created, columns and indexes
// added, changed columns modified; nothing is ever dropped.
namespace vardelle::database {

// A declared column. `type` is SQL as written in DDL ("varchar(64)", "bigint unsigned", "json").
struct Column {
  std::string name;
  std::string type;
  bool not_null = false;
  // An SQL literal ("'open'", "2", "''"); none means no default.
  std::optional<std::string> default_value;
  bool auto_increment = false;
};

struct Index {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct Table {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::string> primary_key;
  std::vector<Index> indexes;
};

// A column as information_schema.COLUMNS reports it.
struct ColumnInfo {
  std::string name;
  std::string column_type;
  bool nullable = true;
  std::optional<std::string> column_default;
  std::string extra;
};

// An index as information_schema.STATISTICS reports it, columns in index order.
struct IndexInfo {
  std::string name;
  bool unique = false;
  std::vector<std::string> columns;
};

struct TableInfo {
  std::vector<ColumnInfo> columns;
  std::vector<IndexInfo> indexes;
};

// The comparable form of a column type, the same for a declaration and for what MariaDB 10.11
// or MySQL 8 report: lower case, no integer display width, json as longtext, no character set.
std::string NormalizeType(std::string_view type);

// The comparable form of a default: the literal's value without quotes, CURRENT_TIMESTAMP
// spelled one way, and none for no default or NULL.
std::optional<std::string> NormalizeDefault(std::optional<std::string_view> literal);

// True when the existing column already has the declared type, nullability, default and
// auto-increment (a primary-key column counts as not null).
bool ColumnMatches(const Column& declared, bool in_primary_key, const ColumnInfo& actual);

// CREATE TABLE IF NOT EXISTS for the declaration, without engine or character-set options.
Result<std::string> CreateTableStatement(const Table& table);

// The ALTER TABLE statements that bring `actual` up to the declaration, in declaration order:
// missing columns added, differing columns modified, missing indexes added. Empty when nothing
// differs.
Result<std::vector<std::string>> AlterStatements(const Table& table, const TableInfo& actual);

// What the current database holds of `table`; nullopt when it does not exist.
Result<std::optional<TableInfo>> InspectTable(MySQL& db, std::string_view table);

// Creates or updates one table, with the statement log off.
Status Migrate(MySQL& db, const Table& table);

struct MigrateOptions {
  // How long a migration waits while another instance migrates the same database.
  std::chrono::seconds lock_wait{std::chrono::seconds(60)};
};

// The name of the lock that serialises the migrations of `database` across instances.
std::string MigrationLockName(std::string_view database);

// Both schema migrations first take the database's migration lock (a server named lock, so
// instances started together migrate one after the other; freed if the holder dies) and
// release it when done. Every step is safe to repeat: a table, column or index that appeared
// meanwhile counts as done. Errors: kErrMigrationBusy after `lock_wait`, the server's.
inline constexpr ErrorKind kErrMigrationBusy{
    "migrate: another instance is still migrating this database"};

// The admin schema: rebuilds an `admins` table of the old layout (column `username`), migrates
// `admins`, and promotes the account with the smallest id when no super administrator exists.
Status AutoMigrate(MySQL& admin_db, const MigrateOptions& options = {});

// The game schema: feedbacks, events, devices, daily_active, daily_stats, in that order; the
// first failure stops it.
Status AutoMigrateGame(MySQL& game_db, const MigrateOptions& options = {});

}  // namespace vardelle::database
