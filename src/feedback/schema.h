#pragma once

#include "database/migrate.h"

// The table the feedback desk owns in the game database.
namespace vardelle::feedback {

// The declaration the game-database migration brings `feedbacks` up to.
const database::Table& FeedbackTable();

}  // namespace vardelle::feedback
