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

}  // namespace
}  // namespace vardelle::database
