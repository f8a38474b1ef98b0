#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

// A background task on a fixed beat.
namespace vardelle::common {

using Clock = std::chrono::steady_clock;

// When the first run happens.
enum class FirstRun {
  kAtStart,          // at once on Start
  kAfterInterval,    // one interval after Start
};

// What follows a run that outlasted the beat.
enum class MissedBeats {
  kRunOnce,          // one run at once, the phase kept; further missed beats are dropped
  kWaitInterval,     // no run at once: the next one is an interval after the run ended
};

struct PeriodicOptions {
  FirstRun first_run = FirstRun::kAtStart;
  MissedBeats missed_beats = MissedBeats::kRunOnce;
};

// What to do after a run that ended at `now`, `next` being the first beat not yet taken.
struct BeatPlan {
  // The first beat still to wait for.
  Clock::time_point next;
  // A beat fell due during the run: run again at once. Further missed beats are dropped.
  bool run_now = false;
};

// With kRunOnce the beats keep their phase; of the beats that passed during a run one is kept,
// the rest are dropped, so a run longer than the interval is followed by exactly one immediate
// run. With kWaitInterval every missed beat is dropped and the beat starts again from `now`.
BeatPlan planAfterRun(Clock::time_point next, Clock::time_point now, Clock::duration interval,
                      MissedBeats policy = MissedBeats::kRunOnce);

// Runs `task` on a thread of its own: once at Start (or one interval after it, by
// `options.first_run`), then on every beat of `interval` counted from the end of that first run
// (or from Start). Runs never overlap; a run longer than the interval is followed as
// `options.missed_beats` says. The task gets a stop token that is
// requested by Stop; it should return at its next safe point (after its current statement).
class Periodic {
 public:
  using Task = std::function<void(std::stop_token)>;

  Periodic(Task task, Clock::duration interval, PeriodicOptions options = {})
      : task_(std::move(task)), interval_(interval), options_(options) {}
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
  PeriodicOptions options_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace vardelle::common
