/*
 * Runs a task on a background thread: the loop sleeps until the next beat, runs the task with the
 * mutex released, then lets planAfterRun decide from the finishing time whether to sleep again or
 * run at once.
 */
#include "common/periodic.h"

namespace vardelle::common {

BeatPlan planAfterRun(Clock::time_point next, Clock::time_point now, Clock::duration interval,
                      MissedBeats policy) {
  if (next > now) return {.next = next, .run_now = false};
  if (policy == MissedBeats::kWaitInterval) return {.next = now + interval, .run_now = false};
  // Skip whole intervals rather than loop: after a long stall many beats may have passed.
  const auto missed = (now - next) / interval + 1;
  // With an interval of 10, next at 100 and now at 125, missed is 3: one run follows at once and
  // the next beat is 130, still in phase.
  return {.next = next + missed * interval, .run_now = true};
}

void Periodic::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void Periodic::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Periodic::loop(std::stop_token stop) {
  if (options_.first_run == FirstRun::kAtStart) task_(stop);
  Clock::time_point next = Clock::now() + interval_;
  bool run_now = false;
  while (!stop.stop_requested()) {
    if (!run_now) {
      std::unique_lock lock(mu_);
      // Returns early only when a stop is requested.
      wake_.wait_until(lock, stop, next, [] { return false; });
      if (stop.stop_requested()) break;
      next += interval_;
    }
    task_(stop);
    const BeatPlan plan = planAfterRun(next, Clock::now(), interval_, options_.missed_beats);
    next = plan.next;
    run_now = plan.run_now;
  }
}

}  // namespace vardelle::common
