#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "common/result.h"
#include "database/mysql.h"
#include "ingest/model.h"

namespace vardelle::ingest {

// Rows of one batch that InsertEvents writes with one statement.
inline constexpr std::size_t kMaxInsertRows = 100;

// The telemetry writes of the intake endpoints on the game database. Shared by all requests;
// every operation is one statement without a transaction, but for a device upsert that changes
// the device's platform or version. Arguments are not validated: callers
// have checked them.
class Repository {
 public:
  explicit Repository(database::MySQL& game_db) : db_(game_db) {}

  // Inserts `rows` (1 to kMaxInsertRows) into `events` with one multi-row INSERT; `id` is left
  // to the database. A row whose device already has its non-empty `event_id` stored, or given
  // by an earlier row, is skipped. Returns the number of rows inserted, the skipped ones not
  // counted; the database error unchanged (a deadlock with a concurrent insert is retried).
  Result<std::uint64_t> InsertEvents(const std::vector<Event>& rows);

  // Inserts the device with first_seen = last_seen = `at`; for a known device sets last_seen
  // and, only where the given value is not empty, app_version and platform. first_seen never
  // changes after the insert. A new platform or version, or a new device with activity of
  // earlier days or inserted more than kLateWrite after `at`, is counted in device_changes in
  // the same transaction; a new device whose day ended, or that became late, while the insert
  // committed, right after it.
  Status UpsertDevice(std::string_view device_id, std::string_view app_version,
                      std::string_view platform, absl::Time at);

  // Records the device as active on `day` (YYYY-MM-DD), added at `at` (now when not given); a
  // repeat is no error and changes nothing. A new row of a day that is no longer today, or
  // written more than kLateWrite after `at`, is counted in device_changes.
  Status UpsertDailyActive(std::string_view device_id, std::string_view day);
  Status UpsertDailyActive(std::string_view device_id, std::string_view day, absl::Time at);

 private:
  database::MySQL& db_;
};

}  // namespace vardelle::ingest
