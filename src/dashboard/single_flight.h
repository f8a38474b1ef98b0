#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/result.h"

namespace vardelle::dashboard {

// No computation slot came free in time, or too many callers wait for one already.
inline constexpr ErrorKind kErrComputeBusy{"too many computations running", ErrorCategory::kUnavailable};

// Runs expensive computations so that one key is computed at most once at a time, and at most
// `limits.running` keys at once. A caller of a key that is being computed waits for that
// computation and gets its result, success or failure, instead of starting its own. A caller
// of a new key waits up to `limits.wait` for a free slot, if fewer than `limits.queued` others
// are waiting for one already, and otherwise gets kErrComputeBusy, as do the callers waiting on
// that key. Results are not kept after the last waiter has them: that is the cache's business.
// Safe for concurrent use.
template <typename T>
class SingleFlight {
 public:
  struct Limits {
    std::size_t running = 1;
    std::size_t queued = 0;
    std::chrono::milliseconds wait{0};
  };

  explicit SingleFlight(Limits limits)
      : max_running_(limits.running == 0 ? 1 : limits.running), max_queued_(limits.queued), max_wait_(limits.wait) {}
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  Result<T> Do(const std::string& key, const std::function<Result<T>()>& compute) {
    std::unique_lock lock(mu_);
    if (auto it = flights_.find(key); it != flights_.end()) {
      const std::shared_ptr<Flight> flight = it->second;
      ++waiting_;
      changed_.wait(lock, [&] { return flight->result.has_value(); });
      --waiting_;
      return *flight->result;
    }
    const auto flight = std::make_shared<Flight>();
    flights_.emplace(key, flight);
    // Callers parked here hold a request each; their number is bounded too.
    if (running_ >= max_running_ && queued_ >= max_queued_) {
      return finish(lock, key, *flight, Result<T>(kErrComputeBusy));
    }
    ++waiting_;
    ++queued_;
    const bool slot = changed_.wait_for(lock, max_wait_, [&] { return running_ < max_running_; });
    --queued_;
    --waiting_;
    if (!slot) return finish(lock, key, *flight, Result<T>(kErrComputeBusy));
    ++running_;
    lock.unlock();
    std::optional<Result<T>> result;
    try {
      result.emplace(compute());
    } catch (...) {
      // A programming error: the waiters must not hang on it.
      lock.lock();
      --running_;
      (void)finish(lock, key, *flight, Result<T>(Error("computation threw")));
      throw;
    }
    lock.lock();
    --running_;
    return finish(lock, key, *flight, std::move(*result));
  }

  // Callers waiting right now, for another caller's computation of their key or for a slot.
  std::size_t Waiting() const {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  struct Flight {
    std::optional<Result<T>> result;
  };

  Result<T> finish(std::unique_lock<std::mutex>& lock, const std::string& key, Flight& flight,
                   Result<T> result) {
    flight.result = std::move(result);
    flights_.erase(key);
    lock.unlock();
    // Wakes this key's waiters and the callers waiting for the slot just freed.
    changed_.notify_all();
    return *flight.result;
  }

  const std::size_t max_running_;
  const std::size_t max_queued_;
  const std::chrono::milliseconds max_wait_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
  std::size_t running_ = 0;
  std::size_t queued_ = 0;   // for a slot
  std::size_t waiting_ = 0;  // for a slot or for another caller's computation
};

}  // namespace vardelle::dashboard
