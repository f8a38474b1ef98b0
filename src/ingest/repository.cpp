#include "ingest/repository.h"

#include <array>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "ingest/changes.h"
#include "timex/timex.h"

namespace vardelle::ingest {
namespace {

constexpr std::string_view kInsertEventsHead =
    "INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, "
    "received_at, event_id) VALUES ";
constexpr std::string_view kInsertEventsRow = "(?, ?, ?, ?, ?, ?, ?, ?, ?)";
// A row whose (device_id, event_id) is already stored, or came earlier in the same statement,
// is skipped by a no-op update: the server counts it as 0 affected rows against 1 per inserted
// row, so the count stays exact while any other error still fails the statement (which
// INSERT IGNORE would turn into warnings). This holds only without CLIENT_FOUND_ROWS, under
// which the unchanged row would count 1.
constexpr std::string_view kInsertEventsTail = " ON DUPLICATE KEY UPDATE id = id";
constexpr std::size_t kEventColumns = 9;
// Concurrent batches sharing ids in different orders can deadlock on the unique key; the
// server then rolls back one whole statement, which is safe to run again. Run at once, the
// losers of a deadlock meet again in the same order, so each retry first waits a random part
// of a pause that doubles (1, 2, 4 ... 64 ms; under a quarter of a second in all).
constexpr unsigned int kDeadlock = 1213;
constexpr int kDeadlockAttempts = 8;

void PauseBeforeRetry(int attempt) {
  thread_local std::minstd_rand random{std::random_device{}()};
  const int ceiling_us = 1000 << (attempt - 1);
  std::uniform_int_distribution<int> pause(ceiling_us / 4, ceiling_us);
  std::this_thread::sleep_for(std::chrono::microseconds(pause(random)));
}

// The device upsert, one text per combination of non-empty app version and platform: an empty
// value must never overwrite a stored one.
constexpr std::string_view kUpsertDevice =
    "INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) "
    "VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE last_seen = VALUES(last_seen)";
constexpr std::string_view kUpsertDeviceVersion =
    "INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) "
    "VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE last_seen = VALUES(last_seen), "
    "app_version = VALUES(app_version)";
constexpr std::string_view kUpsertDevicePlatform =
    "INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) "
    "VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE last_seen = VALUES(last_seen), "
    "platform = VALUES(platform)";
constexpr std::string_view kUpsertDeviceVersionPlatform =
    "INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) "
    "VALUES (?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE last_seen = VALUES(last_seen), "
    "app_version = VALUES(app_version), platform = VALUES(platform)";

// The usual case, a known device with the same values: only last_seen moves. Compared as bytes,
// so that any other spelling is stored as the upsert would store it.
constexpr std::string_view kTouchDevice = "UPDATE devices SET last_seen = ? WHERE device_id = ?";
constexpr std::string_view kTouchDeviceVersion =
    "UPDATE devices SET last_seen = ? WHERE device_id = ? AND CAST(app_version AS BINARY) = CAST(? AS BINARY)";
constexpr std::string_view kTouchDevicePlatform =
    "UPDATE devices SET last_seen = ? WHERE device_id = ? AND CAST(platform AS BINARY) = CAST(? AS BINARY)";
constexpr std::string_view kTouchDeviceVersionPlatform =
    "UPDATE devices SET last_seen = ? WHERE device_id = ? AND CAST(app_version AS BINARY) = CAST(? AS BINARY) "
    "AND CAST(platform AS BINARY) = CAST(? AS BINARY)";
constexpr std::string_view kLockDevice =
    "SELECT CAST(app_version AS BINARY), CAST(platform AS BINARY) FROM devices WHERE device_id = ? FOR UPDATE";
// A device row that comes after the device's activity of earlier days changes their counts.
constexpr std::string_view kEarlierActivity = "SELECT 1 FROM daily_active WHERE device_id = ? AND date < ? LIMIT 1";

constexpr std::string_view kUpsertDailyActive =
    "INSERT INTO daily_active (device_id, date, added_at) VALUES (?, ?, ?) "
    "ON DUPLICATE KEY UPDATE device_id = device_id";

// The statement for n rows, n = 1..kMaxInsertRows; built once, so each stays one cached
// prepared statement per connection.
const std::string& InsertEventsStatement(std::size_t n) {
  static const std::array<std::string, kMaxInsertRows + 1> statements = [] {
    std::array<std::string, kMaxInsertRows + 1> out;
    for (std::size_t rows = 1; rows <= kMaxInsertRows; ++rows) {
      std::string sql(kInsertEventsHead);
      for (std::size_t i = 0; i < rows; ++i) {
        if (i > 0) sql.append(", ");
        sql.append(kInsertEventsRow);
      }
      sql.append(kInsertEventsTail);
      out[rows] = std::move(sql);
    }
    return out;
  }();
  return statements[n];
}

// A row written this late after its moment changes counts that readers keep.
bool Late(absl::Time at) { return timex::Now() - at > kLateWrite; }

// Counts a change when `day` (YYYY-MM-DD) is no longer today, or the row of moment `at` came
// late, once the write of its row has committed.
Status CountIfDayOverOrLate(database::MySQL& db, std::string_view day, absl::Time at) {
  if (timex::DayString(timex::Now()) == day && !Late(at)) return Status::Ok();
  return CountDeviceChange(db);
}

}  // namespace

Result<std::uint64_t> Repository::InsertEvents(const std::vector<Event>& rows) {
  if (rows.empty() || rows.size() > kMaxInsertRows) {
    return Error("ingest: insert of " + std::to_string(rows.size()) + " events (1.." +
                 std::to_string(kMaxInsertRows) + " per statement)");
  }
  database::Params params;
  params.reserve(rows.size() * kEventColumns);
  for (const Event& e : rows) {
    params.emplace_back(e.device_id);
    params.emplace_back(e.session_id);
    params.emplace_back(e.app_version);
    params.emplace_back(e.platform);
    params.emplace_back(e.name);
    params.emplace_back(e.props);
    params.emplace_back(e.client_ts);
    params.emplace_back(e.received_at);
    if (e.event_id.empty()) {
      params.emplace_back(nullptr);
    } else {
      params.emplace_back(e.event_id);
    }
  }
  const std::string& sql = InsertEventsStatement(rows.size());
  Result<database::ExecResult> r = db_.Exec(sql, params);
  for (int attempt = 1; attempt < kDeadlockAttempts && !r.ok() && database::ErrorCode(r.error()) == kDeadlock;
       ++attempt) {
    PauseBeforeRetry(attempt);
    r = db_.Exec(sql, params);
  }
  if (!r.ok()) return r.error();
  return r->affected_rows;
}

Status Repository::UpsertDevice(std::string_view device_id, std::string_view app_version,
                                std::string_view platform, absl::Time at) {
  std::string_view upsert = kUpsertDevice;
  std::string_view touch = kTouchDevice;
  database::Params touch_params = {at, device_id};
  if (!app_version.empty()) touch_params.emplace_back(app_version);
  if (!platform.empty()) touch_params.emplace_back(platform);
  if (!app_version.empty() && !platform.empty()) {
    upsert = kUpsertDeviceVersionPlatform;
    touch = kTouchDeviceVersionPlatform;
  } else if (!app_version.empty()) {
    upsert = kUpsertDeviceVersion;
    touch = kTouchDeviceVersion;
  } else if (!platform.empty()) {
    upsert = kUpsertDevicePlatform;
    touch = kTouchDevicePlatform;
  }
  VARDELLE_ASSIGN_OR_RETURN(const database::ExecResult touched, db_.Exec(touch, touch_params));
  if (touched.affected_rows > 0) return Status::Ok();

  // A new device, another platform or version, or last_seen already at `at`. Read committed:
  // a missing row is not gap-locked, so two first batches of one device do not deadlock.
  VARDELLE_ASSIGN_OR_RETURN(database::Tx tx, db_.Begin(database::Isolation::kReadCommitted));
  bool inserted = false;
  bool counted = false;
  Status st = [&]() -> Status {
    VARDELLE_ASSIGN_OR_RETURN(const std::optional<database::Row> stored, tx.QueryRow(kLockDevice, {device_id}));
    bool changes_counts = false;
    // A known device's new platform or version, logged with the values before and after.
    std::optional<DeviceMove> move;
    if (stored) {
      const auto value = [&](std::size_t i) -> std::optional<std::string> {
        if (stored->IsNull(i)) return std::nullopt;
        return stored->String(i);
      };
      DeviceMove m{.device_id = std::string(device_id),
                   .old_version = value(0),
                   .old_platform = value(1),
                   .new_version = value(0),
                   .new_platform = value(1)};
      if (!app_version.empty()) m.new_version = std::string(app_version);
      if (!platform.empty()) m.new_platform = std::string(platform);
      if (m.new_version != m.old_version || m.new_platform != m.old_platform) move = std::move(m);
    } else {
      VARDELLE_ASSIGN_OR_RETURN(const std::optional<database::Row> earlier,
                                tx.QueryRow(kEarlierActivity, {device_id, timex::DayString(at)}));
      changes_counts = earlier.has_value();
    }
    VARDELLE_ASSIGN_OR_RETURN(const database::ExecResult upserted,
                              tx.Exec(upsert, {device_id, at, at, app_version, platform}));
    // Inserted meanwhile by another call, with values of its own.
    if (!stored && upserted.affected_rows > 1) changes_counts = true;
    inserted = !stored && upserted.affected_rows == 1;
    // A new device already late is counted with it.
    if (inserted && Late(at)) changes_counts = true;
    counted = changes_counts || move.has_value();
    if (move) {
      VARDELLE_TRY(CountDeviceMove(tx, *move));
    } else if (changes_counts) {
      VARDELLE_TRY(CountDeviceChange(tx));
    }
    return Status::Ok();
  }();
  if (!st.ok()) {
    (void)tx.Rollback();
    return st;
  }
  VARDELLE_TRY(tx.Commit());
  // A new device of a day that ended, or that came late, while the insert committed.
  if (inserted && !counted) VARDELLE_TRY(CountIfDayOverOrLate(db_, timex::DayString(at), at));
  return Status::Ok();
}

Status Repository::UpsertDailyActive(std::string_view device_id, std::string_view day) {
  return UpsertDailyActive(device_id, day, timex::Now());
}

Status Repository::UpsertDailyActive(std::string_view device_id, std::string_view day, absl::Time at) {
  if (Late(at)) {
    // Already late: a new row is counted in its own transaction.
    return db_.WithTx([&](database::Tx& tx) -> Status {
      VARDELLE_ASSIGN_OR_RETURN(const database::ExecResult added, tx.Exec(kUpsertDailyActive, {device_id, day, at}));
      if (added.affected_rows == 1) VARDELLE_TRY(CountDeviceChange(tx));
      return Status::Ok();
    });
  }
  VARDELLE_ASSIGN_OR_RETURN(const database::ExecResult added, db_.Exec(kUpsertDailyActive, {device_id, day, at}));
  // A day that ended, or a row that came late, while the row committed.
  if (added.affected_rows == 1) VARDELLE_TRY(CountIfDayOverOrLate(db_, day, at));
  return Status::Ok();
}

}  // namespace vardelle::ingest
