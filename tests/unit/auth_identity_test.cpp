// The account cache behind the admin token guard: how long an answer of the store is reused.
#include "auth/identity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "auth/service.h"

namespace vardelle::auth {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The cache reads its store and its clock through lambdas over the members below, so a test
// changes an account, a failure or the time by assigning to a member.
class IdentityCacheTest : public ::testing::Test {
 protected:
  // Turns a storage error into a recorded test failure and an empty result; a test that expects an
  // error calls cache_.Lookup itself.
  std::optional<Identity> Lookup(std::uint64_t id) {
    Result<std::optional<Identity>> r = cache_.Lookup(id);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    return r.ok() ? *r : std::nullopt;
  }

  std::map<std::uint64_t, Admin> accounts_{
      {7, {.id = 7, .name = "Ops", .phone = "13800000007", .password = "", .role = 2, .status = kStatusActive}}};
  std::optional<Error> failure_;
  int reads_ = 0;
  Clock::time_point now_ = Clock::time_point() + 1h;
  IdentityCache cache_{
      [this](std::uint64_t id) -> Result<Admin> {
        // Counted before the failure check, so failed reads count too.
        ++reads_;
        if (failure_) return *failure_;
        auto it = accounts_.find(id);
        if (it == accounts_.end()) return kErrAdminNotFound;
        return it->second;
      },
      {.ttl = 5s, .capacity = 3, .clock = [this] { return now_; }}};
};

TEST_F(IdentityCacheTest, AnswersAreReusedForTheirLifetimeOnly) {
  std::optional<Identity> first = Lookup(7);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "Ops");
  EXPECT_EQ(first->phone, "13800000007");
  EXPECT_EQ(first->role, 2);

  accounts_[7].role = 3;
  // The lifetime is 5 s: at 4999 ms the old role is served, and one millisecond later, at exactly
  // 5000 ms, the store is read again.
  now_ += 4999ms;
  EXPECT_EQ(Lookup(7)->role, 2) << "still within the lifetime";
  EXPECT_EQ(reads_, 1);
  now_ += 1ms;
  EXPECT_EQ(Lookup(7)->role, 3) << "lifetime over: read again";
  EXPECT_EQ(reads_, 2);

  accounts_.erase(7);
  cache_.Forget(7);
  EXPECT_FALSE(Lookup(7)) << "forgotten: the deletion shows at once";
  // A missing account is remembered too, so a flood of its tokens costs one read per lifetime.
  EXPECT_FALSE(Lookup(7));
  // The third read followed Forget; the last lookup reused the remembered absence.
  EXPECT_EQ(reads_, 3);
}

// The store does return this account, yet the lookup succeeds with no identity, just as for a
// missing one.
TEST_F(IdentityCacheTest, DisabledAccountsHaveNoIdentity) {
  accounts_[7].status = kStatusDisabled;
  EXPECT_FALSE(Lookup(7));
}

TEST_F(IdentityCacheTest, StorageErrorsArePassedOnAndNotKept) {
  failure_ = Error("lost connection");
  Result<std::optional<Identity>> r = cache_.Lookup(7);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lost connection");
  failure_.reset();
  EXPECT_TRUE(Lookup(7));
  // One failed read and one good one: a kept failure would have left this at 1.
  EXPECT_EQ(reads_, 2);
}

// The absences of 1, 2 and 3 fill the capacity of 3. Account 7 is the fourth read and empties the
// table, so 1 has to be read again, the fifth, while 7 is still held.
TEST_F(IdentityCacheTest, AFullCacheStartsAfresh) {
  for (std::uint64_t id : {1, 2, 3}) EXPECT_FALSE(Lookup(id));
  EXPECT_TRUE(Lookup(7));  // over capacity: the table is emptied, then 7 is kept
  EXPECT_EQ(reads_, 4);
  EXPECT_FALSE(Lookup(1));
  EXPECT_TRUE(Lookup(7));
  EXPECT_EQ(reads_, 5);
}

}  // namespace
}  // namespace vardelle::auth
