#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "absl/time/time.h"
#include "common/periodic.h"
#include "common/result.h"
#include "database/mysql.h"
#include "dashboard/rollup_fold.h"
#include "database/redis.h"
#include "feedback/model.h"
#include "ingest/model.h"

// Demo data: a synthetic month of telemetry for an empty installation, removed on request and
// automatically 24 hours after it was seeded. Every demo row has a device id beginning with
// "demo-".
namespace vardelle::demo {

inline constexpr std::string_view kDevicePrefix = "demo-";
inline constexpr std::int64_t kDeviceCount = 42;
// Devices demo-d01 to demo-d07 are put into the presence set.
inline constexpr std::int64_t kOnlineDeviceCount = 7;
// Every seeding draws the same sequence from a generator seeded with this.
inline constexpr std::uint64_t kRandomSeed = 1909840;
inline constexpr std::string_view kAppVersion = "1.0.9";
inline constexpr std::string_view kPlatform = "windows";

// Unix seconds (decimal, no expiry) of the latest seeding; present only while demo data is.
inline constexpr std::string_view kSeededAtKey = "demo:seeded_at";
// The purpose part of the game database's named lock that the one seeding or purge running
// across all instances holds (database::LockName).
inline constexpr std::string_view kLockPurpose = "demo";

// Demo data older than this is purged by the auto-purge.
inline constexpr absl::Duration kPurgeAfter = absl::Hours(24);

// Another seeding or purge held the lock for longer than the wait bound.
inline constexpr ErrorKind kErrBusy{"demo: another seeding or purge is still running",
                                    ErrorCategory::kUnavailable};

// The seven demo event names; a session always starts with the first.
inline constexpr std::string_view kEventNames[] = {"game_start",   "save_load", "battle_start", "battle_win",
                                                   "qiyu_trigger", "mod_load",  "game_quit"};

// What a seeding wrote.
struct SeedResult {
  std::int64_t devices = 0;
  std::int64_t events = 0;
  std::int64_t feedbacks = 0;
  // The seeding moment plus 24 hours, business time, "YYYY-MM-DD hh:mm".
  std::string purge_at;
};

// {devices, events, feedbacks, purge_at}.
boost::json::value ToJSON(const SeedResult& result);

// The rows of one seeding, built in memory before anything is written.
struct Generated {
  std::vector<ingest::Device> devices;
  std::vector<ingest::DailyActive> active;
  std::vector<ingest::Event> events;
  std::vector<feedback::Feedback> feedbacks;
};

// The demo rows for a seeding at `now`. Every seeding on the same business day yields the same
// devices, activity days, sessions and event names; only the feedback times depend on `now`
// itself.
Generated generate(absl::Time now);

// "demo-d01" .. "demo-d42".
std::string deviceID(std::int64_t number);

// One statement with its arguments in order.
struct Statement {
  std::string sql;
  database::Params params;
};

// The inserts of a seeding, one list per table in the order written (devices in statements of
// at most 200 rows, daily_active 500, events 500, the feedbacks in one); each list runs in a
// transaction of its own. The service runs these; the benchmark sends the very same ones.
std::vector<std::vector<Statement>> seedWrites(const Generated& g);

// The purge's four deletes by the "demo-" prefix: events, daily_active, devices, feedbacks.
std::vector<Statement> purgeDeletes();

struct ServiceOptions {
  // How long a seeding or purge waits for another one to finish (whole seconds).
  std::chrono::seconds lock_wait{std::chrono::seconds(60)};
  std::chrono::milliseconds auto_purge_interval{std::chrono::seconds(600)};
  // The report rollups a purge re-folds the days of; none: not kept.
  dashboard::Rollups* rollups = nullptr;
};

// What one auto-purge wake-up did.
enum class AutoPurgeOutcome {
  kNoMarker,          // no "demo:seeded_at" (or Redis failed)
  kBadMarkerDropped,  // not a decimal 64-bit integer: deleted, nothing purged
  kNotDue,            // seeded less than 24 hours ago
  kBusy,              // a seeding or purge is running; the next wake-up decides
  kPurged,
  kFailed,            // the purge failed (logged); the marker stays for the next wake-up
};

// Seeding, purging and the auto-purge task. One seeding or purge runs at a time across all
// instances, serialised by a named lock of the game database (the work needs that database
// anyway, and the lock dies with its holder's connection), so Redis being down changes nothing
// about it. Safe for concurrent use.
class Service {
 public:
  Service(database::MySQL& game_db, database::Redis& redis, ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Purges, then writes a fresh month of demo telemetry, six feedbacks and seven online
  // devices, recomputes the daily statistics of the last 29 days, drops today's overview cache
  // and sets "demo:seeded_at". When Redis does not take the marker, the instance keeps it and
  // the auto-purge stores it (unless a later one is there) once Redis answers again. Errors: the
  // lock's, the purge's or a table write's database error (tables written before keep their
  // rows until the next purge), kErrBusy.
  Result<SeedResult> Seed();

  // Deletes every row whose device id begins with "demo-" (events, daily_active, devices,
  // feedbacks, in this order; the first failure stops), the demo presence members and the
  // marker, and recomputes as Seed does. Errors: the failed delete's, kErrBusy.
  Status Purge();

  // Starts the background task that runs AutoPurgeOnce every auto_purge_interval, the first
  // time one interval from now. A second call does nothing.
  void StartAutoPurge();
  // Stops the task promptly (also during its wait) and joins it; a purge in progress finishes
  // first. Safe to call more than once and without StartAutoPurge.
  void Stop();

  // One wake-up of the auto-purge at wall-clock `now`: first stores a marker that Redis did not
  // take at seeding time, then purges when the marker is at least 24 hours old, deletes a
  // marker that is no number. Never waits for the lock.
  AutoPurgeOutcome AutoPurgeOnce(absl::Time now);

 private:
  // The run lock, waiting up to `wait`; kErrBusy when another run kept it.
  Result<database::NamedLock> lock(std::chrono::seconds wait);
  Result<SeedResult> seedLocked();
  Status purgeLocked();
  void recompute(absl::Time now);
  // Stores a marker that Redis refused at seeding time, unless a later one is there.
  void saveUnsavedMarker();

  database::MySQL& game_db_;
  database::Redis& redis_;
  ServiceOptions options_;

  std::string lock_name_;

  std::mutex mu_;
  // Unix seconds of this instance's latest seeding while Redis has not taken them.
  std::optional<std::int64_t> unsaved_marker_;
  common::Periodic auto_purge_;  // last: stops before the fields it reads go
};

}  // namespace vardelle::demo
