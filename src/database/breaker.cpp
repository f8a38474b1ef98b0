/*
 * Keeps the breaker's state in three atomics without a lock. Allow admits calls and picks the
 * probe, the outcome reports move the state, and Open is the one way into the open state. The time
 * stamp decides both when an open period ends and which caller becomes the probe.
 */
#include "database/breaker.h"

namespace vardelle::database {

std::int64_t Breaker::Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

bool Breaker::Allow() {
  State s = state_.load(std::memory_order_acquire);
  if (s == State::kClosed) return true;
  const std::int64_t now = Now();
  const std::int64_t open_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.open_for).count();
  // A probe that never reported (its caller gave up) is replaced after another open period.
  std::int64_t since = since_.load(std::memory_order_acquire);
  if (now - since < open_ns) return false;
  // Of the callers that find the period over, the one that moves the stamp is the probe.
  if (!since_.compare_exchange_strong(since, now, std::memory_order_acq_rel)) return false;
  // Fails if a report changed the state since it was read. The exchange then loads the current
  // state into s, and the call goes ahead only if a success has closed the breaker meanwhile.
  if (state_.compare_exchange_strong(s, State::kHalfOpen, std::memory_order_acq_rel)) return true;
  return s == State::kClosed;
}

bool Breaker::Refusing() const {
  if (state() != State::kOpen) return false;
  const std::int64_t open_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(options_.open_for).count();
  return Now() - since_.load(std::memory_order_acquire) < open_ns;
}

void Breaker::Success() {
  if (failures_.load(std::memory_order_relaxed) != 0) failures_.store(0, std::memory_order_relaxed);
  if (state_.load(std::memory_order_acquire) != State::kClosed) {
    state_.store(State::kClosed, std::memory_order_release);
  }
}

void Breaker::Failure() {
  if (state_.load(std::memory_order_acquire) == State::kHalfOpen) {
    Open();
    return;
  }
  if (failures_.fetch_add(1, std::memory_order_acq_rel) + 1 >= options_.failures_to_open) Open();
}

void Breaker::Neutral() {
  if (state_.load(std::memory_order_acquire) == State::kHalfOpen) Open();
}

void Breaker::Trip() { Open(); }

void Breaker::Open() {
  // The stamp is stored before the state, so a caller that sees the breaker open also sees the new
  // period, not an old stamp that looks expired.
  since_.store(Now(), std::memory_order_release);
  state_.store(State::kOpen, std::memory_order_release);
  failures_.store(0, std::memory_order_relaxed);
}

}  // namespace vardelle::database
