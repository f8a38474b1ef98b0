#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// A circuit breaker in front of one server: after a run of failures to reach it, calls fail at
// once for a while instead of each waiting out its own time-out; then a single probe call
// decides whether the server is back.
namespace vardelle::database {

struct BreakerOptions {
  // Consecutive failures (time-outs, refused or lost connections) that open the breaker.
  int failures_to_open = 3;
  // How long an open breaker refuses calls before it lets one probe through.
  std::chrono::milliseconds open_for{std::chrono::seconds(2)};
};

// Closed: every call goes ahead. Open: calls are refused until `open_for` has passed. Half-open:
// one call at a time goes ahead as the probe; its success closes the breaker, its failure opens
// it again. Safe for concurrent use; a closed breaker costs one atomic load per call and no
// write while calls succeed.
class Breaker {
 public:
  enum class State { kClosed, kOpen, kHalfOpen };

  explicit Breaker(BreakerOptions options = {}) : options_(options) {}
  Breaker(const Breaker&) = delete;
  Breaker& operator=(const Breaker&) = delete;

  // Whether a call may go ahead now. Every call allowed must later report Success, Failure or
  // Neutral, since in the half-open state it is the probe.
  bool Allow();
  // The server answered (an error reply of the server counts as an answer).
  void Success();
  // The server could not be reached or did not answer in time.
  void Failure();
  // The call ended without telling whether the server is reachable (no free connection, the
  // client closed). A probe that ends so gives the turn back: the breaker opens again.
  void Neutral();
  // Opens at once, whatever the count (a stall seen by other means).
  void Trip();

  State state() const { return state_.load(std::memory_order_acquire); }
  // True while the breaker is open and not yet due for a probe: callers already waiting (for a
  // free connection) give up.
  bool Refusing() const;
  const BreakerOptions& options() const { return options_; }

 private:
  using Clock = std::chrono::steady_clock;
  static std::int64_t Now();
  void Open();

  BreakerOptions options_;
  std::atomic<State> state_{State::kClosed};
  std::atomic<int> failures_{0};
  // When the breaker last opened, or when the current probe started (steady nanoseconds).
  std::atomic<std::int64_t> since_{0};
};

}  // namespace vardelle::database
