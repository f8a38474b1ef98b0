#pragma once

#include <cstdint>

#include "common/result.h"
#include "database/mysql.h"
#include "feedback/model.h"

namespace vardelle::feedback {

// The status every new feedback starts with.
inline constexpr std::string_view kStatusOpen = "open";

// The store of `feedbacks` on the game database. Shared by all requests; each operation is one
// statement. Values are not checked here.
class Repository {
 public:
  explicit Repository(database::MySQL& game_db) : db_(game_db) {}

  // Inserts `fb` as a new row and returns its id, also written to `fb.id`. An empty status
  // becomes "open"; created_at and updated_at left at their default (the Unix epoch) become
  // the current time. The database error unchanged.
  Result<std::uint64_t> Create(Feedback& fb);

 private:
  database::MySQL& db_;
};

}  // namespace vardelle::feedback
