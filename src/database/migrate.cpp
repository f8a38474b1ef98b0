/*
 * Brings the tables of a database up to their declared form. AutoMigrate takes the migration lock,
 * then runs the schema's before hook, Migrate for each table, and the after hook, stopping at the
 * first error. Migrate reads the live table from information_schema and builds either one CREATE
 * or the ALTERs that close the gap. Declared and reported columns are compared in a normalized
 * form, because servers spell the same type or default differently. Nothing is dropped: columns
 * and indexes that exist but are not declared stay as they are.
 */
#include "database/migrate.h"

#include <algorithm>
#include <cctype>

namespace vardelle::database {
namespace {

constexpr std::string_view kTableExists =
    "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
    "TABLE_NAME = ?";
constexpr std::string_view kTableColumns =
    "SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA FROM "
    "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY "
    "ORDINAL_POSITION";
// InspectTable groups neighbouring rows into one index, so it relies on this order; the sequence
// number keeps the columns in index order.
constexpr std::string_view kTableIndexes =
    "SELECT INDEX_NAME, NON_UNIQUE, COLUMN_NAME FROM information_schema.STATISTICS WHERE "
    "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ? ORDER BY INDEX_NAME, SEQ_IN_INDEX";

template <typename... Parts>
std::string Cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

// The cast matters: a negative char passed to the C character functions is undefined behaviour.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

bool SameName(std::string_view a, std::string_view b) { return ToLower(a) == ToLower(b); }

// Returns a view into the caller's text, which must outlive it.
std::string_view Strip(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Turns the statement log of `db` off for the life of the guard.
class QuietLog {
 public:
  // Guards may nest: the one in Migrate saves and restores kOff inside AutoMigrate's, and the
  // outer one brings back the caller's setting, on early returns too.
  explicit QuietLog(MySQL& db) : db_(db), saved_(db.statement_log()) {
    db_.set_statement_log(StatementLog::kOff);
  }
  ~QuietLog() { db_.set_statement_log(saved_); }
  QuietLog(const QuietLog&) = delete;
  QuietLog& operator=(const QuietLog&) = delete;

 private:
  MySQL& db_;
  StatementLog saved_;
};

// Declarations come from code, but DDL cannot bind identifiers: refuse anything unusual.
bool IsIdentifier(std::string_view name) {
  // 64 characters is the server's limit for these names. A backtick is refused here, which is why
  // Quote can wrap a name without escaping.
  return !name.empty() && name.size() <= 64 &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsAlnum(c) || c == '_'; });
}

// Accepts text such as decimal(10,2) or bigint unsigned. Quotes are refused, so an enum with its
// value list cannot be declared.
bool IsTypeText(std::string_view type) {
  return !type.empty() && std::all_of(type.begin(), type.end(), [](char c) {
    return IsAlnum(c) || c == '(' || c == ')' || c == ',' || c == ' ' || c == '_';
  });
}

bool IsDefaultLiteral(std::string_view literal) {
  if (literal.size() >= 2 && literal.front() == '\'' && literal.back() == '\'') {
    const std::string_view inner = literal.substr(1, literal.size() - 2);
    // Only doubled quotes inside, so the literal cannot end early.
    for (std::size_t i = 0; i < inner.size(); ++i) {
      // A backslash could escape the closing quote and let the literal run on into the statement.
      if (inner[i] == '\\') return false;
      // 'it''s' passes, because the second quote of the pair is skipped; 'it's' fails at the lone
      // quote.
      if (inner[i] == '\'') {
        if (i + 1 >= inner.size() || inner[i + 1] != '\'') return false;
        ++i;
      }
    }
    return true;
  }
  // Unquoted, 0 and CURRENT_TIMESTAMP(3) pass, while -1 or 0.5 must be written in quotes. A comma
  // would start another item in the column list.
  return IsTypeText(literal) && literal.find(',') == std::string_view::npos;
}

std::string Quote(std::string_view name) { return Cat("`", name, "`"); }

std::string ColumnList(const std::vector<std::string>& columns) {
  std::string out;
  for (const std::string& c : columns) {
    if (!out.empty()) out += ',';
    out += Quote(c);
  }
  return out;
}

bool InPrimaryKey(const Table& table, std::string_view column) {
  return std::any_of(table.primary_key.begin(), table.primary_key.end(),
                     [&](const std::string& c) { return SameName(c, column); });
}

Status Validate(const Table& table) {
  if (!IsIdentifier(table.name)) return Error("migrate: bad table name " + table.name);
  for (const Column& c : table.columns) {
    if (!IsIdentifier(c.name)) return Error("migrate: bad column name " + c.name);
    if (!IsTypeText(c.type)) return Error("migrate: bad type of column " + c.name);
    if (c.default_value && !IsDefaultLiteral(*c.default_value)) {
      return Error("migrate: bad default of column " + c.name);
    }
  }
  for (const std::string& c : table.primary_key) {
    if (!IsIdentifier(c)) return Error("migrate: bad primary key column " + c);
  }
  for (const Index& index : table.indexes) {
    if (!IsIdentifier(index.name) || index.columns.empty()) {
      return Error("migrate: bad index " + index.name);
    }
    for (const std::string& c : index.columns) {
      if (!IsIdentifier(c)) return Error("migrate: bad index column " + c);
    }
  }
  return Status::Ok();
}

std::string ColumnDefinition(const Column& column, bool in_primary_key) {
  std::string def = Cat(Quote(column.name), " ", column.type);
  // The server makes primary key columns NOT NULL whatever was declared. ColumnMatches applies the
  // same rule, or such a column would look changed on every run.
  def += column.not_null || in_primary_key ? " NOT NULL" : " NULL";
  if (column.default_value) def += Cat(" DEFAULT ", *column.default_value);
  if (column.auto_increment) def += " AUTO_INCREMENT";
  return def;
}

std::string IndexDefinition(const Index& index) {
  return Cat(index.unique ? "UNIQUE INDEX " : "INDEX ", Quote(index.name), " (",
             ColumnList(index.columns), ")");
}

std::string CollapseSpaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (IsSpace(c)) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += Lower(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Server errors that mean an ALTER's addition is already there.
constexpr unsigned int kDuplicateColumn = 1060;
constexpr unsigned int kDuplicateIndex = 1061;
// Server errors that refuse the online clauses for this table or operation.
constexpr unsigned int kAlterNotSupported = 1845;
constexpr unsigned int kAlterNotSupportedReason = 1846;

// An index is built while writes go on; the server refuses the statement rather than lock the
// table when it cannot. MariaDB and MySQL 8 both accept this spelling.
constexpr std::string_view kOnline = ", ALGORITHM=INPLACE, LOCK=NONE";

Result<ExecResult> ExecAlter(MySQL& db, std::string_view sql) {
  Result<ExecResult> r = db.Exec(sql);
  // Only statements that end in the online clauses, the index builds, can get a second try; the
  // suffix must therefore stay last in the statement.
  if (r.ok() || !sql.ends_with(kOnline)) return r;
  const unsigned int code = ErrorCode(r.error());
  if (code != kAlterNotSupported && code != kAlterNotSupportedReason) return r;
  // Not possible online here (another engine, say): the index is still needed.
  return db.Exec(sql.substr(0, sql.size() - kOnline.size()));
}

// Each DDL statement commits on its own, so those before a failure stay done. The next run
// compares afresh and issues just what is still needed.
Status RunAll(MySQL& db, const std::vector<std::string>& statements) {
  for (const std::string& sql : statements) {
    Result<ExecResult> r = ExecAlter(db, sql);
    if (r.ok()) continue;
    // Another migrator got there first: the addition is done.
    const unsigned int code = ErrorCode(r.error());
    if (code == kDuplicateColumn || code == kDuplicateIndex) continue;
    return r.error();
  }
  return Status::Ok();
}

// Holds the migration lock of `db` for the life of the guard.
Result<NamedLock> LockForMigration(MySQL& db, const MigrateOptions& options) {
  Result<NamedLock> lock = db.Lock(MigrationLockName(db.database()), options.lock_wait);
  // Gives a lock held elsewhere its own error, so callers can tell it from a failure of the lock
  // call, which passes through unchanged.
  if (!lock.ok() && lock.error().Is(kErrLockTimeout)) return kErrMigrationBusy;
  return lock;
}

}  // namespace

// The result is meant for comparing, not for DDL: both sides go through here and only equality
// counts. For example, BIGINT(20) UNSIGNED becomes bigint unsigned, and BOOL and tinyint(1) both
// become tinyint.
std::string NormalizeType(std::string_view type) {
  std::string t = CollapseSpaces(type);
  // Character set and collation belong to the table defaults, not to the declared type.
  for (std::string_view marker : {" character set ", " charset ", " collate "}) {
    if (const std::size_t at = t.find(marker); at != std::string::npos) t.erase(at);
  }
  // Also "int (11)" written with a space.
  if (const std::size_t at = t.find(" ("); at != std::string::npos) t.erase(at, 1);

  // Splits varchar(64) into varchar and (64), and int unsigned into int and the rest with its
  // leading space. Without a bracket or space the whole text is the base.
  const std::size_t base_end = t.find_first_of("( ");
  std::string base = t.substr(0, base_end);
  std::string rest = base_end == std::string::npos ? "" : t.substr(base_end);
  if (base == "integer") base = "int";
  if (base == "bool" || base == "boolean") base = "tinyint";
  if (base == "json") base = "longtext";  // MariaDB keeps json as longtext with a check
  const bool integer = base == "tinyint" || base == "smallint" || base == "mediumint" ||
                       base == "int" || base == "bigint";
  if (integer && !rest.empty() && rest.front() == '(') {
    // Display widths ("bigint(20)", "tinyint(4)") are gone from MySQL 8's reports.
    const std::size_t close = rest.find(')');
    // What follows the bracket is kept, since unsigned changes the type: int(10) unsigned leaves
    // unsigned as the rest.
    rest = close == std::string::npos ? "" : rest.substr(close + 1);
  }
  if (rest == " signed") rest.clear();
  if (base == "datetime" || base == "timestamp" || base == "time") {
    // Zero fractional digits is the default, so datetime(0) equals datetime, while datetime(3)
    // remains different.
    if (rest == "(0)") rest.clear();
  }
  return base + rest;
}

std::optional<std::string> NormalizeDefault(std::optional<std::string_view> literal) {
  if (!literal) return std::nullopt;
  const std::string_view v = Strip(*literal);
  // An explicit NULL default means the same as none, and MariaDB reports it as this text.
  if (SameName(v, "null")) return std::nullopt;
  // MariaDB reports string defaults in quotes and MySQL without them, so the quotes come off and
  // the escapes are undone: 'it''s' becomes it's.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    const std::string_view inner = v.substr(1, v.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < inner.size(); ++i) {
      if ((inner[i] == '\'' || inner[i] == '\\') && i + 1 < inner.size()) {
        out += inner[++i];
      } else {
        out += inner[i];
      }
    }
    return out;
  }
  const std::string lower = ToLower(v);
  for (std::string_view now : {"current_timestamp", "now", "localtimestamp", "localtime"}) {
    if (lower == now || lower == Cat(now, "()")) return "current_timestamp";
    // Keeps the precision: NOW(3) becomes current_timestamp(3), which differs from plain
    // current_timestamp.
    if (lower.starts_with(Cat(now, "(")) && lower.ends_with(")")) {
      return Cat("current_timestamp", lower.substr(now.size()));
    }
  }
  return std::string(v);
}

bool ColumnMatches(const Column& declared, bool in_primary_key, const ColumnInfo& actual) {
  if (NormalizeType(declared.type) != NormalizeType(actual.column_type)) return false;
  const bool declared_nullable = !(declared.not_null || in_primary_key);
  if (declared_nullable != actual.nullable) return false;
  const std::optional<std::string_view> actual_default =
      actual.column_default ? std::optional<std::string_view>(*actual.column_default)
                            : std::nullopt;
  const std::optional<std::string_view> declared_default =
      declared.default_value ? std::optional<std::string_view>(*declared.default_value)
                             : std::nullopt;
  if (NormalizeDefault(declared_default) != NormalizeDefault(actual_default)) return false;
  // Only auto_increment is looked for in the extra text; other words there do not count as a
  // difference.
  const bool actual_auto = ToLower(actual.extra).find("auto_increment") != std::string::npos;
  return declared.auto_increment == actual_auto;
}

Result<std::string> CreateTableStatement(const Table& table) {
  VARDELLE_TRY(Validate(table));
  std::vector<std::string> parts;
  for (const Column& c : table.columns) {
    parts.push_back(ColumnDefinition(c, InPrimaryKey(table, c.name)));
  }
  if (!table.primary_key.empty()) {
    parts.push_back(Cat("PRIMARY KEY (", ColumnList(table.primary_key), ")"));
  }
  for (const Index& index : table.indexes) parts.push_back(IndexDefinition(index));
  // IF NOT EXISTS covers a table that another migrator creates between the inspection and this
  // statement.
  std::string sql = Cat("CREATE TABLE IF NOT EXISTS ", Quote(table.name), " (");
  for (std::size_t i = 0; i < parts.size(); ++i) sql += Cat(i == 0 ? "" : ", ", parts[i]);
  return sql + ")";
}

Result<std::vector<std::string>> AlterStatements(const Table& table, const TableInfo& actual) {
  VARDELLE_TRY(Validate(table));
  std::vector<std::string> out;
  const std::string prefix = Cat("ALTER TABLE ", Quote(table.name), " ");
  // Columns go before indexes, because a new index may name a column added by an earlier statement
  // of the same list.
  for (const Column& c : table.columns) {
    const bool pk = InPrimaryKey(table, c.name);
    auto found = std::find_if(actual.columns.begin(), actual.columns.end(),
                              [&](const ColumnInfo& a) { return SameName(a.name, c.name); });
    if (found == actual.columns.end()) {
      out.push_back(Cat(prefix, "ADD COLUMN ", ColumnDefinition(c, pk)));
    } else if (!ColumnMatches(c, pk, *found)) {
      // MODIFY replaces the whole definition, so it restates every declared attribute; one left
      // out would be lost.
      out.push_back(Cat(prefix, "MODIFY COLUMN ", ColumnDefinition(c, pk)));
    }
  }
  for (const Index& index : table.indexes) {
    // Indexes are matched by name alone. A change to an index's columns or uniqueness needs a new
    // name to be built.
    const bool exists =
        std::any_of(actual.indexes.begin(), actual.indexes.end(),
                    [&](const IndexInfo& a) { return SameName(a.name, index.name); });
    if (!exists) out.push_back(Cat(prefix, "ADD ", IndexDefinition(index), kOnline));
  }
  return out;
}

Result<std::optional<TableInfo>> InspectTable(MySQL& db, std::string_view table) {
  VARDELLE_ASSIGN_OR_RETURN(std::optional<Row> exists, db.QueryRow(kTableExists, {table}));
  // A missing table is an empty optional, not an error, and tells Migrate to create it.
  if (!exists.has_value() || exists->Int64(0) == 0) return std::optional<TableInfo>();

  TableInfo info;
  VARDELLE_ASSIGN_OR_RETURN(std::vector<Row> columns, db.Query(kTableColumns, {table}));
  for (const Row& r : columns) {
    info.columns.push_back(ColumnInfo{
        .name = r.String(0),
        .column_type = r.String(1),
        .nullable = r.String(2) == "YES",
        .column_default = r.OptString(3),
        .extra = r.String(4),
    });
  }
  VARDELLE_ASSIGN_OR_RETURN(std::vector<Row> indexes, db.Query(kTableIndexes, {table}));
  for (const Row& r : indexes) {
    const std::string name = r.String(0);
    // Rows arrive one per index column, so a new name starts a new index: two rows for one name,
    // with columns a and b, give one entry holding both.
    if (info.indexes.empty() || info.indexes.back().name != name) {
      info.indexes.push_back(IndexInfo{.name = name, .unique = r.Int64(1) == 0, .columns = {}});
    }
    info.indexes.back().columns.push_back(r.String(2));
  }
  return std::optional<TableInfo>(std::move(info));
}

// Takes no lock itself. Called alone, it relies on IF NOT EXISTS and on RunAll accepting
// duplicates when another migrator works on the same table.
Status Migrate(MySQL& db, const Table& table) {
  QuietLog quiet(db);
  VARDELLE_ASSIGN_OR_RETURN(std::optional<TableInfo> actual, InspectTable(db, table.name));
  if (!actual.has_value()) {
    VARDELLE_ASSIGN_OR_RETURN(std::string create, CreateTableStatement(table));
    return RunAll(db, {create});
  }
  VARDELLE_ASSIGN_OR_RETURN(std::vector<std::string> alters, AlterStatements(table, *actual));
  return RunAll(db, alters);
}

std::string MigrationLockName(std::string_view database) { return LockName("migrate", database); }

Status AutoMigrate(MySQL& db, const Schema& schema, const MigrateOptions& options) {
  // Taken before any table is inspected, so a second migrator waits and then sees the finished
  // tables. It is declared first and released last, after the hooks and the log setting's return.
  VARDELLE_ASSIGN_OR_RETURN(NamedLock lock, LockForMigration(db, options));
  QuietLog quiet(db);
  if (schema.before) {
    VARDELLE_TRY(schema.before(db));
  }
  for (const Table* table : schema.tables) {
    VARDELLE_TRY(Migrate(db, *table));
  }
  // Runs only once every table has been migrated, so it can count on the declared columns being
  // there.
  if (schema.after) return schema.after(db);
  return Status::Ok();
}

}  // namespace vardelle::database
