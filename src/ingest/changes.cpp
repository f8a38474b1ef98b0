#include "ingest/changes.h"

#include <string_view>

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
constexpr std::string_view kRead = "SELECT started, finished FROM device_changes WHERE id = 1";

}  // namespace

const database::Table& DeviceChangesTable() {
  static const database::Table table{
      .name = "device_changes",
      .columns =
          {
              {.name = "id", .type = "tinyint", .not_null = true},
              {.name = "started", .type = "bigint", .not_null = true, .default_value = "0"},
              {.name = "finished", .type = "bigint", .not_null = true, .default_value = "0"},
          },
      .primary_key = {"id"},
      .indexes = {},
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

Result<DeviceChanges> ReadDeviceChanges(database::Tx& tx) {
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<database::Row> row, tx.QueryRow(kRead));
  if (!row) return DeviceChanges{};
  return DeviceChanges{.started = row->Int64(0), .finished = row->Int64(1)};
}

}  // namespace vardelle::ingest
