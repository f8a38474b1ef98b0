#include "ingest/repository.h"

#include <array>
#include <string>

namespace vardelle::ingest {
namespace {

constexpr std::string_view kInsertEventsHead =
    "INSERT INTO events (device_id, session_id, app_version, platform, name, props, client_ts, "
    "received_at) VALUES ";
constexpr std::string_view kInsertEventsRow = "(?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::size_t kEventColumns = 8;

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

constexpr std::string_view kUpsertDailyActive =
    "INSERT INTO daily_active (device_id, date) VALUES (?, ?) "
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
      out[rows] = std::move(sql);
    }
    return out;
  }();
  return statements[n];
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
  }
  VARDELLE_ASSIGN_OR_RETURN(database::ExecResult r, db_.Exec(InsertEventsStatement(rows.size()), params));
  return r.affected_rows;
}

Status Repository::UpsertDevice(std::string_view device_id, std::string_view app_version,
                                std::string_view platform, absl::Time at) {
  std::string_view sql = kUpsertDevice;
  if (!app_version.empty() && !platform.empty()) {
    sql = kUpsertDeviceVersionPlatform;
  } else if (!app_version.empty()) {
    sql = kUpsertDeviceVersion;
  } else if (!platform.empty()) {
    sql = kUpsertDevicePlatform;
  }
  VARDELLE_TRY(db_.Exec(sql, {device_id, at, at, app_version, platform}));
  return Status::Ok();
}

Status Repository::UpsertDailyActive(std::string_view device_id, std::string_view day) {
  VARDELLE_TRY(db_.Exec(kUpsertDailyActive, {device_id, day}));
  return Status::Ok();
}

}  // namespace vardelle::ingest
