// The bcrypt pool: a bounded queue that refuses log-ins when full and makes signed-in work wait.
#include "auth/hasher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "auth/password.h"
#include "auth/service.h"

namespace vardelle::auth {
namespace {

TEST(HasherTest, HashesAndComparesOnItsThreads) {
  Hasher hasher({.threads = 2});
  EXPECT_EQ(hasher.threads(), 2u);
  EXPECT_EQ(hasher.queue_capacity(), 4u) << "twice the threads by default";
  Result<std::string> hash = hasher.Hash("Pool1Password");
  ASSERT_TRUE(hash.ok());
  // A bcrypt hash starts with its variant and cost, here 2a and 10.
  EXPECT_EQ(hash->substr(0, 7), "$2a$10$");
  // This comparison bypasses the pool, so it does not add to the hasher's counters checked below.
  EXPECT_TRUE(ComparePassword(*hash, "Pool1Password"));

  Result<bool> right = hasher.Compare(*hash, "Pool1Password");
  Result<bool> wrong = hasher.Compare(*hash, "Pool1password");
  ASSERT_TRUE(right.ok() && wrong.ok());
  EXPECT_TRUE(*right);
  EXPECT_FALSE(*wrong);
  // Refusals of HashPassword come back unchanged.
  Result<std::string> too_long = hasher.Hash(std::string(73, 'a'));
  // bcrypt takes at most 72 bytes of password, and this one has 73.
  ASSERT_FALSE(too_long.ok());
  EXPECT_TRUE(too_long.error().Is(kErrPasswordTooLong));
  // Two hashes and two comparisons were submitted. The refused hash counts as a completed job too,
  // hence 4 here but 3 bcrypt runs.
  EXPECT_EQ(hasher.completed(), 4u);
  EXPECT_EQ(hasher.bcrypt_runs(), 3u) << "the refused hash ran no bcrypt";
  (void)hasher.Compare("not-a-hash", "Pool1Password");
  EXPECT_EQ(hasher.bcrypt_runs(), 3u) << "nor does a comparison with a malformed hash";
}

// The default must stay between 1 and 4 threads whatever the machine.
TEST(HasherTest, DefaultSizeIsSmall) {
  Hasher hasher;
  EXPECT_GE(hasher.threads(), 1u);
  EXPECT_LE(hasher.threads(), 4u);
  EXPECT_EQ(hasher.queue_capacity(), 2 * hasher.threads());
}

// One thread, one queue slot: a job holding the thread and one waiting fill the pool.
class FullHasherTest : public ::testing::Test {
 protected:
  // The order matters: the second job is sent only once the first occupies the single thread, so
  // it can only go to the queue. The loop then waits until it is really there, and from that point
  // the pool is full.
  void SetUp() override {
    running_ = std::async(std::launch::async, [this] {
      return hasher_.Run([this] {
        started_.set_value();
        release_.get_future().wait();
      }, WhenFull::kWait);
    });
    started_.get_future().wait();
    // Run returns only when its job is done, so each blocking call needs a thread of its own.
    queued_ = std::async(std::launch::async, [this] {
      return hasher_.Run([this] { order_.push_back("queued"); }, WhenFull::kWait);
    });
    while (hasher_.waiting() < 1) std::this_thread::yield();
  }

  // A test that stops at a failed assertion leaves the pool's thread blocked. Releasing it here
  // lets both futures finish.
  void TearDown() override {
    if (!released_) Release();
  }

  void Release() {
    // Setting the promise twice would throw, so the flag tells TearDown that it has been done.
    released_ = true;
    release_.set_value();
    // Both results are awaited, so when Release returns the two jobs have run and the queue slot
    // is free.
    EXPECT_TRUE(running_.get().ok());
    EXPECT_TRUE(queued_.get().ok());
  }

  Hasher hasher_{{.threads = 1, .queue = 1}};
  std::promise<void> started_;
  std::promise<void> release_;
  bool released_ = false;
  std::future<Status> running_;
  std::future<Status> queued_;
  std::vector<std::string> order_;  // written only by the pool's single thread
};

TEST_F(FullHasherTest, LogInsAreRefusedAtOnceWhileTheQueueIsFull) {
  // Compare is not told what to do when full and refuses; Hash has to be asked for that with
  // kRefuse.
  Result<bool> compare = hasher_.Compare(kDummyHash, "whatever");
  ASSERT_FALSE(compare.ok());
  EXPECT_TRUE(compare.error().Is(kErrHasherBusy));
  Result<std::string> hash = hasher_.Hash("Pool1Password", WhenFull::kRefuse);
  ASSERT_FALSE(hash.ok());
  EXPECT_TRUE(hash.error().Is(kErrHasherBusy));

  Release();
  Result<bool> later = hasher_.Compare(kDummyHash, "whatever");
  ASSERT_TRUE(later.ok()) << "room again once the queue drained";
  EXPECT_FALSE(*later);
}

TEST_F(FullHasherTest, SignedInWorkWaitsForRoom) {
  std::future<Status> waiting = std::async(std::launch::async, [this] {
    return hasher_.Run([this] { order_.push_back("waited"); }, WhenFull::kWait);
  });
  // Release returns after the queued job has written its entry, and the get below waits for the
  // other one, so order_ is complete when it is read.
  Release();
  EXPECT_TRUE(waiting.get().ok());
  ASSERT_EQ(order_.size(), 2u);
  EXPECT_EQ(order_[0], "queued");
  EXPECT_EQ(order_[1], "waited");
}

TEST(HasherTest, NoMoreJobsRunAtOnceThanThreads) {
  // With 16 callers and 64 slots the queue cannot fill, so only the thread count limits the jobs.
  Hasher hasher({.threads = 2, .queue = 64});
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      Status s = hasher.Run([&] {
        const int now = ++running;
        int seen = most.load();
        // Raises the maximum to now unless it is already as high. A failed exchange reloads seen,
        // so the loop ends once another job has stored a larger count.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        (void)ComparePassword(kDummyHash, "x");
        --running;
      }, WhenFull::kWait);
      EXPECT_TRUE(s.ok());
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_LE(most.load(), 2);
  EXPECT_EQ(hasher.completed(), 16u);
}

TEST(HasherTest, AJobThatThrowsRethrowsInItsCaller) {
  // With a single thread, losing it to the exception would leave none to run the second job.
  Hasher hasher({.threads = 1});
  EXPECT_THROW((void)hasher.Run([] { throw std::runtime_error("boom"); }, WhenFull::kWait),
               std::runtime_error);
  // The pool keeps working.
  EXPECT_TRUE(hasher.Run([] {}, WhenFull::kRefuse).ok());
}

}  // namespace
}  // namespace vardelle::auth
