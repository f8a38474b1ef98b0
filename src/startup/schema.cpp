#include "startup/schema.h"

#include "auth/schema.h"
#include "dashboard/rollup_fold.h"
#include "dashboard/schema.h"
#include "feedback/schema.h"
#include "ingest/changes.h"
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
  database::Schema schema{
      .tables = {&feedback::FeedbackTable(), &ingest::EventTable(), &ingest::DeviceTable(),
                 &ingest::DailyActiveTable(), &dashboard::DailyStatsTable(), &ingest::DeviceChangesTable(), &ingest::DeviceMovesTable()},
      .before = {},
      .after = {},
  };
  for (const database::Table* table : dashboard::RollupTables()) schema.tables.push_back(table);
  return schema;
}

}  // namespace vardelle::startup
