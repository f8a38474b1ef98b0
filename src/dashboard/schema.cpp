/*
 * Describes `daily_stats` as data for the migration: one row per day, keyed by the day's text,
 * with three figures beside it.
 */
#include "dashboard/schema.h"

#include <string>

#include "dashboard/model.h"

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::dashboard {

const database::Table& DailyStatsTable() {
  // Built once, even under concurrent first calls; the returned reference stays valid until static
  // destruction.
  static const database::Table table{
      .name = std::string(kTableDailyStats),
      .columns =
          {
              {.name = "date", .type = "varchar(10)", .not_null = true},
              {.name = "new_devices", .type = "bigint"},
              {.name = "events", .type = "bigint"},
              {.name = "dau", .type = "bigint"},
          },
      .primary_key = {"date"},
      .indexes = {},
  };
  return table;
}

}  // namespace vardelle::dashboard
