// First-administrator seeding at start-up, against the real MariaDB, with the log captured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/password.h"
#include "auth/repository.h"
#include "auth/roles.h"
#include "auth/seed.h"
#include "database/migrate.h"
#include "logger/logger.h"
#include "logger/testing.h"
#include "startup/schema.h"
#include "support/test_env.h"
#include "timex/timex.h"

namespace vardelle::auth {
namespace {

using testing::TempDatabase;

// Calls SeedInitialAdmin on real databases and compares the log entries it writes with an exact
// expected list. Captured collects all standard output, and Entries reduces it to level and
// message, so an unexpected extra entry fails a test as surely as a missing one. The raw output is
// kept as well, because the statement log and the error fields in it show which queries ran and
// whether a password or hash leaked. Repository results then confirm what was stored.
struct Entry {
  std::string level;
  std::string message;
  bool operator==(const Entry&) const = default;
};

// gtest finds this operator through the type's namespace and uses it to print entries when a
// comparison fails.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << e.level << " " << e.message;
}

// Everything written to standard output while `fn` runs: log entries and the statement log.
std::string Captured(const std::function<void()>& fn) {
  ::testing::internal::CaptureStdout();
  // Called after the capture has begun, when descriptor 1 already leads to the capture, so the
  // logger's output lands there too.
  logger::InitForTest(logger::Level::kDebug, STDOUT_FILENO);
  fn();
  logger::Sync();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// The operational log entries ("hh:mm:ss<TAB>LEVEL<TAB>message[<TAB>fields]") in `output`.
std::vector<Entry> Entries(const std::string& output) {
  std::vector<Entry> out;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Cuts the line at each tab. "10:00:00<TAB>WARN<TAB>text<TAB>k=v" gives four parts, with the
    // level in parts[1] and the message in parts[2].
    for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
      parts.push_back(line.substr(start, tab - start));
    }
    // What follows the last tab, or the whole line if it has none.
    parts.push_back(line.substr(start));
    // Guards the two index accesses below and drops lines that are too short to be log entries.
    if (parts.size() < 3) continue;
    // A line with enough tabs still counts only if its second part is a level. Trailing fields are
    // left out, so expected entries need not spell out error text.
    if (parts[1] == "DEBUG" || parts[1] == "INFO" || parts[1] == "WARN" || parts[1] == "ERROR") {
      out.push_back({parts[1], parts[2]});
    }
  }
  return out;
}

class SeedInitialAdminTest : public ::testing::Test {
 protected:
  SeedInitialAdminTest() {
    EXPECT_TRUE(timex::Init("UTC").ok());
    EXPECT_TRUE(database::AutoMigrate(*pool_, startup::AdminSchema()).ok());
  }

  std::int64_t Count() {
    Result<std::int64_t> n = repo_.Count();
    EXPECT_TRUE(n.ok());
    // -1 can never be a row count, so a comparison made by the caller fails as well.
    return n.ok() ? *n : -1;
  }

  void AddExisting() {
    Result<std::string> hash = HashPassword("Existing1");
    ASSERT_TRUE(hash.ok());
    Admin a{.name = "Existing", .phone = "13000000000", .password = *hash, .role = kRoleOperator,
            .status = 1};
    ASSERT_TRUE(repo_.Create(a).ok());
  }

  // Seeds with the statement log on, so that what reaches standard output can be checked too.
  std::string Seed(std::string_view name, std::string_view phone, std::string_view password) {
    return Captured([&] { SeedInitialAdmin(repo_, hasher_, name, phone, password); });
  }

  // Declaration order is construction order: the pool needs the database and the repository needs
  // the pool. The "debug" level turns on the statement log that the leak checks read.
  TempDatabase database_;
  std::unique_ptr<database::MySQL> pool_ = database_.Open("debug");
  Repository repo_{*pool_};
  Hasher hasher_{{.threads = 1}};
};

TEST_F(SeedInitialAdminTest, FirstStartCreatesTheSuperAdminAndTheSecondIsSilent) {
  // The strength rule does not apply to the configured password.
  constexpr std::string_view kPassword = "seedpass";
  const std::string first = Seed("Root", "13800000000", kPassword);
  EXPECT_EQ(Entries(first),
            (std::vector<Entry>{{"INFO", "[OK] 初始管理员已创建 (Root / 13800000000)"}}))
      << first;

  Result<Admin> admin = repo_.GetByPhone("13800000000");
  ASSERT_TRUE(admin.ok());
  EXPECT_EQ(admin->name, "Root");
  EXPECT_EQ(admin->role, kRoleSuperAdmin);
  EXPECT_EQ(admin->status, 1);
  // The stored value is a salted hash, so it is checked by comparing the password against it and
  // not by equality of text.
  EXPECT_TRUE(ComparePassword(admin->password, kPassword));
  EXPECT_GT(admin->created_at, 0);
  EXPECT_EQ(admin->created_at, admin->updated_at);
  EXPECT_EQ(hasher_.completed(), 1u) << "hashed on the pool";

  // Neither the password nor its hash reaches the output, the statement log included.
  EXPECT_NE(first.find("INSERT INTO admins"), std::string::npos) << first;
  // The INSERT found above shows that the statement log was on. Without it these searches could
  // pass on output that never held the statement.
  EXPECT_EQ(first.find(kPassword), std::string::npos) << first;
  EXPECT_EQ(first.find(admin->password), std::string::npos) << first;
  EXPECT_EQ(first.find("$2a$"), std::string::npos) << first;

  const std::string second = Seed("Root", "13800000000", kPassword);
  // Even with the same settings the second call logs nothing at all, since an account now exists.
  EXPECT_EQ(Entries(second), std::vector<Entry>{}) << second;
  EXPECT_EQ(Count(), 1);
}

TEST_F(SeedInitialAdminTest, MissingSettingsAreWarnedInTheirOrder) {
  struct Case {
    std::string_view name;
    std::string_view phone;
    std::string_view password;
    bool existing;
    std::vector<Entry> want;
  };
  const Entry no_name{"WARN", "init_admin 未配置 name 或 phone，跳过初始管理员创建"};
  const Entry no_password{"WARN", "init_admin 未配置 password，跳过初始管理员创建（无密码将无法登录）"};
  // The rows fix the order of the checks. Missing name or phone warns even when an account exists,
  // so that check precedes the count. A missing password warns only on an empty table, so that
  // check follows the count.
  const Case cases[] = {
      {"", "13800000000", "Seed1pass", false, {no_name}},
      {"Root", "", "Seed1pass", false, {no_name}},
      {"", "", "", true, {no_name}},
      {"Root", "13800000000", "", false, {no_password}},
      // The count comes first: with accounts present nothing is said about the password.
      {"Root", "13800000000", "", true, {}},
      {"Root", "13800000000", "Seed1pass", true, {}},
  };
  for (const Case& c : cases) {
    // Each case needs its own table, because a leftover account would change the outcome of the
    // next one. The hasher holds no accounts and is shared.
    TempDatabase db;
    std::unique_ptr<database::MySQL> pool = db.Open("debug");
    ASSERT_TRUE(database::AutoMigrate(*pool, startup::AdminSchema()).ok());
    Repository repo(*pool);
    if (c.existing) {
      // Only the presence of a row matters here, so the empty password does no harm.
      Admin a{.name = "Existing", .phone = "13000000000", .password = "", .role = 2, .status = 1};
      ASSERT_TRUE(repo.Create(a).ok());
    }
    const std::string out =
        Captured([&] { SeedInitialAdmin(repo, hasher_, c.name, c.phone, c.password); });
    const std::string what = std::string(c.name) + "/" + std::string(c.phone) + "/" +
                             std::string(c.password) + (c.existing ? " existing" : "");
    EXPECT_EQ(Entries(out), c.want) << what << "\n" << out;
    Result<std::int64_t> n = repo.Count();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, c.existing ? 1 : 0) << what;
    if (c.name.empty() || c.phone.empty()) {
      // The statement log would show the COUNT query, so its absence proves that the function
      // returned before touching the database.
      EXPECT_EQ(out.find("COUNT"), std::string::npos) << "counted before checking: " << what;
    }
  }
}

TEST_F(SeedInitialAdminTest, CountFailureIsAWarning) {
  // Dropping the table makes the count itself fail, which must end in a warning and not be read as
  // zero accounts.
  ASSERT_TRUE(pool_->Exec("DROP TABLE admins").ok());
  const std::string out = Seed("Root", "13800000000", "Seed1pass");
  EXPECT_EQ(Entries(out), (std::vector<Entry>{{"WARN", "检查管理员数量失败，跳过初始化"}})) << out;
}

TEST_F(SeedInitialAdminTest, UnhashablePasswordIsAWarningAndNeverLogged) {
  // 3 + 70 = 73 bytes, one more than the 72 that bcrypt can take, so hashing fails after the count
  // has succeeded.
  const std::string password = "Aa1" + std::string(70, 'q');  // 73 bytes
  const std::string out = Seed("Root", "13800000000", password);
  EXPECT_EQ(Entries(out), (std::vector<Entry>{{"WARN", "初始管理员密码加密失败，跳过初始化"}}))
      << out;
  // Searches for the 70 repeated letters without the first three characters, so a password logged
  // with its start cut off would be found too.
  EXPECT_EQ(out.find(password.substr(3)), std::string::npos) << out;
  EXPECT_EQ(Count(), 0);
}

TEST_F(SeedInitialAdminTest, InsertFailureIsAWarning) {
  // The trigger refuses inserts but leaves SELECT working. The count therefore gives 0, hashing
  // succeeds, and the failure comes at the very last step.
  ASSERT_TRUE(pool_->Exec("CREATE TRIGGER refuse_admins BEFORE INSERT ON admins FOR EACH ROW "
                          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'insert refused'")
                  .ok());
  const std::string out = Seed("Root", "13800000000", "Seed1pass");
  EXPECT_EQ(Entries(out), (std::vector<Entry>{{"WARN", "创建初始管理员失败，可能已存在"}})) << out;
  // Entries drops the trailing fields, so the database's error text has to be looked for in the
  // raw output.
  EXPECT_NE(out.find("insert refused"), std::string::npos) << "the error is carried: " << out;
  EXPECT_EQ(out.find("Seed1pass"), std::string::npos) << out;
  EXPECT_EQ(out.find("$2a$"), std::string::npos) << out;
  EXPECT_EQ(Count(), 0);
}

}  // namespace
}  // namespace vardelle::auth
