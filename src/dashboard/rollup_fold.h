#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "absl/time/civil_time.h"
#include "common/periodic.h"
#include "common/result.h"
#include "dashboard/rollup.h"
#include "database/migrate.h"
#include "database/mysql.h"
#include "metrics/metrics.h"

// The fold engine: folds new events into every report's rollup tables, keeps those rows true
// when events are deleted or the business zone changes, and opens the reads of the reports.
//
// One state row (report_fold) holds the watermark (every event id at or below it is folded
// in), the epoch (bumped whenever rows of a day before today change), the zone and the layout
// (tables and fold statements) the rows were built with. Every change of rollup rows locks that
// row first, so instances and threads fold one at a time and nothing is folded twice.
namespace vardelle::dashboard {

inline constexpr std::chrono::seconds kFoldInterval{60};
// Events younger than this are left to the next fold: an insert still committing may hold a
// lower id.
inline constexpr std::chrono::seconds kFoldGrace{5};
// At most this many ids (an id range, gaps included) are folded in one transaction.
inline constexpr std::uint64_t kFoldChunkIds = 100000;

// The state row's table.
const database::Table& ReportFoldTable();

// Up to `most` snapshots to read closed days in beside read.tx at once, each on a connection
// idle in `pool` (none without a pool) and kept only when it shows the read's epoch: rows of
// closed days change only with the epoch, so such a snapshot shows the same closed days as
// read.tx. Never opens or waits for a connection: the read holds its own while it waits for
// these, so two reads waiting for connections could wait for each other.
std::vector<database::Tx> EpochSnapshots(database::MySQL* pool, const RollupRead& read, std::size_t most);

// Every report's rollup tables (errors, gameplay, quality, the day's events), then the state
// table: what the game schema declares and what a test empties to start over.
std::vector<const database::Table*> RollupTables();

// Every report's rollup, in folding order.
std::vector<const ReportRollup*> Reports();

// The fold settings (dashboard.report_rollups, fold_interval_seconds, fold_grace_seconds).
struct RollupOptions {
  // false: the reports run their live statements and nothing is folded.
  bool enabled = true;
  std::chrono::seconds interval = kFoldInterval;
  std::chrono::seconds grace = kFoldGrace;
  std::uint64_t chunk_ids = kFoldChunkIds;
  // How long a fold waits for an insert that holds an id of its chunk to commit; past it the
  // fold step fails and the next beat tries again.
  std::chrono::seconds lock_wait{10};
  // Where the periodic fold records its runs and its lag (the age of the oldest event not
  // folded yet); none: not recorded.
  metrics::JobMetrics* metrics = nullptr;
  metrics::Gauge* lag = nullptr;
};

// The state row as read.
struct FoldState {
  std::uint64_t watermark = 0;
  std::int64_t epoch = 0;
  std::string zone;
  std::string layout;
};

// What one FoldNow did.
struct FoldOutcome {
  // The rollups were emptied first (zone or layout changed, or events were emptied).
  bool rebuilt = false;
  // Transactions committed, and events (by id range) folded in.
  std::int64_t chunks = 0;
  std::uint64_t from = 0;
  std::uint64_t through = 0;
};

// Safe for concurrent use; every operation also serialises with other instances on the state
// row. All days are business days of the current zone (timex).
class Rollups final : public RollupReader {
 public:
  Rollups(database::MySQL& game_db, RollupOptions options = {});
  ~Rollups() override { Stop(); }
  Rollups(const Rollups&) = delete;
  Rollups& operator=(const Rollups&) = delete;

  // The setting is on and the last fold found the rows built in the current zone and layout.
  bool enabled() const override;
  // Opens a transaction, reads the state row (the snapshot starts there), runs `fn` on the
  // window of `days` days counting today and rolls back. Fails when the rows are being rebuilt
  // by an instance with another zone or layout.
  Status Read(const Scope& scope, std::int64_t days,
              const std::function<Status(RollupRead&)>& fn) const override;

  // Folds every event received more than the grace before the call, a transaction per chunk,
  // until caught up or `stop` is requested. First empties the rollups (watermark 0) when the zone or the
  // layout differs from the state row's, or the events' highest id is below the watermark.
  Result<FoldOutcome> FoldNow(std::stop_token stop = {});

  // Re-folds the business days from..to (inclusive) from the events at or below the watermark,
  // one transaction per day: the day's rows are deleted and aggregated again.
  Status Rebuild(absl::CivilDay from, absl::CivilDay to);

  // Re-folds every day before `cutoff` that has rollup rows: once its events are purged that
  // drops the rows.
  Status DropBefore(absl::CivilDay cutoff);

  // The state row now.
  Result<FoldState> State() const;

  // The background fold: once at Start, then every interval; a step that fails is logged and
  // retried on the next beat. Does nothing when disabled.
  void Start();
  // Stops the background fold; a step in progress ends after its current chunk.
  void Stop();

 private:
  Status step(std::stop_token stop);
  void recordLag() const;

  database::MySQL& game_db_;
  RollupOptions options_;
  std::string layout_;
  mutable std::atomic<bool> ready_{false};
  mutable std::mutex mu_;
  // The zone of the last fold that found the rows current.
  std::string built_zone_;
  std::unique_ptr<common::Periodic> periodic_;
};

// The layout fingerprint of the rollups: changes when a table or a fold statement changes.
std::string RollupLayout();

}  // namespace vardelle::dashboard
