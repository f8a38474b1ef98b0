#include "startup/schema.h"

#include "auth/schema.h"
#include "dashboard/schema.h"
#include "feedback/schema.h"
#include "ingest/schema.h"

namespace vardelle::startup {

database::Schema AdminSchema() {
  return {
      .tables = {&auth::AdminTable()},
      .before = auth::DropLegacyAdminTable,
      .after = auth::PromoteFirstSuperAdmin,
  };
}

database::Schema GameSchema() {
  return {
      .tables = {&feedback::FeedbackTable(), &ingest::EventTable(), &ingest::DeviceTable(),
                 &ingest::DailyActiveTable(), &dashboard::DailyStatsTable()},
      .before = {},
      .after = {},
  };
}

}  // namespace vardelle::startup
