#include "ingest/schema.h"

#include <string>

#include "ingest/model.h"

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::ingest {

const database::Table& EventTable() {
  static const database::Table table{
      .name = std::string(kTableEvents),
      .columns =
          {
              {.name = "id", .type = "bigint unsigned", .not_null = true, .auto_increment = true},
              {.name = "device_id", .type = "varchar(64)"},
              {.name = "session_id", .type = "varchar(64)"},
              {.name = "app_version", .type = "varchar(32)"},
              {.name = "platform", .type = "varchar(32)"},
              {.name = "name", .type = "varchar(64)"},
              {.name = "props", .type = "json"},
              {.name = "client_ts", .type = "bigint"},
              {.name = "received_at", .type = "datetime(3)"},
              // Binary, so that ids differing only in case stay apart; NULL for events without one.
              // Added last and nullable, so the server adds it in place without copying the table.
              {.name = "event_id", .type = "varbinary(64)"},
          },
      .primary_key = {"id"},
      .indexes =
          {
              {.name = "idx_events_received_at", .columns = {"received_at"}},
              {.name = "idx_events_name_received", .columns = {"name", "received_at"}},
              {.name = "idx_events_device_received", .columns = {"device_id", "received_at"}},
              // A resent event is stored once. NULLs never collide, so events without an id are
              // all kept. Built online: writes go on while the index is added.
              {.name = "uniq_events_device_event", .columns = {"device_id", "event_id"}, .unique = true},
              // Covers the overview's and the trend chart's counts by day and scope.
              {.name = "idx_events_received_scope_name", .columns = {"received_at", "platform", "app_version", "name"}},
          },
  };
  return table;
}

const database::Table& DeviceTable() {
  static const database::Table table{
      .name = std::string(kTableDevices),
      .columns =
          {
              {.name = "device_id", .type = "varchar(64)", .not_null = true},
              {.name = "first_seen", .type = "datetime(3)"},
              {.name = "last_seen", .type = "datetime(3)"},
              {.name = "app_version", .type = "varchar(32)"},
              {.name = "platform", .type = "varchar(32)"},
          },
      .primary_key = {"device_id"},
      // Covers the new devices of a day by scope.
      .indexes = {{.name = "idx_devices_first_seen_scope", .columns = {"first_seen", "platform", "app_version"}}},
  };
  return table;
}

const database::Table& DailyActiveTable() {
  static const database::Table table{
      .name = std::string(kTableDailyActive),
      .columns =
          {
              {.name = "device_id", .type = "varchar(64)", .not_null = true},
              {.name = "date", .type = "varchar(10)", .not_null = true},
              // The moment of the heartbeat that wrote the row; NULL for rows written otherwise.
              // Added last and nullable, so the server adds it in place without copying the table.
              {.name = "added_at", .type = "datetime(3)"},
          },
      .primary_key = {"device_id", "date"},
      .indexes =
          {
              // The active devices of a day without reading every device's rows.
              {.name = "idx_daily_active_date_device", .columns = {"date", "device_id"}},
              // The rows of a day added since a moment, for counts kept and moved forward.
              {.name = "idx_daily_active_date_added", .columns = {"date", "added_at"}},
          },
  };
  return table;
}

}  // namespace vardelle::ingest
