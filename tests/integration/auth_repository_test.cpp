// The account store against the real MariaDB.
#include "auth/repository.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "database/migrate.h"
#include "logger/logger.h"
#include "startup/schema.h"
#include "support/test_env.h"
#include "timex/timex.h"

namespace vardelle::auth {
namespace {

using testing::TempDatabase;

// Runs the account repository against a temporary MariaDB database that is created and migrated
// anew for each test, because gtest builds a new fixture object per test. The members are
// initialised in the order database, pool, repository, so the constructor body can already migrate
// through an open pool, and they are destroyed in reverse. Tests write through Insert and read
// back through the repository. They use raw SQL on the pool where they need a state the repository
// would not produce, such as a dropped table.
class AdminRepositoryTest : public ::testing::Test {
 protected:
  AdminRepositoryTest() {
    EXPECT_TRUE(timex::Init("UTC").ok());
    EXPECT_TRUE(database::AutoMigrate(*pool_, startup::AdminSchema()).ok());
  }

  // The record is a named variable because Create fills in its id. Callers compare the returned id
  // and created_at with what they later read back.
  Admin Insert(std::string phone, std::int8_t role = 2) {
    Admin a{.name = "N", .phone = std::move(phone), .password = "$2a$10$hash", .role = role,
            .status = 1};
    Status s = repo_.Create(a);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    return a;
  }

  TempDatabase database_;
  std::unique_ptr<database::MySQL> pool_ = database_.Open("debug");
  Repository repo_{*pool_};
};

TEST_F(AdminRepositoryTest, CreateReadsBackTheIdAndRoundTrips) {
  const Admin a = Insert("13800000001", 3);
  const Admin b = Insert("13800000002", 1);
  EXPECT_GT(a.id, 0u);
  // Consecutive ids hold because nothing else inserts into this test's own table between the two
  // calls.
  EXPECT_EQ(b.id, a.id + 1);

  Result<Admin> by_phone = repo_.GetByPhone("13800000002");
  ASSERT_TRUE(by_phone.ok());
  EXPECT_EQ(by_phone->id, b.id);
  EXPECT_EQ(by_phone->role, 1);
  EXPECT_EQ(by_phone->password, "$2a$10$hash");
  Result<Admin> by_id = repo_.GetByID(a.id);
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(by_id->phone, "13800000001");
  EXPECT_EQ(by_id->role, 3);
  EXPECT_EQ(by_id->created_at, a.created_at);
}

TEST_F(AdminRepositoryTest, MissingAccountsAreTheNotFoundCondition) {
  Result<Admin> by_phone = repo_.GetByPhone("nobody");
  ASSERT_FALSE(by_phone.ok());
  EXPECT_TRUE(by_phone.error().Is(kErrAdminNotFound));
  // This is 2^64 - 1, so the lookup also covers an id that no signed 64-bit parameter could carry.
  Result<Admin> by_id = repo_.GetByID(18446744073709551615ull);
  ASSERT_FALSE(by_id.ok());
  EXPECT_TRUE(by_id.error().Is(kErrAdminNotFound));
}

TEST_F(AdminRepositoryTest, StorageFailuresAreNotNotFound) {
  // Without its table every statement fails, which must stay distinguishable from a query that ran
  // and matched no row.
  ASSERT_TRUE(pool_->Exec("DROP TABLE admins").ok());
  Result<Admin> by_id = repo_.GetByID(1);
  ASSERT_FALSE(by_id.ok());
  EXPECT_FALSE(by_id.error().Is(kErrAdminNotFound));
  EXPECT_FALSE(repo_.Count().ok());
  EXPECT_FALSE(repo_.ListAll().ok());
}

TEST_F(AdminRepositoryTest, DuplicatePhoneFailsThroughTheUniqueIndex) {
  Insert("13800000001");
  Admin dup{.name = "Dup", .phone = "13800000001", .password = "", .role = 2, .status = 1};
  Status s = repo_.Create(dup);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(database::IsDuplicateKey(s.error())) << s.error().message();
}

TEST_F(AdminRepositoryTest, UpdatesOfMissingRowsAreNoErrors) {
  EXPECT_TRUE(repo_.UpdatePassword(99, "$2a$10$x").ok());
  EXPECT_TRUE(repo_.UpdateRole(99, 3).ok());
  EXPECT_TRUE(repo_.Delete(99).ok());
  Result<std::int64_t> n = repo_.Count();
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
}

TEST_F(AdminRepositoryTest, UpdatesTouchOnlyTheirRowAndStampIt) {
  const Admin a = Insert("13800000001");
  const Admin b = Insert("13800000002");
  // Set both stamps back to 1, or an update within the same second as the insert could not be told
  // from no stamp at all.
  ASSERT_TRUE(pool_->Exec("UPDATE admins SET updated_at = 1").ok());

  ASSERT_TRUE(repo_.UpdateRole(a.id, 3).ok());
  ASSERT_TRUE(repo_.UpdatePassword(b.id, "$2a$10$other").ok());
  Result<std::vector<Admin>> all = repo_.ListAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 2u);
  // Reading by index relies on ListAll returning the smaller id first.
  EXPECT_EQ((*all)[0].id, a.id);
  EXPECT_EQ((*all)[0].role, 3);
  EXPECT_EQ((*all)[0].password, "$2a$10$hash");
  EXPECT_GT((*all)[0].updated_at, 1);
  EXPECT_EQ((*all)[1].role, 2);
  EXPECT_EQ((*all)[1].password, "$2a$10$other");
  EXPECT_GT((*all)[1].updated_at, 1);

  ASSERT_TRUE(repo_.Delete(a.id).ok());
  all = repo_.ListAll();
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].id, b.id);
}

TEST_F(AdminRepositoryTest, StatementLogMasksPasswordHashes) {
  const Admin a = Insert("13800000001");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(repo_.UpdatePassword(a.id, "$2a$10$SECRETHASHTEXT").ok());
  Admin b{.name = "B", .phone = "13800000002", .password = "$2a$10$OTHERHASHTEXT", .role = 2,
          .status = 1};
  ASSERT_TRUE(repo_.Create(b).ok());
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  // These two matches prove that the statements were logged. Otherwise the search for the hash
  // would also pass on empty output. Both hashes end in HASHTEXT, so one search covers them.
  EXPECT_NE(out.find("UPDATE admins"), std::string::npos) << out;
  EXPECT_NE(out.find("INSERT INTO admins"), std::string::npos) << out;
  EXPECT_EQ(out.find("HASHTEXT"), std::string::npos) << out;
}

}  // namespace
}  // namespace vardelle::auth
