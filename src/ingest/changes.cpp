#include "ingest/changes.h"

#include <string_view>

#include "timex/timex.h"

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::ingest {
namespace {

constexpr std::string_view kStart =
    "INSERT INTO device_changes (id, started, finished) VALUES (1, 1, 0) "
    "ON DUPLICATE KEY UPDATE started = started + 1";
constexpr std::string_view kFinish =
    "INSERT INTO device_changes (id, started, finished) VALUES (1, 0, 1) "
    "ON DUPLICATE KEY UPDATE finished = finished + 1";
constexpr std::string_view kCount =
    "INSERT INTO device_changes (id, started, finished) VALUES (1, 1, 1) "
    "ON DUPLICATE KEY UPDATE started = started + 1, finished = finished + 1";
constexpr std::string_view kCountMove =
    "INSERT INTO device_changes (id, started, finished, moves) VALUES (1, 1, 1, 1) "
    "ON DUPLICATE KEY UPDATE started = started + 1, finished = finished + 1, moves = moves + 1";
constexpr std::string_view kLogMove =
    "INSERT INTO device_moves (device_id, old_version, old_platform, new_version, new_platform, moved_at) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr std::string_view kPruneMoves = "DELETE FROM device_moves WHERE moved_at < ? ORDER BY moved_at LIMIT 2";
constexpr absl::Duration kKeepMoves = absl::Hours(48);
constexpr std::string_view kRead =
    "SELECT started, finished, moves, (SELECT COALESCE(MAX(id), 0) FROM device_moves) FROM device_changes WHERE id = 1";

database::Value OrNull(const std::optional<std::string>& v) {
  if (!v) return nullptr;
  return *v;
}

}  // namespace

const database::Table& DeviceChangesTable() {
  static const database::Table table{
      .name = "device_changes",
      .columns =
          {
              {.name = "id", .type = "tinyint", .not_null = true},
              {.name = "started", .type = "bigint", .not_null = true, .default_value = "0"},
              {.name = "finished", .type = "bigint", .not_null = true, .default_value = "0"},
              {.name = "moves", .type = "bigint", .not_null = true, .default_value = "0"},
          },
      .primary_key = {"id"},
      .indexes = {},
  };
  return table;
}

const database::Table& DeviceMovesTable() {
  // The value columns are declared as those of devices, so that they compare alike.
  static const database::Table table{
      .name = "device_moves",
      .columns =
          {
              {.name = "id", .type = "bigint unsigned", .not_null = true, .auto_increment = true},
              {.name = "device_id", .type = "varchar(64)", .not_null = true},
              {.name = "old_version", .type = "varchar(32)"},
              {.name = "old_platform", .type = "varchar(32)"},
              {.name = "new_version", .type = "varchar(32)"},
              {.name = "new_platform", .type = "varchar(32)"},
              {.name = "moved_at", .type = "datetime(3)"},
          },
      .primary_key = {"id"},
      .indexes = {{.name = "idx_device_moves_moved_at", .columns = {"moved_at"}}},
  };
  return table;
}

Status StartDeviceChange(database::MySQL& db) {
  VARDELLE_TRY(db.Exec(kStart));
  return Status::Ok();
}

Status FinishDeviceChange(database::MySQL& db) {
  VARDELLE_TRY(db.Exec(kFinish));
  return Status::Ok();
}

Status CountDeviceChange(database::MySQL& db) {
  VARDELLE_TRY(db.Exec(kCount));
  return Status::Ok();
}

Status CountDeviceChange(database::Tx& tx) {
  VARDELLE_TRY(tx.Exec(kCount));
  return Status::Ok();
}

Status CountDeviceMove(database::Tx& tx, const DeviceMove& move) {
  // The count first: its row lock orders the moves' ids as their commits.
  VARDELLE_TRY(tx.Exec(kCountMove));
  const absl::Time now = timex::Now();
  VARDELLE_TRY(tx.Exec(kLogMove, {move.device_id, OrNull(move.old_version), OrNull(move.old_platform),
                                  OrNull(move.new_version), OrNull(move.new_platform), now}));
  // Counts kept are of today only: older moves go, a few with every new one.
  VARDELLE_TRY(tx.Exec(kPruneMoves, {now - kKeepMoves}));
  return Status::Ok();
}

Result<DeviceChanges> ReadDeviceChanges(database::Tx& tx) {
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<database::Row> row, tx.QueryRow(kRead));
  if (!row) return DeviceChanges{};
  return DeviceChanges{
      .started = row->Int64(0), .finished = row->Int64(1), .moves = row->Int64(2), .last_move = row->Int64(3)};
}

}  // namespace vardelle::ingest
