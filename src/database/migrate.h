#pragma once

#include <chrono>
#include <functional>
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
// missing columns added, differing columns modified, missing indexes added online (", ALGORITHM=
// INPLACE, LOCK=NONE": writes go on while the index is built; where the server refuses that, the
// migration runs the statement without it). Empty when nothing differs.
Result<std::vector<std::string>> AlterStatements(const Table& table, const TableInfo& actual);

// What the current database holds of `table`; nullopt when it does not exist.
Result<std::optional<TableInfo>> InspectTable(MySQL& db, std::string_view table);

// Creates or updates one table, with the statement log off.
Status Migrate(MySQL& db, const Table& table);

struct MigrateOptions {
  // How long a migration waits while another instance migrates the same database.
  std::chrono::seconds lock_wait{std::chrono::seconds(60)};
};

// A step of the caller run on the migrating connection under the migration lock, on every
// start, so it must be safe to repeat; an error stops the migration and is returned.
using MigrationStep = std::function<Status(MySQL& db)>;

// What one database is brought up to: its tables, migrated in the given order, with the
// caller's steps before the first and after the last. The tables must outlive the migration.
struct Schema {
  std::vector<const Table*> tables;
  MigrationStep before;
  MigrationStep after;
};

// The name of the lock that serialises the migrations of `database` across instances.
std::string MigrationLockName(std::string_view database);

// A migration first takes the database's migration lock (a server named lock, so instances
// started together migrate one after the other; freed if the holder dies) and releases it when
// done. Every step is safe to repeat: a table, column or index that appeared meanwhile counts
// as done. Errors: kErrMigrationBusy after `lock_wait`, the server's.
inline constexpr ErrorKind kErrMigrationBusy{
    "migrate: another instance is still migrating this database"};

// Runs `schema.before`, migrates `schema.tables` in order and runs `schema.after`, all under
// the lock and with the statement log off; the first failure stops it.
Status AutoMigrate(MySQL& db, const Schema& schema, const MigrateOptions& options = {});

}  // namespace vardelle::database
