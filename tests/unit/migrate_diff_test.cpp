#include <gtest/gtest.h>

#include "auth/schema.h"
#include "database/migrate.h"
#include "feedback/schema.h"
#include "ingest/schema.h"

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::database {
namespace {

// One column as the two servers report it for the same declaration.
struct Reported {
  const char* name;
  // Differs from the MySQL spelling in integer display widths, as in bigint(20), and in json,
  // which MariaDB keeps as longtext.
  const char* mariadb_type;
  const char* mysql_type;
  bool nullable;
  // MariaDB gives a default as SQL text: a string keeps its quotes, and a nullable column without
  // a default has the word NULL. That leaves std::nullopt for a NOT NULL column without a default.
  std::optional<std::string> mariadb_default;
  // MySQL gives the bare value, and std::nullopt means no default whether or not the column is
  // nullable. An empty string is a real default and must stay distinct from std::nullopt, as in
  // the password row.
  std::optional<std::string> mysql_default;
  const char* extra;
};

enum class Server { kMariaDB, kMySQL };

// Builds the answer of one server, so that a single list of rows serves both. Only type and
// default depend on the server; name, nullability, extra and indexes are shared. Row order becomes
// column order, which lets a test address a column by its position.
TableInfo Info(const std::vector<Reported>& columns, const std::vector<IndexInfo>& indexes,
               Server server) {
  TableInfo info;
  for (const Reported& r : columns) {
    const bool maria = server == Server::kMariaDB;
    info.columns.push_back(ColumnInfo{
        .name = r.name,
        .column_type = maria ? r.mariadb_type : r.mysql_type,
        .nullable = r.nullable,
        .column_default = maria ? r.mariadb_default : r.mysql_default,
        .extra = r.extra,
    });
  }
  info.indexes = indexes;
  return info;
}

// What MariaDB 10.11 reported for tables created from the declarations (checked on a real
// server), next to the MySQL 8 form of the same.
const std::vector<Reported> kAdminsReported = {
    {"id", "bigint(20) unsigned", "bigint unsigned", false, std::nullopt, std::nullopt,
     "auto_increment"},
    {"name", "varchar(64)", "varchar(64)", false, std::nullopt, std::nullopt, ""},
    {"phone", "varchar(32)", "varchar(32)", false, std::nullopt, std::nullopt, ""},
    {"password", "varchar(255)", "varchar(255)", true, "''", "", ""},
    {"role", "tinyint(4)", "tinyint", false, "2", "2", ""},
    {"status", "tinyint(4)", "tinyint", false, "1", "1", ""},
    {"created_at", "bigint(20)", "bigint", true, "NULL", std::nullopt, ""},
    {"updated_at", "bigint(20)", "bigint", true, "NULL", std::nullopt, ""},
};
// PRIMARY has to stay second: the DDL test passes element 1 alone to present an admins table
// without its phone index.
const std::vector<IndexInfo> kAdminsIndexes = {
    {.name = "idx_admins_phone", .unique = true, .columns = {"phone"}},
    {.name = "PRIMARY", .unique = true, .columns = {"id"}},
};

const std::vector<Reported> kEventsReported = {
    {"id", "bigint(20) unsigned", "bigint unsigned", false, std::nullopt, std::nullopt,
     "auto_increment"},
    {"device_id", "varchar(64)", "varchar(64)", true, "NULL", std::nullopt, ""},
    {"session_id", "varchar(64)", "varchar(64)", true, "NULL", std::nullopt, ""},
    {"app_version", "varchar(32)", "varchar(32)", true, "NULL", std::nullopt, ""},
    {"platform", "varchar(32)", "varchar(32)", true, "NULL", std::nullopt, ""},
    {"name", "varchar(64)", "varchar(64)", true, "NULL", std::nullopt, ""},
    {"props", "longtext", "json", true, "NULL", std::nullopt, ""},
    {"client_ts", "bigint(20)", "bigint", true, "NULL", std::nullopt, ""},
    {"received_at", "datetime(3)", "datetime(3)", true, "NULL", std::nullopt, ""},
    {"event_id", "varbinary(64)", "varbinary(64)", true, "NULL", std::nullopt, ""},
};
// The order of names within an index matters: one on device_id, received_at serves other lookups
// than one on received_at, device_id.
const std::vector<IndexInfo> kEventsIndexes = {
    {.name = "idx_events_device_received",
     .unique = false,
     .columns = {"device_id", "received_at"}},
    {.name = "idx_events_name_received", .unique = false, .columns = {"name", "received_at"}},
    {.name = "idx_events_received_at", .unique = false, .columns = {"received_at"}},
    {.name = "idx_events_received_scope_name",
     .unique = false,
     .columns = {"received_at", "platform", "app_version", "name"}},
    {.name = "PRIMARY", .unique = true, .columns = {"id"}},
    {.name = "uniq_events_device_event", .unique = true, .columns = {"device_id", "event_id"}},
};

// The difference test addresses these rows by position: 0 is id, 1 is device_id and 10 is status.
// If a row is inserted before one of them, the numbers there have to move too, or the case changes
// another column.
const std::vector<Reported> kFeedbacksReported = {
    {"id", "bigint(20) unsigned", "bigint unsigned", false, std::nullopt, std::nullopt,
     "auto_increment"},
    {"device_id", "varchar(64)", "varchar(64)", true, "NULL", std::nullopt, ""},
    {"app_version", "varchar(32)", "varchar(32)", true, "NULL", std::nullopt, ""},
    {"platform", "varchar(32)", "varchar(32)", true, "NULL", std::nullopt, ""},
    {"category", "varchar(32)", "varchar(32)", true, "NULL", std::nullopt, ""},
    {"content", "text", "text", true, "NULL", std::nullopt, ""},
    {"contact", "varchar(128)", "varchar(128)", true, "NULL", std::nullopt, ""},
    {"save_summary", "text", "text", true, "NULL", std::nullopt, ""},
    {"log_tail", "mediumtext", "mediumtext", true, "NULL", std::nullopt, ""},
    {"screenshot_path", "varchar(256)", "varchar(256)", true, "NULL", std::nullopt, ""},
    {"status", "varchar(16)", "varchar(16)", true, "'open'", "open", ""},
    {"admin_note", "text", "text", true, "NULL", std::nullopt, ""},
    {"created_at", "datetime(3)", "datetime(3)", true, "NULL", std::nullopt, ""},
    {"updated_at", "datetime(3)", "datetime(3)", true, "NULL", std::nullopt, ""},
};
// The case about letter case renames element 0, so idx_feedbacks_category has to stay first.
const std::vector<IndexInfo> kFeedbacksIndexes = {
    {.name = "idx_feedbacks_category", .unique = false, .columns = {"category"}},
    {.name = "idx_feedbacks_device_id", .unique = false, .columns = {"device_id"}},
    {.name = "idx_feedbacks_status", .unique = false, .columns = {"status"}},
    {.name = "PRIMARY", .unique = true, .columns = {"id"}},
};

// A mere difference in spelling taken for a change would alter the table again on every run, since
// the server would go on reporting its own form. Three tables on two servers make six comparisons,
// and each must give an empty list.
TEST(MigrateDiff, UnchangedDeclarationNeedsNoAlterOnEitherServer) {
  struct Case {
    // Brace initialization of the array extends the life of a temporary bound to this member, so a
    // table returned by value lasts through the loops.
    const Table& table;
    const std::vector<Reported>& columns;
    const std::vector<IndexInfo>& indexes;
  };
  const Case cases[] = {
      {auth::AdminTable(), kAdminsReported, kAdminsIndexes},
      {ingest::EventTable(), kEventsReported, kEventsIndexes},
      {feedback::FeedbackTable(), kFeedbacksReported, kFeedbacksIndexes},
  };
  for (const Case& c : cases) {
    for (Server server : {Server::kMariaDB, Server::kMySQL}) {
      Result<std::vector<std::string>> alters =
          AlterStatements(c.table, Info(c.columns, c.indexes, server));
      ASSERT_TRUE(alters.ok()) << alters.error().message();
      // The streamed message is evaluated only when the check fails, that is when the list has an
      // element, so taking element 0 is valid there.
      EXPECT_TRUE(alters->empty())
          << c.table.name << " on " << (server == Server::kMariaDB ? "MariaDB" : "MySQL") << ": "
          << (*alters)[0];
    }
  }
}

TEST(MigrateDiff, NormalizeTypeMakesBothServersAgree) {
  struct Case {
    const char* type;
    const char* want;
  };
  // Integer types lose their display width, even tinyint(1), while unsigned and zerofill stay
  // because they change the column. Lengths and precisions that do matter are kept, as in
  // varchar(64), decimal(10,2) and datetime(3); datetime(0) equals plain datetime. Letter case,
  // spaces and a character set or collation suffix do not count, and json becomes longtext, the
  // form MariaDB reports.
  const Case cases[] = {
      {"bigint(20) unsigned", "bigint unsigned"},
      {"bigint unsigned", "bigint unsigned"},
      {"BIGINT UNSIGNED", "bigint unsigned"},
      {"tinyint(4)", "tinyint"},
      {"tinyint(1)", "tinyint"},
      {"int(11)", "int"},
      {"integer", "int"},
      {"int (11) unsigned zerofill", "int unsigned zerofill"},
      {"json", "longtext"},
      {"longtext", "longtext"},
      {"varchar(64)", "varchar(64)"},
      {"varchar(64) CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci", "varchar(64)"},
      {"text  ", "text"},
      {"datetime(3)", "datetime(3)"},
      {"datetime(0)", "datetime"},
      {"decimal(10,2)", "decimal(10,2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeType(c.type), c.want) << c.type;
}

TEST(MigrateDiff, NormalizeDefaultMakesBothServersAgree) {
  struct Case {
    std::optional<std::string_view> literal;
    std::optional<std::string> want;
  };
  // Quoted and bare forms of a string meet in the bare form, with a doubled quote undone: 'it''s'
  // becomes it's. Two single quotes give an empty string, but the unquoted word NULL gives
  // std::nullopt. The spellings of the current time fall together, except that a precision such as
  // (3) is kept, because it is a different default.
  const Case cases[] = {
      {"'open'", "open"},
      {"open", "open"},
      {"''", ""},
      {"", ""},
      {"NULL", std::nullopt},
      {"null", std::nullopt},
      {std::nullopt, std::nullopt},
      {"2", "2"},
      {"'it''s'", "it's"},
      {"current_timestamp()", "current_timestamp"},
      {"CURRENT_TIMESTAMP", "current_timestamp"},
      {"now()", "current_timestamp"},
      {"current_timestamp(3)", "current_timestamp(3)"},
      {"CURRENT_TIMESTAMP(3)", "current_timestamp(3)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeDefault(c.literal), c.want) << c.literal.value_or("<none>");
  }
}

TEST(MigrateDiff, DifferencesBecomeAddAndModify) {
  const Table table = feedback::FeedbackTable();
  struct Case {
    const char* what;
    // Edits a report in the MariaDB form, so the defaults that the cases set are MariaDB text:
    // 'new' with its quotes, and NULL for none.
    std::function<void(TableInfo&)> change;
    std::vector<std::string> want;
  };
  // MODIFY COLUMN replaces the whole definition, so the statement repeats type, nullability and
  // default even if only one of them differs. That is why four different changes to status expect
  // this same text.
  const std::string modify_status =
      "ALTER TABLE `feedbacks` MODIFY COLUMN `status` varchar(16) NULL DEFAULT 'open'";
  const Case cases[] = {
      {"missing column",
       [](TableInfo& t) {
         // Removed by name, which leaves the other columns in place. The expected ADD COLUMN names
         // no position, so the server puts the restored column last.
         std::erase_if(t.columns, [](const ColumnInfo& c) { return c.name == "log_tail"; });
       },
       {"ALTER TABLE `feedbacks` ADD COLUMN `log_tail` mediumtext NULL"}},
      {"shorter type",
       [](TableInfo& t) { t.columns[10].column_type = "varchar(8)"; },
       {modify_status}},
      {"not null", [](TableInfo& t) { t.columns[10].nullable = false; }, {modify_status}},
      {"other default",
       [](TableInfo& t) { t.columns[10].column_default = "'new'"; },
       {modify_status}},
      {"no default", [](TableInfo& t) { t.columns[10].column_default = "NULL"; }, {modify_status}},
      {"lost auto increment",
       [](TableInfo& t) { t.columns[0].extra = ""; },
       {"ALTER TABLE `feedbacks` MODIFY COLUMN `id` bigint unsigned NOT NULL AUTO_INCREMENT"}},
      {"missing index",
       [](TableInfo& t) {
         // The expected statement asks for an in-place build without locking; a server that cannot
         // do this returns an error and does not fall back to a blocking copy.
         std::erase_if(t.indexes,
                       [](const IndexInfo& i) { return i.name == "idx_feedbacks_category"; });
       },
       {"ALTER TABLE `feedbacks` ADD INDEX `idx_feedbacks_category` (`category`), ALGORITHM=INPLACE, "
        "LOCK=NONE"}},
      {"names differ only in case",
       [](TableInfo& t) {
         // Column and index names ignore letter case on both servers. An exact comparison would
         // report device_id as missing, and adding it would fail as a duplicate.
         t.columns[1].name = "DEVICE_ID";
         t.indexes[0].name = "IDX_FEEDBACKS_CATEGORY";
       },
       {}},
      {"extra column and index are kept",
       [](TableInfo& t) {
         // What the server has beyond the declaration is left alone: no DROP is generated, so data
         // in a column that is no longer declared survives.
         t.columns.push_back(ColumnInfo{.name = "legacy",
                                        .column_type = "int(11)",
                                        .nullable = true,
                                        .column_default = "NULL",
                                        .extra = ""});
         t.indexes.push_back(
             IndexInfo{.name = "idx_legacy", .unique = false, .columns = {"legacy"}});
       },
       {}},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so that one case's edits do not leak into the next.
    TableInfo info = Info(kFeedbacksReported, kFeedbacksIndexes, Server::kMariaDB);
    c.change(info);
    Result<std::vector<std::string>> alters = AlterStatements(table, info);
    ASSERT_TRUE(alters.ok()) << c.what;
    EXPECT_EQ(*alters, c.want) << c.what;
  }
}

TEST(MigrateDiff, UniqueIndexAndCompositeKeyAreDeclaredInDDL) {
  TableInfo admins = Info(kAdminsReported, {kAdminsIndexes[1]}, Server::kMySQL);
  Result<std::vector<std::string>> alters = AlterStatements(auth::AdminTable(), admins);
  ASSERT_TRUE(alters.ok());
  EXPECT_EQ(*alters, std::vector<std::string>{
                         "ALTER TABLE `admins` ADD UNIQUE INDEX `idx_admins_phone` (`phone`), "
                         "ALGORITHM=INPLACE, LOCK=NONE"});

  Result<std::string> create = CreateTableStatement(ingest::DailyActiveTable());
  ASSERT_TRUE(create.ok());
  EXPECT_EQ(*create,
            "CREATE TABLE IF NOT EXISTS `daily_active` (`device_id` varchar(64) NOT NULL, `date` varchar(10) "
            "NOT NULL, `added_at` datetime(3) NULL, PRIMARY KEY (`device_id`,`date`), INDEX "
            "`idx_daily_active_date_device` (`date`,`device_id`), INDEX `idx_daily_active_date_added` "
            "(`date`,`added_at`))");

  Result<std::string> admins_create = CreateTableStatement(auth::AdminTable());
  ASSERT_TRUE(admins_create.ok());
  EXPECT_EQ(*admins_create,
            "CREATE TABLE IF NOT EXISTS `admins` (`id` bigint unsigned NOT NULL AUTO_INCREMENT, `name` "
            "varchar(64) NOT NULL, `phone` varchar(32) NOT NULL, `password` varchar(255) NULL "
            "DEFAULT '', `role` tinyint NOT NULL DEFAULT 2, `status` tinyint NOT NULL DEFAULT 1, "
            "`created_at` bigint NULL, `updated_at` bigint NULL, PRIMARY KEY (`id`), UNIQUE "
            "INDEX `idx_admins_phone` (`phone`))");
}

TEST(MigrateDiff, PrimaryKeyColumnCountsAsNotNull) {
  // Nothing is said here about nullability. By itself that means nullable, but SQL makes primary
  // key columns NOT NULL implicitly, and the server reports them so. The same pair therefore
  // matches inside a key and differs outside one; without this rule a key column would be modified
  // on every run.
  const Column declared{.name = "date", .type = "varchar(10)"};
  const ColumnInfo reported{.name = "date",
                            .column_type = "varchar(10)",
                            .nullable = false,
                            .column_default = std::nullopt,
                            .extra = ""};
  EXPECT_TRUE(ColumnMatches(declared, /*in_primary_key=*/true, reported));
  EXPECT_FALSE(ColumnMatches(declared, /*in_primary_key=*/false, reported));
}

TEST(MigrateDiff, MalformedDeclarationsAreRefused) {
  struct Case {
    const char* what;
    Table table;
    const char* error;
  };
  // Names, types and defaults go into the SQL as text, so each has to be well formed before a
  // statement is built. The bad default begins and ends with a quote, so looking at its two ends
  // is not enough: the quote after x already closes the string. An index without columns is
  // refused too.
  const Case cases[] = {
      {"table name", Table{.name = "t; DROP", .columns = {}, .primary_key = {}, .indexes = {}},
       "migrate: bad table name t; DROP"},
      {"column name",
       Table{.name = "t",
             .columns = {{.name = "a`b", .type = "int"}},
             .primary_key = {},
             .indexes = {}},
       "migrate: bad column name a`b"},
      {"type",
       Table{.name = "t",
             .columns = {{.name = "a", .type = "int; DROP"}},
             .primary_key = {},
             .indexes = {}},
       "migrate: bad type of column a"},
      {"default",
       Table{.name = "t",
             .columns = {{.name = "a", .type = "varchar(8)", .default_value = "'x'; DROP '"}},
             .primary_key = {},
             .indexes = {}},
       "migrate: bad default of column a"},
      {"index",
       Table{.name = "t",
             .columns = {},
             .primary_key = {},
             .indexes = {{.name = "idx", .columns = {}}}},
       "migrate: bad index idx"},
  };
  for (const Case& c : cases) {
    Result<std::string> create = CreateTableStatement(c.table);
    ASSERT_FALSE(create.ok()) << c.what;
    EXPECT_EQ(create.error().message(), c.error) << c.what;
    // Against an empty report every declared column and index counts as missing. The table name
    // case declares neither, so no statement would be due, and still it must fail: the name is
    // checked even when there is nothing to add.
    Result<std::vector<std::string>> alters = AlterStatements(c.table, TableInfo{});
    ASSERT_FALSE(alters.ok()) << c.what;
  }
}

}  // namespace
}  // namespace vardelle::database
