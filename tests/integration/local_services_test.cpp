#include <gtest/gtest.h>

#include <string>

#include "database/mysql.h"
#include "support/test_env.h"

namespace vardelle::database {
namespace {

// A MariaDB that starts removes the #sql* files of its temporary directory; a private server
// sharing /tmp with another would remove that server's temporary tables in use.
TEST(LocalServices, TestMariaDBHasATemporaryDirectoryOfItsOwn) {
  ::vardelle::testing::TempDatabase db;
  auto pool = db.Open();
  Result<std::optional<Row>> row = pool->QueryRow("SELECT @@tmpdir");
  ASSERT_TRUE(row.ok()) << row.error().message();
  ASSERT_TRUE(row->has_value());
  const std::string tmpdir = (*row)->String(0);
  EXPECT_NE(tmpdir, "/tmp");
  EXPECT_NE(tmpdir.find("/.run/test/"), std::string::npos) << tmpdir;
}

// The run profile's pool is sized for the machine; the test profile's stays at MariaDB's
// default, as several test servers share one machine.
TEST(LocalServices, TestMariaDBKeepsASmallBufferPool) {
  ::vardelle::testing::TempDatabase db;
  auto pool = db.Open();
  Result<std::optional<Row>> row = pool->QueryRow("SELECT @@innodb_buffer_pool_size");
  ASSERT_TRUE(row.ok()) << row.error().message();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->Int64(0), 128 * 1024 * 1024);
}

}  // namespace
}  // namespace vardelle::database
