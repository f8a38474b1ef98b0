// The beat of a periodic task: one run at start (or one interval later), then one per
// interval, never overlapping, missed beats dropped, and a prompt stop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/periodic.h"

namespace vardelle::common {
namespace {

using namespace std::chrono_literals;

TEST(PlanAfterRun, KeepsOneMissedBeatAndDropsTheRest) {
  // The plans are computed from made-up time points, so these tables involve no real waiting.
  const Clock::time_point t0{};
  const Clock::duration hour = 1h;
  struct Case {
    const char* what;
    Clock::duration next, now;  // after t0
    Clock::duration want_next;
    bool want_run_now;
  };
  // Beats stay on the hourly grid. In the third row the beats at 2h and 3h have passed by 3h30, so
  // one run is due at once and the next beat is 4h. A beat exactly equal to now counts as due.
  const Case cases[] = {
      {"short run: wait for the next beat", 2h, 1h + 5min, 2h, false},
      {"a run ending on the beat: that beat is due", 2h, 2h, 3h, true},
      {"a run over 1.5 intervals: one run at once", 2h, 3h + 30min, 4h, true},
      {"a stall of many intervals: still one run", 2h, 50h + 1min, 51h, true},
  };
  for (const Case& c : cases) {
    const BeatPlan plan = planAfterRun(t0 + c.next, t0 + c.now, hour);
    EXPECT_EQ(plan.next - t0, c.want_next) << c.what;
    EXPECT_EQ(plan.run_now, c.want_run_now) << c.what;
  }
}

TEST(PlanAfterRun, WaitIntervalDropsEveryMissedBeatAndRestartsFromTheRunsEnd) {
  const Clock::time_point t0{};
  const Clock::duration hour = 1h;
  struct Case {
    const char* what;
    Clock::duration next, now;  // after t0
    Clock::duration want_next;
  };
  // Once the beat has been reached, the next one is now plus the interval, so 3h30 gives 4h30 and
  // the grid shifts. A beat still ahead is kept.
  const Case cases[] = {
      {"short run: the beat is kept", 2h, 1h + 5min, 2h},
      {"a run ending on the beat: an interval from its end", 2h, 2h, 3h},
      {"a run over 1.5 intervals: an interval from its end", 2h, 3h + 30min, 4h + 30min},
      {"a stall of many intervals: an interval from its end", 2h, 50h + 1min, 51h + 1min},
  };
  for (const Case& c : cases) {
    const BeatPlan plan = planAfterRun(t0 + c.next, t0 + c.now, hour, MissedBeats::kWaitInterval);
    EXPECT_EQ(plan.next - t0, c.want_next) << c.what;
    EXPECT_FALSE(plan.run_now) << c.what;
  }
}

// A task that counts its runs and can be held inside a run.
class Recorder {
 public:
  void Run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    ++runs_;
    // The wait below releases mu_, so a second run that began meanwhile would get in here and find
    // running_ still set.
    if (running_) overlapped_ = true;
    running_ = true;
    changed_.notify_all();
    // Wakes when released or when a stop is requested.
    changed_.wait(lock, stop, [&] { return !hold_; });
    running_ = false;
    // Overwritten by each run, so it describes the latest one to finish.
    stopped_inside_ = stop.stop_requested();
  }
  // Waits until at least `n` runs have begun; false after `limit`.
  bool WaitRuns(int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return runs_ >= n; });
  }
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
    // Needed on release: a held run sleeps until it is notified or stopped.
    changed_.notify_all();
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  bool overlapped() {
    std::lock_guard lock(mu_);
    return overlapped_;
  }
  bool stopped_inside() {
    std::lock_guard lock(mu_);
    return stopped_inside_;
  }

 private:
  std::mutex mu_;
  // The _any variant is required because its wait accepts a stop_token, which lets a stop request
  // wake a held run.
  std::condition_variable_any changed_;
  int runs_ = 0;
  bool running_ = false;
  bool overlapped_ = false;
  bool hold_ = false;
  bool stopped_inside_ = false;
};

// Stop must return; a hang would otherwise only show as the test's overall time-out.
void stopWithin(Periodic& p, std::chrono::seconds limit) {
  // The async policy forces a separate thread; a deferred task would never report ready from
  // wait_for.
  auto done = std::async(std::launch::async, [&] { p.Stop(); });
  ASSERT_EQ(done.wait_for(limit), std::future_status::ready) << "Stop did not return";
}

TEST(Periodic, RunsOnceAtStartAndStopInterruptsTheWait) {
  // Declared before the Periodic, and so destroyed after it, because the task refers to it.
  Recorder rec;
  Periodic p([&](std::stop_token s) { rec.Run(s); }, 1h);
  p.Start();
  p.Start();  // no second thread
  ASSERT_TRUE(rec.WaitRuns(1));
  stopWithin(p, 10s);
  // With an hour between beats, a second run could come from nothing but a second thread, so this
  // also checks the repeated Start.
  EXPECT_EQ(rec.runs(), 1);
}

TEST(Periodic, RunsOnEveryBeatWithoutOverlap) {
  Recorder rec;
  Periodic p([&](std::stop_token s) { rec.Run(s); }, 20ms);
  p.Start();
  // The run at start plus three beats takes at least about 60 ms. The final count isn't checked,
  // since more runs may begin before Stop takes effect.
  ASSERT_TRUE(rec.WaitRuns(4));
  stopWithin(p, 10s);
  EXPECT_FALSE(rec.overlapped());
}

TEST(Periodic, StopDuringARunLetsItFinishAndStartsNoOther) {
  Recorder rec;
  // Must come before Start, or the first run could end before it is held. The hold is never
  // lifted, so the stop request is what ends the run, and the beats missed at 1 ms must not start
  // another.
  rec.Hold(true);
  Periodic p([&](std::stop_token s) { rec.Run(s); }, 1ms);
  p.Start();
  ASSERT_TRUE(rec.WaitRuns(1));
  stopWithin(p, 10s);
  EXPECT_TRUE(rec.stopped_inside());
  EXPECT_EQ(rec.runs(), 1);
}

TEST(Periodic, FirstRunAfterIntervalWaitsOneBeatBeforeTheFirstRun) {
  Recorder idle;
  Periodic late([&](std::stop_token s) { idle.Run(s); }, 1h, {.first_run = FirstRun::kAfterInterval});
  late.Start();
  stopWithin(late, 10s);
  // Start is followed at once by Stop, so a run at start would show up here as 1.
  EXPECT_EQ(idle.runs(), 0);

  Recorder rec;
  Periodic p([&](std::stop_token s) { rec.Run(s); }, 20ms,
             {.first_run = FirstRun::kAfterInterval, .missed_beats = MissedBeats::kWaitInterval});
  p.Start();
  ASSERT_TRUE(rec.WaitRuns(3));
  stopWithin(p, 10s);
  EXPECT_FALSE(rec.overlapped());
}

TEST(Periodic, StopWithoutStartAndTwiceIsHarmless) {
  Periodic p([](std::stop_token) {}, 1h);
  p.Stop();
  // Starting after an early Stop checks that the idle Stop left the object usable.
  p.Start();
  stopWithin(p, 10s);
  stopWithin(p, 10s);
}

}  // namespace
}  // namespace vardelle::common
