#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"

// bcrypt work on threads of its own, so that password checks can never occupy the HTTP
// workers that every other route needs.
namespace vardelle::auth {

// The queue of waiting jobs is full; the caller should come back later.
inline constexpr ErrorKind kErrHasherBusy{"password hashing is busy", ErrorCategory::kUnavailable};

// What a submission does when every slot of the queue is taken.
enum class WhenFull {
  // Answer kErrHasherBusy at once. For log-ins, which anyone can send.
  kRefuse,
  // Wait for a free slot. For signed-in callers, who are few and need their change done.
  kWait,
};

struct HasherOptions {
  // Threads that run bcrypt; 0: half the cores, at least 1 and at most 4.
  std::size_t threads = 0;
  // Jobs that may wait for a thread; 0: twice the threads.
  std::size_t queue = 0;
};

// A small fixed pool with a bounded queue. A caller blocks until its job has run, so at most
// threads + queue callers (HTTP workers) are ever held by password work. Safe for concurrent
// use; the destructor runs the jobs still queued and joins the threads.
class Hasher {
 public:
  explicit Hasher(HasherOptions options = {});
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  // HashPassword on a pool thread; kErrHasherBusy only with WhenFull::kRefuse.
  Result<std::string> Hash(std::string_view password, WhenFull when_full = WhenFull::kWait);
  // ComparePassword on a pool thread; kErrHasherBusy only with WhenFull::kRefuse.
  Result<bool> Compare(std::string_view hash, std::string_view password,
                       WhenFull when_full = WhenFull::kRefuse);

  // Runs `job` on a pool thread and returns once it has run. kErrHasherBusy when refused.
  Status Run(std::function<void()> job, WhenFull when_full);

  std::size_t threads() const { return threads_.size(); }
  std::size_t queue_capacity() const { return capacity_; }
  // Jobs queued and not yet taken by a thread.
  std::size_t waiting() const;
  // True while the queue has no free slot: a refusing submission now would be turned away.
  // Lets a caller skip the work that leads up to one.
  bool Full() const;
  // Jobs run so far.
  std::uint64_t completed() const;
  // bcrypt computations so far: hashes made, and comparisons against a well-formed hash (any
  // other comparison fails without one). Tests check with it how much work a request caused.
  std::uint64_t bcrypt_runs() const { return bcrypt_runs_.load(); }

 private:
  void work();

  std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable queued_;  // a job arrived, or stopping
  std::condition_variable room_;    // a slot became free
  std::deque<std::function<void()>> jobs_;
  std::uint64_t completed_ = 0;
  std::atomic<std::uint64_t> bcrypt_runs_{0};
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace vardelle::auth
