#pragma once

#include "database/migrate.h"

// What the schema migration brings each database up to. The features own their tables; this
// is the one place that lists them, in the order they are migrated.
namespace vardelle::startup {

// `admins`, with an old-layout table dropped first and a first super administrator promoted
// after.
database::Schema AdminSchema();

// feedbacks, events, devices, daily_active, daily_stats, in that order.
database::Schema GameSchema();

}  // namespace vardelle::startup
