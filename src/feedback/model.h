#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "absl/time/time.h"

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

// The statuses a feedback may have, case-sensitive; new feedback is "open".
inline constexpr std::array<std::string_view, 4> kStatuses = {"open", "in_progress", "resolved", "ignored"};

// Whether `status` is exactly one of kStatuses.
bool IsStatus(std::string_view status);

// The record as a JSON object with every column under its own name, in column order; the
// date-times as RFC 3339 in the process's local zone (the connection's zone, "Z" for UTC) with
// the stored fraction of the second, trailing zeros dropped.
boost::json::value ToJSON(const Feedback& fb);

}  // namespace vardelle::feedback
