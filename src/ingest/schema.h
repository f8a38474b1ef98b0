#pragma once

#include "database/migrate.h"

// The tables the intake owns in the game database.
namespace vardelle::ingest {

// The declarations the game-database migration brings these tables up to.
const database::Table& EventTable();
const database::Table& DeviceTable();
const database::Table& DailyActiveTable();

}  // namespace vardelle::ingest
