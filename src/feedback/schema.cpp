/*
 * Declares the columns, key and indexes of the feedback table as one constant object that every
 * caller shares.
 */
#include "feedback/schema.h"

#include <string>

#include "feedback/model.h"

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::feedback {

// Column names must match those in the repository's SQL, which addresses columns by name, so their
// order here does not affect its reads.
const database::Table& FeedbackTable() {
  // Built on the first call; C++ makes that initialization thread-safe, and the returned reference
  // stays valid until static objects are destroyed at exit. The status default carries its own SQL
  // quotes inside the C++ string. The longest status, "in_progress", has 11 characters and fits
  // varchar(16).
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

}  // namespace vardelle::feedback
