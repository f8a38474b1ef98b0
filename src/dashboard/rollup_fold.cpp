#include "dashboard/rollup_fold.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "dashboard/rollup_errors.h"
#include "dashboard/rollup_events.h"
#include "dashboard/rollup_gameplay.h"
#include "dashboard/rollup_quality.h"
#include "dashboard/window.h"
#include "logger/logger.h"
#include "timex/timex.h"

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::dashboard {
namespace {

using database::Params;
using database::Row;
using database::Tx;

inline constexpr ErrorKind kErrRebuilding{"report rollups: being rebuilt by an instance of another zone or layout",
                                          ErrorCategory::kUnavailable};

constexpr std::string_view kEnsureState =
    "INSERT IGNORE INTO report_fold (id, watermark, epoch, zone, layout) VALUES (1, 0, 0, '', '')";
constexpr std::string_view kLockState =
    "SELECT watermark, epoch, zone, layout FROM report_fold WHERE id = 1 FOR UPDATE";
constexpr std::string_view kReadState = "SELECT watermark, epoch, zone, layout FROM report_fold WHERE id = 1";
constexpr std::string_view kAdvance = "UPDATE report_fold SET watermark = ?, epoch = epoch + ? WHERE id = 1";
constexpr std::string_view kBumpEpoch = "UPDATE report_fold SET epoch = epoch + 1 WHERE id = 1";
constexpr std::string_view kRestart =
    "UPDATE report_fold SET watermark = 0, epoch = epoch + 1, zone = ?, layout = ? WHERE id = 1";
// The next id the events table hands out (below the watermark only when the table was emptied
// and its ids started over), and its highest id.
constexpr std::string_view kIdState =
    "SELECT (SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
    "AND TABLE_NAME = 'events'), (SELECT MAX(id) FROM events)";
constexpr std::string_view kFirstUnfolded = "SELECT MIN(id) FROM events WHERE id > ?";
constexpr std::string_view kChunkEnd =
    "SELECT MAX(id) FROM events FORCE INDEX (PRIMARY) WHERE id >= ? AND id < ? AND received_at <= ?";
// A locking read waits for every insert of the range still in progress: after it, no id of
// the range can turn up later, so every statement of the fold sees the same events.
constexpr std::string_view kAwaitInserts =
    "SELECT COUNT(*) FROM events FORCE INDEX (PRIMARY) WHERE id > ? AND id <= ? LOCK IN SHARE MODE";
constexpr std::string_view kReceivedRange =
    "SELECT MIN(received_at), MAX(received_at) FROM events FORCE INDEX (PRIMARY) WHERE id > ? AND id <= ?";
constexpr std::string_view kNextReceived =
    "SELECT MIN(received_at) FROM events FORCE INDEX (PRIMARY) WHERE id > ? AND id <= ? AND received_at > ?";

// Day lists longer than this are built from the days that have events.
constexpr std::int64_t kDenseDays = 62;

FoldState stateOf(const std::optional<Row>& row) {
  if (!row) return {};
  return {.watermark = row->Uint64(0), .epoch = row->Int64(1), .zone = row->String(2), .layout = row->String(3)};
}

std::string zoneName() { return timex::Loc().name(); }

// FNV-1a: stable across builds, unlike std::hash.
void mix(std::uint64_t& h, std::string_view s) {
  for (const unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  h ^= 0xff;
  h *= 1099511628211ULL;
}

// The session settings a fold changes, put back before its connection returns to the pool.
struct SessionSettings {
  std::string sql_mode;
  std::int64_t lock_wait = 50;
};

// Runs `fn` in a READ COMMITTED transaction (its INSERT ... SELECT statements then read the
// events without locking them, so ingest goes on) with the state row locked. The fold
// statements use the live expressions, whose casts of client text only warn; strict mode
// would turn those warnings into errors inside an INSERT, so it is off meanwhile.
Status withLockedState(database::MySQL& db, std::chrono::seconds lock_wait,
                       const std::function<Status(Tx&, const FoldState&)>& fn) {
  VARDELLE_TRY(db.Exec(kEnsureState));
  VARDELLE_ASSIGN_OR_RETURN(Tx tx, db.Begin(database::Isolation::kReadCommitted));
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> saved,
                            tx.QueryRow("SELECT @@SESSION.sql_mode, @@SESSION.innodb_lock_wait_timeout"));
  SessionSettings before;
  if (saved) before = {.sql_mode = saved->String(0), .lock_wait = saved->Int64(1)};
  std::string relaxed;
  for (std::string_view rest = before.sql_mode; !rest.empty();) {
    const std::size_t comma = rest.find(',');
    const std::string_view mode = rest.substr(0, comma);
    if (mode != "STRICT_TRANS_TABLES" && mode != "STRICT_ALL_TABLES") {
      if (!relaxed.empty()) relaxed += ',';
      relaxed.append(mode);
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const auto restore = [&tx, &before] {
    (void)tx.Exec("SET SESSION sql_mode = ?, innodb_lock_wait_timeout = ?", {before.sql_mode, before.lock_wait});
  };
  // The state row is waited for as long as the session waits for any lock: another instance
  // holds it for one chunk at most. The short wait is for the inserts the fold meets.
  Result<std::optional<Row>> row = tx.QueryRow(kLockState);
  Status st = row.ok() ? Status::Ok() : Status(row.error());
  if (st.ok()) {
    if (auto set = tx.Exec("SET SESSION sql_mode = ?, innodb_lock_wait_timeout = ?",
                           {relaxed, static_cast<std::int64_t>(std::max<std::int64_t>(1, lock_wait.count()))});
        !set.ok()) {
      st = set.error();
    } else {
      st = fn(tx, stateOf(*row));
    }
  }
  restore();
  if (!st.ok()) {
    (void)tx.Rollback();
    return st;
  }
  return tx.Commit();
}

// The days of `through`'s slice: every day from the first to the last event's, or, when
// they lie far apart, only the days that have events.
Result<std::vector<DayBounds>> sliceDays(Tx& tx, std::uint64_t after, std::uint64_t through) {
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> range, tx.QueryRow(kReceivedRange, {after, through}));
  std::vector<DayBounds> days;
  if (!range || range->IsNull(0)) return days;
  const absl::CivilDay first = BusinessDay(range->Time(0));
  const absl::CivilDay last = BusinessDay(range->Time(1));
  if (last - first < kDenseDays) {
    for (absl::CivilDay d = first; d <= last; ++d) days.push_back(BoundsOf(d));
    return days;
  }
  days.push_back(BoundsOf(first));
  while (days.back().day < last) {
    VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> next,
                              tx.QueryRow(kNextReceived, {after, through, days.back().end}));
    if (!next || next->IsNull(0)) break;
    days.push_back(BoundsOf(BusinessDay(next->Time(0))));
  }
  return days;
}

Status runFold(Tx& tx, const FoldSlice& slice) {
  for (const ReportRollup* report : Reports()) {
    for (const Statement& st : report->fold(slice)) VARDELLE_TRY(tx.Exec(st.sql, st.params));
  }
  return Status::Ok();
}

// Deletes the day's rows and folds its events at or below the watermark again.
Status refoldDay(Tx& tx, const FoldState& state, const DayBounds& day) {
  for (const database::Table* table : RollupTables()) {
    if (table == &ReportFoldTable()) continue;
    VARDELLE_TRY(tx.Exec("DELETE FROM " + table->name + " WHERE day = ?", {day.text}));
  }
  if (state.watermark > 0) {
    VARDELLE_TRY(runFold(tx, FoldSlice{.after = 0, .through = state.watermark, .days = {day}}));
  }
  VARDELLE_TRY(tx.Exec(kBumpEpoch));
  return Status::Ok();
}

}  // namespace

const database::Table& ReportFoldTable() {
  static const database::Table table{
      .name = "report_fold",
      .columns =
          {
              {.name = "id", .type = "tinyint", .not_null = true},
              {.name = "watermark", .type = "bigint unsigned", .not_null = true, .default_value = "0"},
              {.name = "epoch", .type = "bigint", .not_null = true, .default_value = "0"},
              {.name = "zone", .type = "varchar(64)", .not_null = true, .default_value = "''"},
              {.name = "layout", .type = "varchar(32)", .not_null = true, .default_value = "''"},
          },
      .primary_key = {"id"},
      .indexes = {},
  };
  return table;
}

std::vector<database::Tx> EpochSnapshots(database::MySQL* pool, const RollupRead& read, std::size_t most) {
  std::vector<database::Tx> out;
  if (pool == nullptr) return out;
  out.reserve(most);
  while (out.size() < most) {
    std::optional<database::Tx> tx = pool->TryBegin(database::Isolation::kRepeatableRead);
    if (!tx.has_value()) break;
    const Result<std::optional<database::Row>> state =
        tx->QueryRow("SELECT epoch FROM " + ReportFoldTable().name + " WHERE id = 1");
    if (!state.ok() || !state->has_value() || (*state)->Int64(0) != read.epoch) {
      // A later epoch, which the next snapshots would show too.
      (void)tx->Rollback();
      break;
    }
    out.push_back(std::move(*tx));
  }
  return out;
}

std::vector<const ReportRollup*> Reports() {
  return {&ErrorsRollup(), &GameplayRollup(), &QualityRollup(), &DayEventsRollup()};
}

std::vector<const database::Table*> RollupTables() {
  std::vector<const database::Table*> out;
  for (const ReportRollup* report : Reports()) out.insert(out.end(), report->tables.begin(), report->tables.end());
  out.push_back(&ReportFoldTable());
  return out;
}

std::string RollupLayout() {
  std::uint64_t h = 14695981039346656037ULL;
  for (const ReportRollup* report : Reports()) {
    for (const database::Table* t : report->tables) {
      mix(h, t->name);
      for (const database::Column& c : t->columns) {
        mix(h, c.name);
        mix(h, c.type);
      }
      for (const std::string& k : t->primary_key) mix(h, k);
    }
    // A fixed slice: the texts of the statements, whatever their arguments.
    const DayBounds day{.day = absl::CivilDay(2000, 1, 1), .start = {}, .end = {}, .text = "2000-01-01"};
    for (const Statement& st : report->fold(FoldSlice{.after = 0, .through = 1, .days = {day}})) mix(h, st.sql);
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

Rollups::Rollups(database::MySQL& game_db, RollupOptions options)
    : game_db_(game_db), options_(options), layout_(RollupLayout()) {}

bool Rollups::enabled() const {
  if (!options_.enabled || !ready_.load()) return false;
  std::lock_guard lock(mu_);
  return built_zone_ == zoneName();
}

Result<FoldState> Rollups::State() const {
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> row, game_db_.QueryRow(kReadState));
  return stateOf(row);
}

Status Rollups::Read(const Scope& scope, std::int64_t days, const std::function<Status(RollupRead&)>& fn) const {
  VARDELLE_ASSIGN_OR_RETURN(Tx tx, game_db_.Begin(database::Isolation::kRepeatableRead));
  // The snapshot starts with this read: the rollup rows and the events above the watermark
  // that follow are of the same instant.
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> row, tx.QueryRow(kReadState));
  const FoldState state = stateOf(row);
  if (row && (state.zone != zoneName() || state.layout != layout_)) {
    ready_.store(false);
    (void)tx.Rollback();
    return kErrRebuilding;
  }
  const absl::Time now = timex::Now();
  const absl::Time window_start = WindowStart(now, days);
  RollupRead read{
      .tx = tx,
      .scope = scope,
      .window_start = window_start,
      .first = BoundsOf(BusinessDay(window_start)),
      .today = BoundsOf(BusinessDay(now)),
      .watermark = state.watermark,
      .epoch = state.epoch,
  };
  Status st = fn(read);
  (void)tx.Rollback();
  return st;
}

Result<FoldOutcome> Rollups::FoldNow(std::stop_token stop) {
  FoldOutcome outcome;
  bool first = true;
  bool more = true;
  // Fixed for the whole run: a fold that keeps up then ends instead of chasing each newly aged
  // event in a transaction of its own; the next beat takes those.
  const absl::Time cutoff = timex::Now() - absl::FromChrono(options_.grace);
  while (more && !stop.stop_requested()) {
    more = false;
    VARDELLE_TRY(withLockedState(game_db_, options_.lock_wait, [&](Tx& tx, const FoldState& state) -> Status {
      if (first) outcome.from = state.watermark;
      first = false;
      VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> ids, tx.QueryRow(kIdState));
      // Deleting the newest events (a demo purge) also leaves the highest id below the
      // watermark; only a counter that started over means new ids at or below it.
      const bool restarted = ids && ids->Uint64(1) < state.watermark &&
                             (ids->IsNull(0) || ids->Uint64(0) <= state.watermark);
      // Built in another zone or layout, or the events were emptied and their ids start over.
      if (state.zone != zoneName() || state.layout != layout_ || restarted) {
        for (const database::Table* table : RollupTables()) {
          if (table != &ReportFoldTable()) VARDELLE_TRY(tx.Exec("DELETE FROM " + table->name));
        }
        VARDELLE_TRY(tx.Exec(kRestart, {zoneName(), layout_}));
        outcome.rebuilt = true;
        outcome.from = 0;
        more = true;
        return Status::Ok();
      }
      outcome.through = state.watermark;
      VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> lo_row, tx.QueryRow(kFirstUnfolded, {state.watermark}));
      if (!lo_row || lo_row->IsNull(0)) return Status::Ok();
      const std::uint64_t lo = lo_row->Uint64(0);
      VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> end_row,
                                tx.QueryRow(kChunkEnd, {lo, lo + options_.chunk_ids, cutoff}));
      if (!end_row || end_row->IsNull(0)) return Status::Ok();
      const std::uint64_t through = end_row->Uint64(0);
      VARDELLE_TRY(tx.Query(kAwaitInserts, {state.watermark, through}));
      VARDELLE_ASSIGN_OR_RETURN(std::vector<DayBounds> days, sliceDays(tx, state.watermark, through));
      const absl::CivilDay today = BusinessDay(timex::Now());
      const bool past_day = !days.empty() && days.front().day < today;
      if (!days.empty()) {
        VARDELLE_TRY(runFold(tx, FoldSlice{.after = state.watermark, .through = through, .days = std::move(days)}));
      }
      VARDELLE_TRY(tx.Exec(kAdvance, {through, static_cast<std::int64_t>(past_day ? 1 : 0)}));
      outcome.through = through;
      ++outcome.chunks;
      more = true;
      return Status::Ok();
    }));
  }
  {
    std::lock_guard lock(mu_);
    built_zone_ = zoneName();
  }
  ready_.store(true);
  return outcome;
}

Status Rollups::Rebuild(absl::CivilDay from, absl::CivilDay to) {
  for (absl::CivilDay d = from; d <= to; ++d) {
    const DayBounds day = BoundsOf(d);
    VARDELLE_TRY(withLockedState(game_db_, options_.lock_wait, [&](Tx& tx, const FoldState& state) -> Status {
      // Rows of another zone or layout go entirely at the next fold.
      if (state.zone != zoneName() || state.layout != layout_) return Status::Ok();
      return refoldDay(tx, state, day);
    }));
  }
  return Status::Ok();
}

Status Rollups::DropBefore(absl::CivilDay cutoff) {
  const DayBounds bound = BoundsOf(cutoff);
  std::vector<std::string> days;
  for (const database::Table* table : RollupTables()) {
    if (table == &ReportFoldTable()) continue;
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows,
                              game_db_.Query("SELECT DISTINCT DATE_FORMAT(day, '%Y-%m-%d') FROM " + table->name + " WHERE day < ?", {bound.text}));
    for (const Row& row : rows) days.push_back(row.String(0));
  }
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  for (const std::string& text : days) {
    VARDELLE_ASSIGN_OR_RETURN(const absl::Time start, timex::ParseDay(text));
    VARDELLE_TRY(Rebuild(BusinessDay(start), BusinessDay(start)));
  }
  return Status::Ok();
}

Status Rollups::step(std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  Result<FoldOutcome> done = FoldNow(stop);
  if (options_.metrics != nullptr) {
    options_.metrics->Record(done.ok(), std::chrono::steady_clock::now() - start);
  }
  recordLag();
  if (!done.ok()) {
    logger::Error("report rollups: fold failed", {logger::Err(done.error())});
    return done.error();
  }
  if (done->rebuilt) logger::Info("report rollups: rebuilt for zone " + zoneName());
  if (done->chunks > 0) {
    logger::Info("report rollups: folded",
                 {logger::Uint("from", done->from), logger::Uint("through", done->through),
                  logger::Int("chunks", done->chunks)});
  }
  return Status::Ok();
}

void Rollups::recordLag() const {
  if (options_.lag == nullptr) return;
  Result<FoldState> state = State();
  if (!state.ok()) return;
  Result<std::vector<database::Row>> oldest =
      game_db_.Query("SELECT received_at FROM events WHERE id > ? ORDER BY id LIMIT 1",
                     {static_cast<std::int64_t>(state->watermark)});
  // A failed read leaves the gauge as it was.
  if (!oldest.ok()) return;
  const std::optional<absl::Time> at = oldest->empty() ? std::nullopt : oldest->front().OptTime(0);
  options_.lag->Set(at ? std::max(0.0, absl::ToDoubleSeconds(timex::Now() - *at)) : 0.0);
}

void Rollups::Start() {
  if (!options_.enabled || periodic_) return;
  periodic_ = std::make_unique<common::Periodic>([this](std::stop_token stop) { (void)step(stop); },
                                                 options_.interval,
                                                 common::PeriodicOptions{.first_run = common::FirstRun::kAtStart,
                                                                         .missed_beats = common::MissedBeats::kWaitInterval});
  periodic_->Start();
}

void Rollups::Stop() {
  if (periodic_) periodic_->Stop();
}

}  // namespace vardelle::dashboard
