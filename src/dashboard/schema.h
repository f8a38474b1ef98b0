#pragma once

#include "database/migrate.h"

// The table the dashboard owns in the game database.
namespace vardelle::dashboard {

// The declaration the game-database migration brings `daily_stats` up to.
const database::Table& DailyStatsTable();

}  // namespace vardelle::dashboard
