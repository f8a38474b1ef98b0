#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

// A background task on a fixed beat.
namespace vardelle::dashboard {

using Clock = std::chrono::steady_clock;

// What to do after a run that ended at `now`, `next` being the first beat not yet taken.
struct BeatPlan {
  // The first beat still to wait for.
  Clock::time_point next;
  // A beat fell due during the run: run again at once. Further missed beats are dropped.
  bool run_now = false;
};

// The beats keep their phase; of the beats that passed during a run one is kept, the rest are
// dropped, so a run longer than the interval is followed by exactly one immediate run.
BeatPlan planAfterRun(Clock::time_point next, Clock::time_point now, Clock::duration interval);

// Runs `task` on a thread of its own: once at Start, then on every beat of `interval` counted
// from the end of that first run. Runs never overlap. The task gets a stop token that is
// requested by Stop; it should return at its next safe point (after its current statement).
class Periodic {
 public:
  using Task = std::function<void(std::stop_token)>;

  Periodic(Task task, Clock::duration interval) : task_(std::move(task)), interval_(interval) {}
  ~Periodic() { Stop(); }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;

  // Starts the thread; a second call does nothing.
  void Start();
  // Wakes the thread (also in the middle of its wait), lets a run in progress reach its next
  // safe point and joins. Safe to call more than once, and without Start.
  void Stop();

 private:
  void loop(std::stop_token stop);

  Task task_;
  Clock::duration interval_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace vardelle::dashboard
