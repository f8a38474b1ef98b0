#include "demo/demo.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <utility>

#include <boost/json/object.hpp>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "common/parse.h"
#include "dashboard/service.h"
#include "dashboard/stats.h"
#include "ingest/changes.h"
#include "ingest/model.h"
#include "logger/logger.h"
#include "timex/timex.h"

namespace vardelle::demo {
namespace {

// Rows per statement.
constexpr std::size_t kDeviceBatch = 200;
constexpr std::size_t kActiveBatch = 500;
// A full statement has 500 rows of eight values, 4000 placeholders. MySQL allows 65535 in one
// prepared statement, which limits larger batches and wider rows.
constexpr std::size_t kEventBatch = 500;

// Applies to the days after a device's first one; the first day is always active.
constexpr double kActiveProbability = 0.45;
// Days before today of the oldest possible first day.
constexpr std::int64_t kHistoryDays = 29;
constexpr std::int64_t kFeedbackMaxAgeHours = 72;

// Has to match the ids deviceID() builds: the deletes and the query for the span of events select
// by it.
constexpr std::string_view kDevicePattern = "demo-%";

// Stores ARGV[1] unless the marker already holds a later seeding time.
constexpr std::string_view kSaveMarkerScript =
    "local v = tonumber(redis.call('GET', KEYS[1]) or '') "
    "if v == nil or v < tonumber(ARGV[1]) then redis.call('SET', KEYS[1], ARGV[1]) end return 1";

constexpr std::string_view kInsertDevicesHead =
    "INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) VALUES ";
// In each of these pairs the number of placeholders must equal the number of columns, and the
// matching lambda in seedWrites() must append the values in column order.
constexpr std::string_view kDeviceRow = "(?, ?, ?, ?, ?)";
constexpr std::string_view kInsertActiveHead = "INSERT INTO daily_active (device_id, date) VALUES ";
constexpr std::string_view kActiveRow = "(?, ?)";
// Insert-or-ignore on the primary key only; any other error still fails the statement.
constexpr std::string_view kIgnoreDuplicate = " ON DUPLICATE KEY UPDATE device_id = device_id";
constexpr std::string_view kInsertEventsHead =
    "INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, "
    "received_at) VALUES ";
constexpr std::string_view kEventRow = "(?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view kInsertFeedbacksHead =
    "INSERT INTO feedbacks (device_id, app_version, platform, category, content, contact, "
    "save_summary, log_tail, screenshot_path, status, admin_note, created_at, updated_at) VALUES ";
constexpr std::string_view kFeedbackRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// MIN and MAX without GROUP BY give one row even when nothing matches, with NULL in both columns;
// purgeLocked() tests for that.
constexpr std::string_view kSelectDemoSpan =
    "SELECT MIN(received_at), MAX(received_at) FROM events WHERE device_id LIKE ?";

// The purge, in this order.
constexpr std::string_view kDeletes[] = {
    "DELETE FROM events WHERE device_id LIKE ?",
    "DELETE FROM daily_active WHERE device_id LIKE ?",
    "DELETE FROM devices WHERE device_id LIKE ?",
    "DELETE FROM feedbacks WHERE device_id LIKE ?",
};

struct feedbackTemplate {
  std::string_view category;
  std::string_view status;
  std::string_view content;
};

// Each entry produces one feedback, so the length of this table sets how many are seeded.
constexpr feedbackTemplate kFeedbackTemplates[] = {
    {"bug", "open", "【演示数据】战斗中切换武学偶尔卡死，需要重启游戏"},
    {"bug", "in_progress", "【演示数据】读档后门派弟子名字显示成问号"},
    {"suggestion", "open", "【演示数据】希望增加一键派遣弟子采集的功能"},
    {"suggestion", "resolved", "【演示数据】奇遇事件能否加个回顾入口"},
    {"content", "open", "【演示数据】某段剧情对话的简体文本夹杂了繁体字"},
    {"other", "ignored", "【演示数据】只是想说这游戏挺好玩的"},
};

// The seeded draws: u() uniform in [0, 1), r(n) uniform in 0 .. n-1. Built on the 64-bit
// Mersenne Twister alone (no library distributions), so the sequence is the same everywhere.
class draws {
 public:
  explicit draws(std::uint64_t seed) : gen_(seed) {}
  // Dropping 11 of 64 bits leaves an integer from 0 to 2^53 - 1, which a double holds exactly;
  // multiplied by 2^-53 it stays below 1.
  double u() { return static_cast<double>(gen_() >> 11) * 0x1.0p-53; }
  // n must be positive, as 0 would divide by zero. r(5) gives 0 to 4.
  std::int64_t r(std::int64_t n) { return static_cast<std::int64_t>(gen_() % static_cast<std::uint64_t>(n)); }

 private:
  std::mt19937_64 gen_;
};

absl::Time dayStart(absl::CivilDay day) { return absl::FromCivil(day, timex::Loc()); }

std::string sessionID(const std::string& day, std::int64_t number) {
  return "demo-s-" + day + "-" + std::to_string(number);
}

// head + n rows joined by ", " + tail.
std::string insertStatement(std::string_view head, std::string_view row, std::size_t n,
                            std::string_view tail = {}) {
  std::string sql(head);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) sql.append(", ");
    sql.append(row);
  }
  sql.append(tail);
  return sql;
}

// `rows` in statements of at most `batch` rows.
template <typename T, typename Bind>
std::vector<Statement> batches(const std::vector<T>& rows, std::size_t batch, std::string_view head,
                               std::string_view row, std::string_view tail, Bind bind) {
  std::vector<Statement> out;
  // 450 rows with a batch of 200 give statements of 200, 200 and 50 rows. Without rows there is no
  // statement at all, so an INSERT never lacks its values. With rows present, batch must be above
  // 0 or the loop would not advance.
  for (std::size_t from = 0; from < rows.size(); from += batch) {
    const std::size_t n = std::min(batch, rows.size() - from);
    Statement st{.sql = insertStatement(head, row, n, tail), .params = {}};
    for (std::size_t i = from; i < from + n; ++i) bind(rows[i], st.params);
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace

boost::json::value ToJSON(const SeedResult& result) {
  boost::json::object o;
  o["devices"] = result.devices;
  o["events"] = result.events;
  o["feedbacks"] = result.feedbacks;
  o["purge_at"] = result.purge_at;
  return o;
}

std::string deviceID(std::int64_t number) {
  char buf[32];
  // The number is padded to at least two digits: 7 ends in "d07", 12 in "d12" and 120 in "d120".
  std::snprintf(buf, sizeof buf, "%sd%02lld", std::string(kDevicePrefix).c_str(),
                static_cast<long long>(number));
  return buf;
}

Generated generate(absl::Time now) {
  const absl::CivilDay today = absl::ToCivilDay(now, timex::Loc());
  // The seed is fixed, so each run makes the same draws and only the dates move with `now`. The
  // order of the draws is part of the result: adding, removing or moving one changes the values
  // drawn after it.
  draws rnd(kRandomSeed);
  Generated g;
  g.devices.reserve(kDeviceCount);
  for (std::int64_t i = 1; i <= kDeviceCount; ++i) {
    const std::string id = deviceID(i);
    // With u1 = 0.5 and u2 = 0.4, floor(29 * 0.2) is 5, so the first day lies 24 days before
    // today. The product of two draws leans towards 0, which favours older days, and stays below
    // 1, so the latest first day is yesterday.
    const double u1 = rnd.u();
    const double u2 = rnd.u();
    // Between 29 days and 1 day before today, more often near the older end.
    const absl::CivilDay first =
        today + (static_cast<std::int64_t>(std::floor(kHistoryDays * u1 * u2)) - kHistoryDays);
    const absl::Time first_seen = dayStart(first) + absl::Hours(8 + rnd.r(14));
    absl::Time last_seen = first_seen;
    for (absl::CivilDay d = first; d <= today; ++d) {
      // The first day skips the draw as well as the test, so a device has at least one active day.
      if (d != first && rnd.u() > kActiveProbability) continue;
      const std::string day = absl::FormatCivilTime(d);
      g.active.push_back({.device_id = id, .date = day});
      const absl::Time start = dayStart(d) + absl::Hours(9 + rnd.r(13));
      // The first day's session draws its own hour and may start before first_seen. Moving
      // last_seen only forward keeps it from falling below first_seen.
      if (start > last_seen) last_seen = start;
      // Three to seven events.
      const std::int64_t n = 3 + rnd.r(5);
      const std::string session = sessionID(day, i);
      for (std::int64_t k = 0; k < n; ++k) {
        // A session opens with the first name; the later events draw from the first seven, so
        // kEventNames needs at least seven entries.
        const std::string_view name = k == 0 ? kEventNames[0] : kEventNames[rnd.r(7)];
        // The events of a session share its start as client time, while their receive times run
        // one minute apart.
        g.events.push_back(ingest::Event{
            .id = 0,
            .device_id = id,
            .session_id = session,
            .app_version = std::string(kAppVersion),
            .platform = std::string(kPlatform),
            .name = std::string(name),
            .props = "{}",
            .client_ts = absl::ToUnixMillis(start),
            .received_at = start + absl::Minutes(k),
        });
      }
    }
    // Added after the loop over the days, since last_seen is final only then.
    g.devices.push_back(ingest::Device{
        .device_id = id,
        .first_seen = first_seen,
        .last_seen = last_seen,
        .app_version = std::string(kAppVersion),
        .platform = std::string(kPlatform),
    });
  }
  for (const feedbackTemplate& t : kFeedbackTemplates) {
    feedback::Feedback fb;
    fb.device_id = deviceID(1 + rnd.r(kDeviceCount));
    fb.app_version = kAppVersion;
    fb.platform = kPlatform;
    // Zero to 71 whole hours before now.
    fb.created_at = now - absl::Hours(rnd.r(kFeedbackMaxAgeHours));
    fb.updated_at = fb.created_at;
    fb.category = t.category;
    fb.status = t.status;
    fb.content = t.content;
    g.feedbacks.push_back(std::move(fb));
  }
  return g;
}

std::vector<std::vector<Statement>> seedWrites(const Generated& g) {
  std::vector<std::vector<Statement>> tables;
  // One entry per table, in the order devices, active days, events, feedback; seedLocked() runs
  // each entry in a transaction of its own.
  tables.push_back(
      batches(g.devices, kDeviceBatch, kInsertDevicesHead, kDeviceRow, kIgnoreDuplicate,
              [](const ingest::Device& d, database::Params& p) {
                p.insert(p.end(), {d.device_id, d.first_seen, d.last_seen, d.app_version, d.platform});
              }));
  tables.push_back(batches(g.active, kActiveBatch, kInsertActiveHead, kActiveRow, kIgnoreDuplicate,
                           [](const ingest::DailyActive& a, database::Params& p) {
                             p.insert(p.end(), {a.device_id, a.date});
                           }));
  tables.push_back(batches(g.events, kEventBatch, kInsertEventsHead, kEventRow, {},
                           [](const ingest::Event& e, database::Params& p) {
                             p.insert(p.end(), {e.device_id, e.session_id, e.app_version, e.platform, e.name,
                                                e.props, e.client_ts, e.received_at});
                           }));
  // The batch is the whole list, so all feedback goes into one statement. An empty list would make
  // the batch 0, which does no harm because batches() then never enters its loop.
  tables.push_back(batches(g.feedbacks, g.feedbacks.size(), kInsertFeedbacksHead, kFeedbackRow, {},
                           [](const feedback::Feedback& f, database::Params& p) {
                             p.insert(p.end(), {f.device_id, f.app_version, f.platform, f.category, f.content,
                                                f.contact, f.save_summary, f.log_tail, f.screenshot_path,
                                                f.status, f.admin_note, f.created_at, f.updated_at});
                           }));
  return tables;
}

std::vector<Statement> purgeDeletes() {
  std::vector<Statement> out;
  for (std::string_view sql : kDeletes) out.push_back({.sql = std::string(sql), .params = {kDevicePattern}});
  return out;
}

Service::Service(database::MySQL& game_db, database::Redis& redis, ServiceOptions options)
    : game_db_(game_db),
      redis_(redis),
      options_(options),
      lock_name_(database::LockName(kLockPurpose, game_db.database())),
      // The first wake-up one interval after the start; wake-ups missed during a long purge
      // are dropped and the beat starts again from the purge's end.
      auto_purge_([this](std::stop_token) { (void)AutoPurgeOnce(absl::Now()); },
                  options_.auto_purge_interval,
                  {.first_run = common::FirstRun::kAfterInterval,
                   .missed_beats = common::MissedBeats::kWaitInterval}) {}

// The periodic task captures this and uses the members, so it is stopped before they are
// destroyed.
Service::~Service() { Stop(); }

Result<database::NamedLock> Service::lock(std::chrono::seconds wait) {
  Result<database::NamedLock> held = game_db_.Lock(lock_name_, wait);
  if (held.ok()) return held;
  if (held.error().Is(database::kErrLockTimeout)) {
    // Only a caller prepared to wait logs this. The auto-purge asks with zero seconds and simply
    // tries again at a later beat.
    if (wait.count() > 0) logger::Warn("demo: another seeding or purge is still running");
    return kErrBusy;
  }
  return held.error();
}

Result<SeedResult> Service::Seed() {
  // The lock is held until the run returns.
  VARDELLE_ASSIGN_OR_RETURN(const database::NamedLock held, lock(options_.lock_wait));
  return seedLocked();
}

Status Service::Purge() {
  // The lock is held until the run returns.
  VARDELLE_ASSIGN_OR_RETURN(const database::NamedLock held, lock(options_.lock_wait));
  return purgeLocked();
}

Result<SeedResult> Service::seedLocked() {
  VARDELLE_TRY(purgeLocked());
  const absl::Time now = timex::Now();
  const Generated g = generate(now);

  // Devices and activity of past days: the dashboard's counts of those days change.
  VARDELLE_TRY(ingest::StartDeviceChange(game_db_));
  for (const std::vector<Statement>& table : seedWrites(g)) {
    const Status written = game_db_.WithTx([&table](database::Tx& tx) -> Status {
      for (const Statement& st : table) VARDELLE_TRY(tx.Exec(st.sql, st.params));
      return Status::Ok();
    });
    if (!written.ok()) {
      (void)ingest::FinishDeviceChange(game_db_);
      return written.error();
    }
  }
  VARDELLE_TRY(ingest::FinishDeviceChange(game_db_));

  const std::string score = std::to_string(absl::ToUnixSeconds(now));
  std::vector<std::string> zadd = {"ZADD", std::string(ingest::kOnlineDevicesKey)};
  for (std::int64_t i = 1; i <= kOnlineDeviceCount; ++i) {
    zadd.push_back(score);
    zadd.push_back(deviceID(i));
  }
  if (Result<database::Reply> r = redis_.Command(zadd); !r.ok()) {
    logger::Error("demo: seed online zset failed", {logger::Err(r.error())});
  }

  recompute(now);
  dashboard::InvalidateOverviewCache(redis_, timex::DayString(now));
  if (redis_.Command({"SET", kSeededAtKey, score}).ok()) {
    std::lock_guard guard(mu_);
    unsaved_marker_.reset();
  } else {
    // Without the marker the auto-purge would never remove this seeding.
    std::lock_guard guard(mu_);
    unsaved_marker_ = absl::ToUnixSeconds(now);
  }

  const SeedResult result{
      .devices = static_cast<std::int64_t>(g.devices.size()),
      .events = static_cast<std::int64_t>(g.events.size()),
      .feedbacks = static_cast<std::int64_t>(g.feedbacks.size()),
      .purge_at = absl::FormatTime("%Y-%m-%d %H:%M", now + kPurgeAfter, timex::Loc()),
  };
  logger::Info("demo: seeded", {logger::Int("devices", result.devices), logger::Int("events", result.events),
                                logger::Int("feedbacks", result.feedbacks)});
  return result;
}

Status Service::purgeLocked() {
  // The days the demo events fall on, whose report rollups are folded again once they are gone.
  std::optional<database::Row> span;
  if (options_.rollups != nullptr) {
    VARDELLE_ASSIGN_OR_RETURN(span, game_db_.QueryRow(kSelectDemoSpan, {kDevicePattern}));
  }
  VARDELLE_TRY(ingest::StartDeviceChange(game_db_));
  for (const Statement& st : purgeDeletes()) {
    if (Result<database::ExecResult> deleted = game_db_.Exec(st.sql, st.params); !deleted.ok()) {
      (void)ingest::FinishDeviceChange(game_db_);
      return deleted.error();
    }
  }
  VARDELLE_TRY(ingest::FinishDeviceChange(game_db_));
  if (options_.rollups != nullptr && span && !span->IsNull(0)) {
    VARDELLE_TRY(options_.rollups->Rebuild(absl::ToCivilDay(span->Time(0), timex::Loc()),
                                           absl::ToCivilDay(span->Time(1), timex::Loc())));
  }
  {
    std::lock_guard guard(mu_);
    unsaved_marker_.reset();
  }
  std::vector<std::string> zrem = {"ZREM", std::string(ingest::kOnlineDevicesKey)};
  for (std::int64_t i = 1; i <= kDeviceCount; ++i) zrem.push_back(deviceID(i));
  (void)redis_.Command(zrem);

  const absl::Time now = timex::Now();
  recompute(now);
  dashboard::InvalidateOverviewCache(redis_, timex::DayString(now));
  (void)redis_.Command({"DEL", kSeededAtKey});
  return Status::Ok();
}

void Service::recompute(absl::Time now) {
  // The range starts at the oldest first day generate() can pick and is given yesterday as its
  // end; today is not passed.
  const absl::CivilDay today = absl::ToCivilDay(now, timex::Loc());
  // A failed day is logged by the rollup itself and left to a later recompute.
  (void)dashboard::RecomputeRange(game_db_, dayStart(today - kHistoryDays), dayStart(today - 1));
}

void Service::saveUnsavedMarker() {
  std::optional<std::int64_t> marker;
  {
    // Copied out so that mu_ is not held during the Redis call.
    std::lock_guard guard(mu_);
    marker = unsaved_marker_;
  }
  if (!marker) return;
  // A later marker is a later seeding's (which purged ours first): it stays.
  if (redis_.Command({"EVAL", kSaveMarkerScript, "1", kSeededAtKey, std::to_string(*marker)}).ok()) {
    std::lock_guard guard(mu_);
    // A seeding may have set a newer marker during the call; only the one just stored is cleared.
    if (unsaved_marker_ == marker) unsaved_marker_.reset();
  }
}

AutoPurgeOutcome Service::AutoPurgeOnce(absl::Time now) {
  // Runs first so that a marker Redis accepts by now is already seen by the GET below.
  saveUnsavedMarker();
  // Without a marker there is nothing to decide: the database is not even asked for the lock.
  Result<database::Reply> peek = redis_.Command({"GET", kSeededAtKey});
  if (!peek.ok() || peek->is_nil()) return AutoPurgeOutcome::kNoMarker;
  // The marker is read again under the lock, so a seeding that just finished is never purged.
  Result<database::NamedLock> held = lock(std::chrono::seconds(0));
  if (!held.ok()) {
    if (held.error().Is(kErrBusy)) return AutoPurgeOutcome::kBusy;
    logger::Error("demo: auto-purge failed", {logger::Err(held.error())});
    return AutoPurgeOutcome::kFailed;
  }
  Result<database::Reply> got = redis_.Command({"GET", kSeededAtKey});
  // The marker may have gone since the first look, for instance through a purge that held the
  // lock. A failed read is treated alike and left to a later beat.
  if (!got.ok() || got->is_nil()) return AutoPurgeOutcome::kNoMarker;
  const std::optional<std::int64_t> seeded = common::ParseInt64(got->str);
  // A marker that is not an integer gives no age to compare, so it is deleted and no purge is
  // started.
  if (!seeded) {
    (void)redis_.Command({"DEL", kSeededAtKey});
    return AutoPurgeOutcome::kBadMarkerDropped;
  }
  // A seeding exactly kPurgeAfter old is already due.
  if (now - absl::FromUnixSeconds(*seeded) < kPurgeAfter) return AutoPurgeOutcome::kNotDue;
  logger::Info("demo: auto-purge firing (seeded >24h ago)");
  if (Status s = purgeLocked(); !s.ok()) {
    logger::Error("demo: auto-purge failed", {logger::Err(s.error())});
    return AutoPurgeOutcome::kFailed;
  }
  return AutoPurgeOutcome::kPurged;
}

void Service::StartAutoPurge() { auto_purge_.Start(); }

void Service::Stop() { auto_purge_.Stop(); }

}  // namespace vardelle::demo
