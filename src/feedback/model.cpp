#include "feedback/model.h"

#include <algorithm>

#include <boost/json/object.hpp>

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::feedback {

const database::Table& FeedbackTable() {
  static const database::Table table{
      .name = std::string(kTableFeedbacks),
      .columns =
          {
              {.name = "id", .type = "bigint unsigned", .not_null = true, .auto_increment = true},
              {.name = "device_id", .type = "varchar(64)"},
              {.name = "app_version", .type = "varchar(32)"},
              {.name = "platform", .type = "varchar(32)"},
              {.name = "category", .type = "varchar(32)"},
              {.name = "content", .type = "text"},
              {.name = "contact", .type = "varchar(128)"},
              {.name = "save_summary", .type = "text"},
              {.name = "log_tail", .type = "mediumtext"},
              {.name = "screenshot_path", .type = "varchar(256)"},
              {.name = "status", .type = "varchar(16)", .default_value = "'open'"},
              {.name = "admin_note", .type = "text"},
              {.name = "created_at", .type = "datetime(3)"},
              {.name = "updated_at", .type = "datetime(3)"},
          },
      .primary_key = {"id"},
      .indexes =
          {
              {.name = "idx_feedbacks_device_id", .columns = {"device_id"}},
              {.name = "idx_feedbacks_category", .columns = {"category"}},
              {.name = "idx_feedbacks_status", .columns = {"status"}},
          },
  };
  return table;
}

bool IsStatus(std::string_view status) {
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

namespace {

std::string formatTime(absl::Time t) {
  const absl::TimeZone local = absl::LocalTimeZone();
  const bool utc = local.At(t).offset == 0;
  return absl::FormatTime(utc ? "%Y-%m-%d%ET%H:%M:%E*SZ" : "%Y-%m-%d%ET%H:%M:%E*S%Ez", t, local);
}

}  // namespace

boost::json::value ToJSON(const Feedback& fb) {
  boost::json::object o;
  o["id"] = fb.id;
  o["device_id"] = fb.device_id;
  o["app_version"] = fb.app_version;
  o["platform"] = fb.platform;
  o["category"] = fb.category;
  o["content"] = fb.content;
  o["contact"] = fb.contact;
  o["save_summary"] = fb.save_summary;
  o["log_tail"] = fb.log_tail;
  o["screenshot_path"] = fb.screenshot_path;
  o["status"] = fb.status;
  o["admin_note"] = fb.admin_note;
  o["created_at"] = formatTime(fb.created_at);
  o["updated_at"] = formatTime(fb.updated_at);
  return o;
}

}  // namespace vardelle::feedback
