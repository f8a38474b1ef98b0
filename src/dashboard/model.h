#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/migrate.h"

namespace vardelle::dashboard {

inline constexpr std::string_view kTableDailyStats = "daily_stats";

// The player-scope figures of one finished business day (YYYY-MM-DD), one row of `daily_stats`.
struct DailyStats {
  std::string date;
  std::int64_t new_devices = 0;
  std::int64_t events = 0;
  std::int64_t dau = 0;
};

// The declaration the game-database migration brings `daily_stats` up to.
const database::Table& DailyStatsTable();

}  // namespace vardelle::dashboard
