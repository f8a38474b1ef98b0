#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "database/migrate.h"

namespace vardelle::feedback {

inline constexpr std::string_view kTableFeedbacks = "feedbacks";

// One player feedback, one row of `feedbacks`. `screenshot_path` is the bare file name inside
// the upload directory (empty: none).
struct Feedback {
  std::uint64_t id = 0;
  std::string device_id;
  std::string app_version;
  std::string platform;
  std::string category;
  std::string content;
  std::string contact;
  std::string save_summary;
  std::string log_tail;
  std::string screenshot_path;
  std::string status;
  std::string admin_note;
  absl::Time created_at;
  absl::Time updated_at;
};

// The declaration the game-database migration brings `feedbacks` up to.
const database::Table& FeedbackTable();

}  // namespace vardelle::feedback
