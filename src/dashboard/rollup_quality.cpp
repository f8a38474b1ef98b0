#include "dashboard/rollup_quality.h"

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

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

// "FROM events e FORCE INDEX (PRIMARY) WHERE e.id > ?<where> AND e.received_at >= ?<scope>":
// the live statement's events above the watermark. The id range on the primary key keeps the
// read to the few events not folded yet; the optimizer would rather take the name index and
// scan the window.
std::string remainder(const RollupRead& read, std::string_view where, Params& params) {
  std::string sql = "FROM events e FORCE INDEX (PRIMARY) WHERE e.id > ?";
  sql.append(where).append(" AND e.received_at >= ?");
  params.emplace_back(static_cast<std::int64_t>(read.watermark));
  params.emplace_back(read.window_start);
  AppendEventScope(read.scope, "e.", sql, params);
  return sql;
}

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

Statement closedSnapshots(const RollupRead& read, DayRange days) {
  Statement s;
  s.sql = snapshotProps(cat({"SELECT device_null, device_id, last_id AS id ",
                             rollupRows("rollup_quality_snapshots", read, days, s.params)}));
  return s;
}

Statement openSnapshots(const RollupRead& read) {
  Statement s;
  std::string source = cat({"SELECT device_null, device_id, last_id AS id ",
                            rollupRows("rollup_quality_snapshots", read, {read.today, read.today}, s.params)});
  source += cat({" UNION ALL SELECT e.device_id IS NULL, COALESCE(e.device_id, ''), e.id ",
                 remainder(read, kWhereSnapshot, s.params)});
  s.sql = snapshotProps(source);
  return s;
}

// Value counts (value columns..., count) of a table over `days`, merged.
Statement closedCounts(std::string_view table, std::string_view columns, std::string_view count,
                       std::string_view group, const RollupRead& read, DayRange days) {
  Statement s;
  s.sql = cat({"SELECT ", columns, ", SUM(", count, ") ", rollupRows(table, read, days, s.params),
               " GROUP BY ", group});
  return s;
}

// Today's value counts merged with those of the events above the watermark: `rollup` lists
// the table's columns as u's, `live` the same from `e`, `group` the key in u.
Statement openCounts(std::string_view table, std::string_view rollup, std::string_view live,
                     std::string_view where, std::string_view out, std::string_view group,
                     const RollupRead& read) {
  Statement s;
  s.sql = cat({"SELECT ", out, ", SUM(u.n) FROM (SELECT ", rollup, " ",
               rollupRows(table, read, {read.today, read.today}, s.params), " UNION ALL SELECT ", live,
               ", 1 ", remainder(read, where, s.params), ") u GROUP BY ", group});
  return s;
}

// Rows of (key, label, count) are merged in memory: a GROUP BY carrying the long texts along
// would take the database's temporary tables to disk.
Statement rollupScenes(const RollupRead& read, DayRange days) {
  Statement s;
  s.sql = cat({"SELECT scene_key, scene, sessions ", rollupRows("rollup_quality_exit_scenes", read, days, s.params)});
  return s;
}

Statement remainderScenes(const RollupRead& read) {
  Statement s;
  s.sql = cat({"SELECT ", kSceneKey, ", ", kSceneText, ", 1 ", remainder(read, kWhereScenes, s.params)});
  return s;
}

Statement crashRates(const RollupRead& read) {
  // A NULL version sorts below every text, so below '' too.
  Statement s;
  s.sql = cat({"SELECT u.app_version, SUM(u.sessions), SUM(u.abnormal) FROM (SELECT version_null, "
               "app_version, sessions, abnormal ",
               rollupRows("rollup_quality_crashes", read, {read.first, read.today}, s.params),
               " UNION ALL SELECT e.app_version IS NULL, COALESCE(e.app_version, ''), "
               "e.name='session_start', e.name='abnormal_exit' ",
               remainder(read, kWhereCrashes, s.params),
               ") u GROUP BY u.version_null, u.app_version ORDER BY u.app_version DESC, u.version_null "
               "LIMIT 20"});
  return s;
}

Statement openSessions(const RollupRead& read) {
  return openCounts("rollup_quality_sessions", "seconds AS v, sessions AS n", kSeconds, kWhereSessions,
                    "u.v", "u.v", read);
}

Statement rollupLoadPerf(const RollupRead& read, DayRange days) {
  Statement s;
  s.sql = cat({"SELECT tag, total_ms, loads ", rollupRows("rollup_quality_load_perf", read, days, s.params)});
  return s;
}

Statement remainderLoadPerf(const RollupRead& read) {
  Statement s;
  s.sql = cat({"SELECT ", kTagText, ", ", kTotalMs, ", 1 ", remainder(read, kWhereLoadPerf, s.params)});
  return s;
}

Statement openSaveLoad(const RollupRead& read) {
  return openCounts("rollup_quality_save_load", "new_game AS g, elapsed_ms AS v, saves AS n",
                    cat({kNewGame, ", ", kElapsedMs}), kWhereSaveLoad, "u.g, u.v", "u.g, u.v", read);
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

Result<QualityClosed> readClosed(const RollupRead& read, DayRange days) {
  QualityClosed closed;
  {
    const Statement q = closedSnapshots(read, days);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(q.sql, q.params));
    closed.devices.reserve(rows.size());
    for (const Row& row : rows) {
      ClosedSnapshot snapshot{.id = row.Uint64(2), .env = decodeEnvProps(row.String(3))};
      if (snapshot.env) closed.env.Add(*snapshot.env);
      closed.devices.insert_or_assign(deviceKey(row), std::move(snapshot));
    }
  }
  {
    const Statement q = closedCounts("rollup_quality_sessions", "seconds", "sessions", "seconds", read, days);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(q.sql, q.params));
    for (const Row& row : rows) closed.session_classes[sessionIndex(row.Int64(0))] += row.Int64(1);
  }
  {
    const Statement q = rollupScenes(read, days);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(q.sql, q.params));
    addScenes(closed.exit_scenes, rows);
  }
  {
    const Statement q = rollupLoadPerf(read, days);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(q.sql, q.params));
    addTimings(closed.load_perf, rows);
  }
  {
    const Statement q = closedCounts("rollup_quality_save_load", "new_game, elapsed_ms", "saves",
                                     "new_game, elapsed_ms", read, days);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(q.sql, q.params));
    for (const Row& row : rows) {
      (row.Int64(0) == 1 ? closed.new_game : closed.load_save)[row.Int64(1)] += row.Int64(2);
    }
  }
  return closed;
}

// The closed days' part of the window: from the cache, or read and cached.
Result<std::shared_ptr<const QualityClosed>> closedPart(const RollupRead& read,
                                                        ClosedDaysCache<QualityClosed>& cache) {
  if (read.today.day <= read.first.day) return std::make_shared<const QualityClosed>();
  const std::string key = read.ClosedKey("quality");
  if (std::shared_ptr<const QualityClosed> hit = cache.Get(key)) return hit;
  const DayBounds yesterday = BoundsOf(read.today.day - 1);
  VARDELLE_ASSIGN_OR_RETURN(QualityClosed closed, readClosed(read, {read.first, yesterday}));
  auto shared = std::make_shared<const QualityClosed>(std::move(closed));
  cache.Put(key, shared);
  return shared;
}

}  // namespace

const ReportRollup& QualityRollup() {
  static const ReportRollup rollup{
      .tables = {&snapshotsTable(), &sessionsTable(), &exitScenesTable(), &crashesTable(),
                 &loadPerfTable(), &saveLoadTable()},
      .fold = fold,
  };
  return rollup;
}

std::vector<Statement> QualityOpenStatements(const RollupRead& read) {
  const DayRange today{read.today, read.today};
  return {openSnapshots(read),      openSessions(read),           rollupScenes(read, today),
          remainderScenes(read),    crashRates(read),             rollupLoadPerf(read, today),
          remainderLoadPerf(read),  openSaveLoad(read)};
}

Result<QualityData> ReadQuality(const RollupRead& read, ClosedDaysCache<QualityClosed>& cache) {
  VARDELLE_ASSIGN_OR_RETURN(const std::shared_ptr<const QualityClosed> closed, closedPart(read, cache));
  const std::vector<Statement> open = QualityOpenStatements(read);
  std::vector<std::vector<Row>> rows;
  rows.reserve(open.size());
  for (const Statement& q : open) {
    VARDELLE_ASSIGN_OR_RETURN(std::vector<Row> r, read.tx.Query(q.sql, q.params));
    rows.push_back(std::move(r));
  }
  const std::vector<Row>& snapshots = rows[0];
  const std::vector<Row>& sessions = rows[1];
  const std::vector<Row>& crashes = rows[4];
  const std::vector<Row>& save_load = rows[7];

  QualityParts parts;
  parts.env = closed->env;
  parts.session_classes = closed->session_classes;
  parts.more_load_perf = &closed->load_perf;
  parts.more_new_game = &closed->new_game;
  parts.more_load_save = &closed->load_save;

  // A device seen today counts with its latest snapshot instead of its closed days' one.
  for (const Row& row : snapshots) {
    const std::uint64_t id = row.Uint64(2);
    if (auto it = closed->devices.find(deviceKey(row)); it != closed->devices.end()) {
      if (id <= it->second.id) continue;
      if (it->second.env) parts.env.Add(*it->second.env, -1);
    }
    if (const std::optional<EnvProps> env = decodeEnvProps(row.String(3))) parts.env.Add(*env);
  }
  for (const Row& row : sessions) parts.AddSession(row.Int64(0), row.Int64(1));
  std::unordered_map<std::string, BucketStat> scenes = closed->exit_scenes;
  addScenes(scenes, rows[2]);
  addScenes(scenes, rows[3]);
  parts.exit_scenes = topScenes(scenes);
  for (const Row& row : crashes) {
    parts.crash_rates.push_back({.version = row.String(0), .sessions = row.Int64(1), .abnormal = row.Int64(2)});
  }
  addTimings(parts.load_perf, rows[5]);
  addTimings(parts.load_perf, rows[6]);
  for (const Row& row : save_load) {
    (row.Int64(0) == 1 ? parts.new_game : parts.load_save)[row.Int64(1)] += row.Int64(2);
  }
  return Finish(parts);
}

}  // namespace vardelle::dashboard
