// The steps start-up runs around the migration of `admins`, against the real MariaDB: the
// rebuild of an old-layout table and the promotion of a first super administrator.
#include "auth/schema.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "auth/model.h"
#include "auth/roles.h"
#include "database/migrate.h"
#include "logger/logger.h"
#include "startup/schema.h"
#include "support/test_env.h"

namespace vardelle::auth {
namespace {

using database::ColumnInfo;
using database::MySQL;
using database::Row;
using database::TableInfo;
using testing::TempDatabase;

// Runs the admin migration on throwaway databases and judges it by the rows it leaves and the log
// lines it writes. Each test first prepares a table with raw SQL, then calls MigrateAdmin inside
// Captured and searches the returned text for the messages below. Most tests then migrate a second
// time to show that a settled table is left alone. The last test runs several migrations at once
// on one database and counts the messages, so a repeated rebuild or promotion shows up as a second
// line.
constexpr std::string_view kLegacyLine = "检测到旧 admins 表（含 username 列），重建表结构";
constexpr std::string_view kPromoted = "提升为超级管理员";
// Ids and stamps are given explicitly, so a test decides which id is the smallest and can tell a
// row the migration stamped from one it left at 100.
constexpr std::string_view kInsert =
    "INSERT INTO admins (id, name, phone, role, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?)";
// The username column marks the old layout, and phone is absent, so the rebuild can be checked by
// looking for both columns.
constexpr std::string_view kCreateLegacy =
    "CREATE TABLE admins (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, username "
    "VARCHAR(64), password VARCHAR(255), role TINYINT)";

// The order matters: the logger is synced and stdio flushed after `fn` but before the capture is
// read, or late lines would be missing from the result.
std::string Captured(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  fn();
  logger::Sync();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// The search resumes one byte after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t Occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

bool HasColumn(MySQL& db, std::string_view name) {
  Result<std::optional<TableInfo>> info = database::InspectTable(db, kTableAdmins);
  EXPECT_TRUE(info.ok() && info->has_value());
  // A failed inspection and an absent table both return false, but the expectation above has
  // already failed the test, so that false cannot pass for a missing column.
  if (!info.ok() || !info->has_value()) return false;
  for (const ColumnInfo& c : (*info)->columns) {
    if (c.name == name) return true;
  }
  return false;
}

// The admin migration as start-up runs it.
Status MigrateAdmin(MySQL& db) { return database::AutoMigrate(db, startup::AdminSchema()); }

class AdminSchemaTest : public ::testing::Test {
 protected:
  TempDatabase database_;
  std::unique_ptr<MySQL> db_ = database_.Open();
};

TEST_F(AdminSchemaTest, LegacyAdminsTableIsRebuilt) {
  ASSERT_TRUE(db_->Exec(kCreateLegacy).ok());
  // This row gives the later count of 0 its meaning: the rebuild drops the old data instead of
  // carrying it over.
  ASSERT_TRUE(
      db_->Exec("INSERT INTO admins (username, password, role) VALUES (?, ?, ?)", {"old", "x", 1})
          .ok());

  Status migrated;
  const std::string out = Captured([&] { migrated = MigrateAdmin(*db_); });
  ASSERT_TRUE(migrated.ok()) << migrated.error().message();
  EXPECT_NE(out.find(kLegacyLine), std::string::npos) << out;

  EXPECT_FALSE(HasColumn(*db_, "username"));
  EXPECT_TRUE(HasColumn(*db_, "phone"));
  Result<std::optional<Row>> count = db_->QueryRow("SELECT COUNT(*) FROM admins");
  ASSERT_TRUE(count.ok() && count->has_value());
  EXPECT_EQ((*count)->Int64(0), 0);

  // The rebuilt table is of the current layout: a second start keeps it.
  const std::string again = Captured([&] { migrated = MigrateAdmin(*db_); });
  ASSERT_TRUE(migrated.ok());
  EXPECT_EQ(again.find("检测到旧 admins 表"), std::string::npos) << again;
}

TEST_F(AdminSchemaTest, SmallestIdIsPromotedWhenNoSuperAdminExists) {
  ASSERT_TRUE(MigrateAdmin(*db_).ok());
  // Id 7 goes in first and id 4 second, so picking the first inserted row would promote the wrong
  // account.
  ASSERT_TRUE(db_->Exec(kInsert, {7, "运营小王", "13800000007", 3, 100, 100}).ok());
  ASSERT_TRUE(db_->Exec(kInsert, {4, "观察员老李", "13800000004", 2, 100, 100}).ok());

  // Taken in whole seconds before the migration, so the new stamp may equal it. Hence the check
  // below is "not earlier" instead of "later".
  const std::int64_t before = absl::ToUnixSeconds(absl::Now());
  Status migrated;
  const std::string out = Captured([&] { migrated = MigrateAdmin(*db_); });
  ASSERT_TRUE(migrated.ok());
  EXPECT_NE(out.find("已将管理员 观察员老李 提升为超级管理员"), std::string::npos) << out;
  EXPECT_EQ(out.find("运营小王"), std::string::npos) << out;

  Result<std::vector<Row>> rows = db_->Query("SELECT id, role, updated_at FROM admins ORDER BY id");
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Int64(1), kRoleSuperAdmin);
  EXPECT_GE((*rows)[0].Int64(2), before);
  // The other row keeps both its role and its stamp of 100, so the promotion touched a single
  // account.
  EXPECT_EQ((*rows)[1].Int64(1), 3);
  EXPECT_EQ((*rows)[1].Int64(2), 100);

  // With a super administrator present nothing more happens.
  const std::string again = Captured([&] { migrated = MigrateAdmin(*db_); });
  ASSERT_TRUE(migrated.ok());
  EXPECT_EQ(again.find(kPromoted), std::string::npos) << again;
}

TEST_F(AdminSchemaTest, EmptyAdminsTablePromotesNobody) {
  Status migrated;
  const std::string out = Captured([&] { migrated = MigrateAdmin(*db_); });
  ASSERT_TRUE(migrated.ok());
  EXPECT_EQ(out.find(kPromoted), std::string::npos) << out;
  EXPECT_EQ(out.find("检测到旧 admins 表"), std::string::npos) << out;
}

// Instances started together take turns: exactly one of them rebuilds, exactly one promotes.
TEST_F(AdminSchemaTest, InstancesStartedTogetherRebuildAndPromoteOnce) {
  constexpr int kInstances = 6;
  struct Case {
    const char* name;
    std::function<void(MySQL&)> prepare;
    std::string_view line;
  };
  const Case cases[] = {
      {"old layout",
       [](MySQL& db) {
         ASSERT_TRUE(db.Exec(kCreateLegacy).ok());
         ASSERT_TRUE(db.Exec("INSERT INTO admins (username) VALUES ('old')").ok());
       },
       kLegacyLine},
      {"no super administrator",
       [](MySQL& db) {
         ASSERT_TRUE(MigrateAdmin(db).ok());
         ASSERT_TRUE(db.Exec(kInsert, {4, "运营甲", "13800000004", 2, 100, 100}).ok());
         ASSERT_TRUE(db.Exec(kInsert, {9, "运营乙", "13800000009", 2, 100, 100}).ok());
       },
       kPromoted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDatabase database;
    std::unique_ptr<MySQL> setup = database.Open();
    c.prepare(*setup);
    std::vector<std::unique_ptr<MySQL>> pools;
    // Each thread gets its own pool, as separate processes would have. The pools are opened before
    // the threads start, so connecting does not spread the migrations out in time.
    for (int i = 0; i < kInstances; ++i) pools.push_back(database.Open());
    // Sized beforehand, so each thread writes only its own element and no lock is needed.
    std::vector<Status> results(kInstances);
    const std::string out = Captured([&] {
      std::atomic<int> ready{0};
      // Declared after `ready`, so the threads are destroyed first: the jthread destructors join
      // while the counter still exists. All migrations have therefore ended before Captured syncs
      // the log.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kInstances; ++i) {
        threads.emplace_back([&, i] {
          // A simple barrier: no thread goes on until all six have counted themselves in, which
          // makes the migrations overlap.
          ready.fetch_add(1);
          while (ready.load() < kInstances) std::this_thread::yield();
          results[i] = MigrateAdmin(*pools[i]);
        });
      }
    });
    for (const Status& r : results) EXPECT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(Occurrences(out, c.line), 1u) << out;
    Result<std::optional<Row>> supers =
        setup->QueryRow("SELECT COUNT(*) FROM admins WHERE role = ?", {kRoleSuperAdmin});
    ASSERT_TRUE(supers.ok() && supers->has_value());
    // The old-layout case ends with an empty table, so there is nobody to promote and the count is
    // 0. In the other case id 4 is promoted and the count is 1.
    EXPECT_EQ((*supers)->Int64(0), c.line == kPromoted ? 1 : 0);
  }
}

}  // namespace
}  // namespace vardelle::auth
