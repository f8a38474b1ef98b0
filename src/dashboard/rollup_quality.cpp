#include "dashboard/rollup_quality.h"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "dashboard/rollup_fold.h"

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::dashboard {
namespace {

using database::Column;
using database::Params;
using database::Row;
using database::Table;


// ---- Tables.

const std::vector<std::string> kScopeKey = {"day", "in_player", "version_null", "app_version"};

// The scope key columns, then the table's own.
std::vector<Column> withScope(std::vector<Column> own) {
  std::vector<Column> columns = ScopeKeyColumns();
  columns.insert(columns.end(), own.begin(), own.end());
  return columns;
}

std::vector<std::string> keyOf(std::vector<std::string> own) {
  std::vector<std::string> key = kScopeKey;
  key.insert(key.end(), own.begin(), own.end());
  return key;
}

// Hash keys hold SHA-256 digests of texts too long for a key column. Texts are kept in bytes:
// utf8mb4_bin, as the values extracted from props.
constexpr std::string_view kDigestType = "binary(32)";
constexpr std::string_view kTextType = "longtext COLLATE utf8mb4_bin";

const Table& snapshotsTable() {
  // device_id under the events table's collation, so that the key merges the ids the live
  // GROUP BY device_id merges.
  static const Table table{
      .name = "rollup_quality_snapshots",
      .columns = withScope({
          {.name = "device_null", .type = "tinyint", .not_null = true},
          {.name = "device_id", .type = "varchar(64)", .not_null = true},
          {.name = "last_id", .type = "bigint unsigned", .not_null = true},
      }),
      .primary_key = keyOf({"device_null", "device_id"}),
      .indexes = {},
  };
  return table;
}

const Table& sessionsTable() {
  static const Table table{
      .name = "rollup_quality_sessions",
      .columns = withScope({
          {.name = "seconds", .type = "bigint", .not_null = true},
          {.name = "sessions", .type = "bigint", .not_null = true},
      }),
      .primary_key = keyOf({"seconds"}),
      .indexes = {},
  };
  return table;
}

const Table& exitScenesTable() {
  // scene_key: the digest of the scene without trailing spaces, as utf8mb4_bin (PAD SPACE)
  // groups them.
  static const Table table{
      .name = "rollup_quality_exit_scenes",
      .columns = withScope({
          {.name = "scene_key", .type = std::string(kDigestType), .not_null = true},
          {.name = "scene", .type = std::string(kTextType), .not_null = true},
          {.name = "sessions", .type = "bigint", .not_null = true},
      }),
      .primary_key = keyOf({"scene_key"}),
      .indexes = {},
  };
  return table;
}

const Table& crashesTable() {
  static const Table table{
      .name = "rollup_quality_crashes",
      .columns = withScope({
          {.name = "sessions", .type = "bigint", .not_null = true},
          {.name = "abnormal", .type = "bigint", .not_null = true},
      }),
      .primary_key = kScopeKey,
      .indexes = {},
  };
  return table;
}

const Table& loadPerfTable() {
  // tag_key: the digest of the exact tag bytes; the report groups tags in memory, by bytes.
  static const Table table{
      .name = "rollup_quality_load_perf",
      .columns = withScope({
          {.name = "tag_key", .type = std::string(kDigestType), .not_null = true},
          {.name = "total_ms", .type = "bigint", .not_null = true},
          {.name = "tag", .type = std::string(kTextType), .not_null = true},
          {.name = "loads", .type = "bigint", .not_null = true},
      }),
      .primary_key = keyOf({"tag_key", "total_ms"}),
      .indexes = {},
  };
  return table;
}

const Table& saveLoadTable() {
  static const Table table{
      .name = "rollup_quality_save_load",
      .columns = withScope({
          {.name = "new_game", .type = "tinyint", .not_null = true},
          {.name = "elapsed_ms", .type = "bigint", .not_null = true},
          {.name = "saves", .type = "bigint", .not_null = true},
      }),
      .primary_key = keyOf({"new_game", "elapsed_ms"}),
      .indexes = {},
  };
  return table;
}

// ---- The expressions of the live statements, over `e`.

constexpr std::string_view kSceneText = "JSON_UNQUOTE(JSON_EXTRACT(e.props,'$.scene'))";
constexpr std::string_view kSceneKey =
    "UNHEX(SHA2(TRIM(TRAILING ' ' FROM JSON_UNQUOTE(JSON_EXTRACT(e.props,'$.scene'))), 256))";
constexpr std::string_view kTagText = "JSON_UNQUOTE(JSON_EXTRACT(e.props,'$.tag'))";
constexpr std::string_view kTagKey = "UNHEX(SHA2(JSON_UNQUOTE(JSON_EXTRACT(e.props,'$.tag')), 256))";
// The live path reads a NULL timing (a missing key) as 0.
constexpr std::string_view kSeconds = "COALESCE(CAST(JSON_EXTRACT(e.props,'$.duration_sec') AS SIGNED), 0)";
constexpr std::string_view kTotalMs = "COALESCE(CAST(JSON_EXTRACT(e.props,'$.total_ms') AS SIGNED), 0)";
constexpr std::string_view kElapsedMs = "COALESCE(CAST(JSON_EXTRACT(e.props,'$.elapsed_ms') AS SIGNED), 0)";
// 1 exactly where the live expression is 1 (a new game); 0 for 0 and NULL.
constexpr std::string_view kNewGame = "(JSON_EXTRACT(e.props,'$.new_game')=true) IS TRUE";

constexpr std::string_view kWhereSnapshot = " AND e.name = 'session_start'";
constexpr std::string_view kWhereSessions =
    " AND e.name = 'session_end' AND JSON_EXTRACT(e.props,'$.duration_sec') IS NOT NULL";
constexpr std::string_view kWhereScenes =
    " AND e.name = 'session_end' AND JSON_EXTRACT(e.props,'$.scene') IS NOT NULL";
constexpr std::string_view kWhereCrashes = " AND e.name IN ('session_start','abnormal_exit')";
constexpr std::string_view kWhereLoadPerf =
    " AND e.name = 'load_perf' AND JSON_EXTRACT(e.props,'$.tag') IS NOT NULL";
constexpr std::string_view kWhereSaveLoad =
    " AND e.name = 'save_load' AND JSON_EXTRACT(e.props,'$.elapsed_ms') IS NOT NULL";

// ---- Fold.

// One fold statement: "<insert> SELECT <scope key>, <select> FROM <slice><where> GROUP BY
// <the first `keys` columns> ON DUPLICATE KEY UPDATE <update>".
Statement foldStatement(const FoldSlice& slice, std::string_view insert, std::string_view select,
                        std::string_view where, int keys, std::string_view update) {
  Statement s;
  s.sql.append(insert).append(" SELECT ").append(FoldScopeColumns());
  if (!select.empty()) s.sql.append(", ").append(select);
  s.sql.append(" FROM ").append(FoldSource(slice, s.params)).append(where).append(" GROUP BY 1");
  for (int i = 2; i <= keys; ++i) s.sql.append(", ").append(std::to_string(i));
  s.sql.append(" ON DUPLICATE KEY UPDATE ").append(update);
  return s;
}

// The parts joined. The elements of a braced list are evaluated in order, so parts that append
// their arguments to a statement's params do so in the order of the text.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out.append(p);
  return out;
}

// The statements that CAST client values are INSERT IGNORE: under strict mode an INSERT turns
// the warning of a cast of text ("abc" as a number) into an error, where the live SELECT reads
// the value the cast gives. The values cast fit their columns, so nothing else is ignored.
std::vector<Statement> fold(const FoldSlice& slice) {
  return {
      foldStatement(slice,
                    "INSERT INTO rollup_quality_snapshots (day, in_player, version_null, app_version, "
                    "device_null, device_id, last_id)",
                    "e.device_id IS NULL, COALESCE(e.device_id, ''), MAX(e.id)", kWhereSnapshot, 6,
                    "last_id = GREATEST(last_id, VALUES(last_id))"),
      foldStatement(slice,
                    "INSERT IGNORE INTO rollup_quality_sessions (day, in_player, version_null, "
                    "app_version, seconds, sessions)",
                    cat({kSeconds, ", COUNT(*)"}), kWhereSessions, 5,
                    "sessions = sessions + VALUES(sessions)"),
      foldStatement(slice,
                    "INSERT INTO rollup_quality_exit_scenes (day, in_player, version_null, "
                    "app_version, scene_key, scene, sessions)",
                    cat({kSceneKey, ", ", kSceneText, ", COUNT(*)"}), kWhereScenes, 5,
                    "sessions = sessions + VALUES(sessions)"),
      foldStatement(slice,
                    "INSERT INTO rollup_quality_crashes (day, in_player, version_null, app_version, "
                    "sessions, abnormal)",
                    "SUM(e.name='session_start'), SUM(e.name='abnormal_exit')", kWhereCrashes, 4,
                    "sessions = sessions + VALUES(sessions), abnormal = abnormal + VALUES(abnormal)"),
      foldStatement(slice,
                    "INSERT IGNORE INTO rollup_quality_load_perf (day, in_player, version_null, "
                    "app_version, tag_key, total_ms, tag, loads)",
                    cat({kTagKey, ", ", kTotalMs, ", ", kTagText, ", COUNT(*)"}), kWhereLoadPerf, 6,
                    "loads = loads + VALUES(loads)"),
      foldStatement(slice,
                    "INSERT IGNORE INTO rollup_quality_save_load (day, in_player, version_null, "
                    "app_version, new_game, elapsed_ms, saves)",
                    cat({kNewGame, ", ", kElapsedMs, ", COUNT(*)"}), kWhereSaveLoad, 6,
                    "saves = saves + VALUES(saves)"),
  };
}

// ---- Read.

// The days of rollup rows a statement reads.
struct DayRange {
  const DayBounds& first;
  const DayBounds& last;
};

// The ids of events a statement reads: above `after`, and at most `through` when given.
struct IdRange {
  std::uint64_t after = 0;
  std::optional<std::uint64_t> through;
};

// "FROM events e FORCE INDEX (PRIMARY) WHERE e.id > ?[ AND e.id <= ?]<where> AND
// e.received_at >= ?<scope>": the live statement's events of the window in `ids`. The id
// range on the primary key keeps the read to those few events; the optimizer would rather take
// the name index and scan the window.
std::string eventsIn(const RollupRead& read, IdRange ids, std::string_view where, Params& params) {
  std::string sql = "FROM events e FORCE INDEX (PRIMARY) WHERE e.id > ?";
  params.emplace_back(static_cast<std::int64_t>(ids.after));
  if (ids.through) {
    sql += " AND e.id <= ?";
    params.emplace_back(static_cast<std::int64_t>(*ids.through));
  }
  sql.append(where).append(" AND e.received_at >= ?");
  params.emplace_back(read.window_start);
  AppendEventScope(read.scope, "e.", sql, params);
  return sql;
}

// The events not folded yet.
IdRange aboveWatermark(const RollupRead& read) { return {.after = read.watermark, .through = std::nullopt}; }

// "FROM <table><window filter>".
std::string rollupRows(std::string_view table, const RollupRead& read, DayRange days, Params& params) {
  return cat({"FROM ", table, RollupWindowFilter(read.scope, days.first, days.last, params)});
}

// Each device's latest snapshot in `source` (rows of device_null, device_id, id) with its
// props: device_null, the weight of the id under its collation, id, props. Trailing spaces are
// cut before weighing: the collation pads, so they never tell two ids apart.
std::string snapshotProps(std::string_view source) {
  return cat({"SELECT m.device_null, WEIGHT_STRING(TRIM(TRAILING ' ' FROM m.device_id)), m.id, e.props "
              "FROM (SELECT u.device_null, u.device_id, MAX(u.id) AS id FROM (",
              source, ") u GROUP BY u.device_null, u.device_id) m JOIN events e ON e.id = m.id"});
}

Statement rolledSnapshots(const RollupRead& read, DayRange days) {
  Statement s;
  s.sql = snapshotProps(cat({"SELECT device_null, device_id, last_id AS id ",
                             rollupRows("rollup_quality_snapshots", read, days, s.params)}));
  return s;
}

Statement eventSnapshots(const RollupRead& read, IdRange ids) {
  Statement s;
  s.sql = snapshotProps(cat({"SELECT e.device_id IS NULL AS device_null, COALESCE(e.device_id, '') AS device_id, "
                             "e.id ",
                             eventsIn(read, ids, kWhereSnapshot, s.params)}));
  return s;
}

// Value counts (value columns..., count) of a table over `days`, merged.
Statement rolledCounts(std::string_view table, std::string_view columns, std::string_view count,
                       std::string_view group, const RollupRead& read, DayRange days) {
  Statement s;
  s.sql = cat({"SELECT ", columns, ", SUM(", count, ") ", rollupRows(table, read, days, s.params),
               " GROUP BY ", group});
  return s;
}

// The same of the events in `ids`: `values` the value expressions, as many as the GROUP BY
// positions `group` names.
Statement eventCounts(std::string_view values, std::string_view where, std::string_view group,
                      const RollupRead& read, IdRange ids) {
  Statement s;
  s.sql = cat({"SELECT ", values, ", COUNT(*) ", eventsIn(read, ids, where, s.params), " GROUP BY ", group});
  return s;
}

Statement rolledSessions(const RollupRead& read, DayRange days) {
  return rolledCounts("rollup_quality_sessions", "seconds", "sessions", "seconds", read, days);
}

Statement eventSessions(const RollupRead& read, IdRange ids) {
  return eventCounts(kSeconds, kWhereSessions, "1", read, ids);
}

// Rows of (key, label, count) are merged in memory: a GROUP BY carrying the long texts along
// would take the database's temporary tables to disk.
Statement rolledScenes(const RollupRead& read, DayRange days) {
  Statement s;
  s.sql = cat({"SELECT scene_key, scene, sessions ", rollupRows("rollup_quality_exit_scenes", read, days, s.params)});
  return s;
}

Statement eventScenes(const RollupRead& read, IdRange ids) {
  Statement s;
  s.sql = cat({"SELECT ", kSceneKey, ", ", kSceneText, ", 1 ", eventsIn(read, ids, kWhereScenes, s.params)});
  return s;
}

// Crash counts per version: the rollup rows of the whole window and the events not folded yet,
// merged and cut by the database, whose collation orders the versions. A few rows a day.
Statement crashRates(const RollupRead& read) {
  // A NULL version sorts below every text, so below '' too.
  Statement s;
  s.sql = cat({"SELECT u.app_version, SUM(u.sessions), SUM(u.abnormal) FROM (SELECT version_null, "
               "app_version, sessions, abnormal ",
               rollupRows("rollup_quality_crashes", read, {read.first, read.today}, s.params),
               " UNION ALL SELECT e.app_version IS NULL, COALESCE(e.app_version, ''), "
               "e.name='session_start', e.name='abnormal_exit' ",
               eventsIn(read, aboveWatermark(read), kWhereCrashes, s.params),
               ") u GROUP BY u.version_null, u.app_version ORDER BY u.app_version DESC, u.version_null "
               "LIMIT 20"});
  return s;
}

Statement rolledLoadPerf(const RollupRead& read, DayRange days) {
  Statement s;
  s.sql = cat({"SELECT tag, total_ms, loads ", rollupRows("rollup_quality_load_perf", read, days, s.params)});
  return s;
}

Statement eventLoadPerf(const RollupRead& read, IdRange ids) {
  Statement s;
  s.sql = cat({"SELECT ", kTagText, ", ", kTotalMs, ", 1 ", eventsIn(read, ids, kWhereLoadPerf, s.params)});
  return s;
}

Statement rolledSaveLoad(const RollupRead& read, DayRange days) {
  return rolledCounts("rollup_quality_save_load", "new_game, elapsed_ms", "saves", "new_game, elapsed_ms", read,
                      days);
}

Statement eventSaveLoad(const RollupRead& read, IdRange ids) {
  return eventCounts(cat({kNewGame, ", ", kElapsedMs}), kWhereSaveLoad, "1, 2", read, ids);
}

// What ReadQuality reads per part of the answer, in the order of the statements.
enum Part : std::size_t { kSnapshots, kSessions, kScenes, kLoadPerf, kSaveLoad, kParts };

// The statements of the parts over rollup rows of `days`.
std::array<Statement, kParts> rolledParts(const RollupRead& read, DayRange days) {
  return {rolledSnapshots(read, days), rolledSessions(read, days), rolledScenes(read, days),
          rolledLoadPerf(read, days), rolledSaveLoad(read, days)};
}

// The statements of the parts over the events in `ids`.
std::array<Statement, kParts> eventParts(const RollupRead& read, IdRange ids) {
  return {eventSnapshots(read, ids), eventSessions(read, ids), eventScenes(read, ids), eventLoadPerf(read, ids),
          eventSaveLoad(read, ids)};
}

Result<std::array<std::vector<Row>, kParts>> queryParts(const RollupRead& read,
                                                        const std::array<Statement, kParts>& statements) {
  std::array<std::vector<Row>, kParts> rows;
  for (std::size_t i = 0; i < kParts; ++i) {
    VARDELLE_ASSIGN_OR_RETURN(rows[i], read.tx.Query(statements[i].sql, statements[i].params));
  }
  return rows;
}

// Adds rows of (scene key, scene, sessions).
void addScenes(std::unordered_map<std::string, BucketStat>& scenes, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    auto [it, inserted] = scenes.try_emplace(row.String(0));
    if (inserted) it->second.bucket = row.String(1);
    it->second.devices += row.Int64(2);
  }
}

// Adds rows of (tag, value, count); tags are told apart by their bytes, as the live path does.
void addTimings(std::map<std::string, ValueCounts>& timings, const std::vector<Row>& rows) {
  for (const Row& row : rows) timings[row.String(0)][row.Int64(1)] += row.Int64(2);
}

// Adds rows of (new game flag, value, count).
void addSaves(ValueCounts& new_game, ValueCounts& load_save, const std::vector<Row>& rows) {
  for (const Row& row : rows) (row.Int64(0) == 1 ? new_game : load_save)[row.Int64(1)] += row.Int64(2);
}

// Adds rows of (seconds, count).
void addSessions(std::array<std::int64_t, kSessionLabels.size()>& classes, const std::vector<Row>& rows) {
  for (const Row& row : rows) classes[sessionIndex(row.Int64(0))] += row.Int64(1);
}

// The ten scenes with most sessions; among equal counts the database's order is no order, so
// labels in byte order.
std::vector<BucketStat> topScenes(const std::unordered_map<std::string, BucketStat>& scenes) {
  std::vector<BucketStat> out;
  out.reserve(scenes.size());
  for (const auto& [key, scene] : scenes) out.push_back(scene);
  std::sort(out.begin(), out.end(), [](const BucketStat& a, const BucketStat& b) {
    return a.devices != b.devices ? a.devices > b.devices : a.bucket < b.bucket;
  });
  if (out.size() > 10) out.resize(10);
  return out;
}

// A device's key: its NULL flag, then the weight of its id.
std::string deviceKey(const Row& row) { return (row.Int64(0) != 0 ? "1" : "0") + row.String(1); }

// Moves the devices of snapshot rows (device_null, weight, id, props) to their snapshot in
// `env` where it is later than the one `before` finds; with `changed`, puts them there too.
template <typename Before>
void addSnapshots(const std::vector<Row>& rows, const Before& before, EnvTally& env, DeviceSnapshots* changed) {
  for (const Row& row : rows) {
    std::string key = deviceKey(row);
    const std::uint64_t id = row.Uint64(2);
    if (const DeviceSnapshot* was = before(key)) {
      if (id <= was->id) continue;
      if (was->env) env.Add(*was->env, -1);
    }
    DeviceSnapshot now{.id = id, .env = decodeEnvProps(row.String(3))};
    if (now.env) env.Add(*now.env);
    if (changed != nullptr) changed->insert_or_assign(std::move(key), std::move(now));
  }
}

// Each device's latest snapshot in rows of (device_null, weight, id, props), decoded.
DeviceSnapshots latestSnapshots(const std::vector<Row>& rows) {
  DeviceSnapshots out;
  out.reserve(rows.size());
  for (const Row& row : rows) {
    const std::uint64_t id = row.Uint64(2);
    auto [it, inserted] = out.try_emplace(deviceKey(row));
    if (!inserted && id <= it->second.id) continue;
    it->second = DeviceSnapshot{.id = id, .env = decodeEnvProps(row.String(3))};
  }
  return out;
}

// The closed days' snapshots are read in ranges of days at once, on up to this many pooled
// connections of their own: they are most of the closed days' rows, one per device and day.
constexpr std::size_t kSnapshotLanes = 3;

// The closed days' snapshots of `days`, read and decoded in a snapshot of its own on a
// connection of `pool`, if that snapshot shows the read's epoch: rows of closed days change
// only with the epoch, so it shows the same rows as read.tx. A failure or another epoch leaves
// `out` empty.
void readSnapshotsApart(database::MySQL& pool, const RollupRead& read, DayRange days,
                        std::optional<DeviceSnapshots>& out) {
  Result<database::Tx> tx = pool.Begin(database::Isolation::kRepeatableRead);
  if (!tx.ok()) return;
  const Result<std::optional<Row>> state =
      tx->QueryRow("SELECT epoch FROM " + ReportFoldTable().name + " WHERE id = 1");
  if (state.ok() && state->has_value() && (*state)->Int64(0) == read.epoch) {
    const Statement q = rolledSnapshots(read, days);
    if (Result<std::vector<Row>> rows = tx->Query(q.sql, q.params); rows.ok()) out = latestSnapshots(*rows);
  }
  (void)tx->Rollback();
}

// The rows of the parts of one read.
using PartRows = std::array<std::vector<Row>, kParts>;

// The closed days merged. With `pool`, the snapshots are read in ranges of days at once on
// idle connections of their own (see readSnapshotsApart) while read.tx reads the value counts,
// then today's rollup rows into `today` (when there are closed days to read at all); ranges
// that could not be read apart, and all of them without, are read on read.tx.
Result<std::shared_ptr<const QualityClosed>> readClosed(const RollupRead& read, database::MySQL* pool,
                                                        std::optional<PartRows>& today) {
  auto closed = std::make_shared<QualityClosed>();
  if (read.today.day <= read.first.day) return std::shared_ptr<const QualityClosed>(closed);
  const absl::CivilDay last = read.today.day - 1;
  const std::int64_t days = last - read.first.day + 1;
  // Only as many lanes as the pool has idle connections: this read holds a connection while it
  // waits for its lanes, so lanes that had to wait for one could wait for each other.
  const std::size_t apart =
      pool == nullptr ? 0
                      : static_cast<std::size_t>(std::clamp<std::int64_t>(
                            pool->Stats().idle, 0, std::min<std::int64_t>(kSnapshotLanes, days)));
  std::vector<DayBounds> bounds;
  const std::size_t ranges = std::max<std::size_t>(apart, 1);
  for (std::size_t i = 0; i < ranges; ++i) {
    bounds.push_back(BoundsOf(read.first.day + days * static_cast<std::int64_t>(i) / static_cast<std::int64_t>(ranges)));
    bounds.push_back(BoundsOf(read.first.day + days * static_cast<std::int64_t>(i + 1) / static_cast<std::int64_t>(ranges) - 1));
  }
  const auto range = [&](std::size_t i) { return DayRange{bounds[2 * i], bounds[2 * i + 1]}; };
  std::vector<std::optional<DeviceSnapshots>> snapshots(ranges);
  std::array<std::vector<Row>, kParts> rows;
  const std::array<Statement, kParts> statements = rolledParts(read, {read.first, BoundsOf(last)});
  Status own = Status::Ok();
  {
    std::vector<std::jthread> lanes;
    for (std::size_t i = 0; i < apart; ++i) {
      lanes.emplace_back([&, i] { readSnapshotsApart(*pool, read, range(i), snapshots[i]); });
    }
    for (std::size_t i = kSnapshots + 1; i < kParts && own.ok(); ++i) {
      Result<std::vector<Row>> got = read.tx.Query(statements[i].sql, statements[i].params);
      if (got.ok()) {
        rows[i] = std::move(*got);
      } else {
        own = got.error();
      }
    }
    if (own.ok() && apart > 0) {
      Result<PartRows> got = queryParts(read, rolledParts(read, {read.today, read.today}));
      if (got.ok()) {
        today = std::move(*got);
      } else {
        own = got.error();
      }
    }
  }
  VARDELLE_TRY(own);
  for (std::size_t i = 0; i < ranges; ++i) {
    if (snapshots[i]) continue;
    const Statement q = rolledSnapshots(read, range(i));
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> got, read.tx.Query(q.sql, q.params));
    snapshots[i] = latestSnapshots(got);
  }
  // A device seen in several ranges counts with its latest snapshot.
  closed->devices = std::move(*snapshots[0]);
  for (std::size_t i = 1; i < ranges; ++i) {
    for (auto& [key, snapshot] : *snapshots[i]) {
      auto [it, inserted] = closed->devices.try_emplace(key);
      if (inserted || it->second.id < snapshot.id) it->second = std::move(snapshot);
    }
    snapshots[i].reset();
  }
  for (const auto& [key, snapshot] : closed->devices) {
    if (snapshot.env) closed->env.Add(*snapshot.env);
  }
  addSessions(closed->session_classes, rows[kSessions]);
  addScenes(closed->exit_scenes, rows[kScenes]);
  addTimings(closed->load_perf, rows[kLoadPerf]);
  addSaves(closed->new_game, closed->load_save, rows[kSaveLoad]);
  return std::shared_ptr<const QualityClosed>(closed);
}

// Adds the rows of today's parts (rollup rows or folded events) to `folded`, the devices whose
// snapshot changed as a new layer of today's.
void addToday(const std::array<std::vector<Row>, kParts>& rows, QualityFoldedDays& folded) {
  auto changed = std::make_shared<DeviceSnapshots>();
  addSnapshots(
      rows[kSnapshots], [&](const std::string& key) -> const DeviceSnapshot* {
        const auto it = changed->find(key);
        return it != changed->end() ? &it->second : folded.Find(key);
      },
      folded.env, changed.get());
  addSessions(folded.session_classes, rows[kSessions]);
  addScenes(folded.exit_scenes, rows[kScenes]);
  addTimings(folded.load_perf, rows[kLoadPerf]);
  addSaves(folded.new_game, folded.load_save, rows[kSaveLoad]);
  if (changed->empty()) return;
  folded.today.push_back(std::move(changed));
  // Layers merge while the newest holds at least half as many devices as the one below it: a
  // device is copied a few times at most as the day goes on, and lookups pass few layers.
  while (folded.today.size() >= 2 && folded.today.back()->size() * 2 >= folded.today[folded.today.size() - 2]->size()) {
    auto merged = std::make_shared<DeviceSnapshots>(*folded.today[folded.today.size() - 2]);
    for (const auto& [key, snapshot] : *folded.today.back()) merged->insert_or_assign(key, snapshot);
    folded.today.pop_back();
    folded.today.back() = std::move(merged);
  }
}

// The closed days with today's rollup rows merged in, read unless `rows` has them already.
Result<QualityFoldedDays> readToday(const RollupRead& read, std::shared_ptr<const QualityClosed> closed,
                                    std::optional<PartRows> rows = std::nullopt) {
  QualityFoldedDays folded;
  folded.closed = std::move(closed);
  folded.watermark = read.watermark;
  folded.env = folded.closed->env;
  folded.session_classes = folded.closed->session_classes;
  folded.exit_scenes = folded.closed->exit_scenes;
  if (!rows) {
    VARDELLE_ASSIGN_OR_RETURN(rows, queryParts(read, rolledParts(read, {read.today, read.today})));
  }
  addToday(*rows, folded);
  return folded;
}

// `last` moved to the read's watermark: the events folded since are today's (a fold of an
// earlier day changes the epoch, and so the entry), so they are merged in instead of reading
// today's rows again.
Result<QualityFoldedDays> stepToday(const RollupRead& read, const QualityFoldedDays& last) {
  QualityFoldedDays folded = last;
  folded.watermark = read.watermark;
  VARDELLE_ASSIGN_OR_RETURN(const auto rows,
                            queryParts(read, eventParts(read, {.after = last.watermark, .through = read.watermark})));
  addToday(rows, folded);
  return folded;
}

// The cache's entry for the read, made or moved forward when it is missing or behind.
Result<std::shared_ptr<const QualityFoldedDays>> foldedDays(const RollupRead& read, QualityCache& cache,
                                                            database::MySQL* pool) {
  const std::string key = read.ClosedKey("quality");
  const std::shared_ptr<const QualityFoldedDays> last = cache.folded.Get(key);
  if (last != nullptr && last->watermark == read.watermark) return last;
  std::shared_ptr<const QualityClosed> closed;
  std::optional<PartRows> today;
  if (last != nullptr) {
    closed = last->closed;
  } else {
    VARDELLE_ASSIGN_OR_RETURN(closed, readClosed(read, pool, today));
  }
  Result<QualityFoldedDays> next =
      last != nullptr && last->watermark < read.watermark && read.watermark - last->watermark <= cache.step_ids
          ? stepToday(read, *last)
          : readToday(read, std::move(closed), std::move(today));
  if (!next.ok()) return next.error();
  auto shared = std::make_shared<const QualityFoldedDays>(std::move(*next));
  // A read of an older snapshot does not replace a newer entry.
  if (last == nullptr || last->watermark < read.watermark) cache.folded.Put(key, shared);
  return shared;
}

}  // namespace

const DeviceSnapshot* QualityFoldedDays::Find(const std::string& device) const {
  for (auto layer = today.rbegin(); layer != today.rend(); ++layer) {
    if (const auto it = (*layer)->find(device); it != (*layer)->end()) return &it->second;
  }
  if (closed == nullptr) return nullptr;
  const auto it = closed->devices.find(device);
  return it == closed->devices.end() ? nullptr : &it->second;
}

const ReportRollup& QualityRollup() {
  static const ReportRollup rollup{
      .tables = {&snapshotsTable(), &sessionsTable(), &exitScenesTable(), &crashesTable(),
                 &loadPerfTable(), &saveLoadTable()},
      .fold = fold,
  };
  return rollup;
}

std::vector<Statement> QualityReadStatements(const RollupRead& read, std::uint64_t folded_from) {
  std::vector<Statement> out;
  for (Statement& s : eventParts(read, aboveWatermark(read))) out.push_back(std::move(s));
  out.push_back(crashRates(read));
  for (Statement& s : eventParts(read, {.after = folded_from, .through = read.watermark})) out.push_back(std::move(s));
  return out;
}

Result<QualityData> ReadQuality(const RollupRead& read, QualityCache& cache, database::MySQL* pool) {
  VARDELLE_ASSIGN_OR_RETURN(const std::shared_ptr<const QualityFoldedDays> folded, foldedDays(read, cache, pool));
  VARDELLE_ASSIGN_OR_RETURN(const auto rows, queryParts(read, eventParts(read, aboveWatermark(read))));
  const Statement crashes = crashRates(read);
  VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> crash_rows, read.tx.Query(crashes.sql, crashes.params));

  QualityParts parts;
  parts.env = folded->env;
  parts.session_classes = folded->session_classes;
  // A device whose latest snapshot is not folded yet counts with it instead of its folded one.
  addSnapshots(
      rows[kSnapshots], [&](const std::string& key) { return folded->Find(key); }, parts.env, nullptr);
  addSessions(parts.session_classes, rows[kSessions]);
  if (rows[kScenes].empty()) {
    parts.exit_scenes = topScenes(folded->exit_scenes);
  } else {
    std::unordered_map<std::string, BucketStat> scenes = folded->exit_scenes;
    addScenes(scenes, rows[kScenes]);
    parts.exit_scenes = topScenes(scenes);
  }
  for (const Row& row : crash_rows) {
    parts.crash_rates.push_back({.version = row.String(0), .sessions = row.Int64(1), .abnormal = row.Int64(2)});
  }
  addTimings(parts.load_perf, rows[kLoadPerf]);
  addSaves(parts.new_game, parts.load_save, rows[kSaveLoad]);
  parts.more_load_perf = {&folded->closed->load_perf, &folded->load_perf};
  parts.more_new_game = {&folded->closed->new_game, &folded->new_game};
  parts.more_load_save = {&folded->closed->load_save, &folded->load_save};
  return Finish(parts);
}

}  // namespace vardelle::dashboard
