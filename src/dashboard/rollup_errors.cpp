#include "dashboard/rollup_errors.h"

#include <string>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::dashboard {
namespace {

using database::Params;
using database::Row;

constexpr std::string_view kFp = "JSON_UNQUOTE(JSON_EXTRACT(e.props,'$.fp'))";
// The binary PAD SPACE collation of the fingerprint ignores trailing spaces; so does its key.
constexpr std::string_view kFpKey =
    "UNHEX(SHA2(TRIM(TRAILING ' ' FROM COALESCE(JSON_UNQUOTE(JSON_EXTRACT(e.props,'$.fp')), '')), 256))";

// Extracted texts keep the JSON column's binary collation, so that MAX compares as live.
constexpr std::string_view kExtractedText = "longtext COLLATE utf8mb4_bin";

std::vector<database::Column> keyColumns() {
  std::vector<database::Column> cols = ScopeKeyColumns();
  cols.push_back({.name = "fp_key", .type = "binary(32)", .not_null = true});
  cols.push_back({.name = "fp_null", .type = "tinyint", .not_null = true});
  return cols;
}

std::vector<std::string> keyNames(std::initializer_list<std::string> more = {}) {
  std::vector<std::string> names = {"day", "in_player", "version_null", "app_version", "fp_key", "fp_null"};
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

// `c` becomes the larger of the row's and the new value, NULL counting as absent.
std::string keepMax(std::string_view c) {
  const std::string col(c);
  return col + " = IF(VALUES(" + col + ") IS NULL OR (" + col + " IS NOT NULL AND " + col + " >= VALUES(" + col +
         ")), " + col + ", VALUES(" + col + "))";
}

std::string foldHead(std::string_view table, std::string_view columns) {
  std::string sql = "INSERT INTO ";
  sql.append(table).append(" (").append(ScopeKeyNames()).append(", fp_key, fp_null, ").append(columns);
  sql.append(") SELECT ").append(FoldScopeColumns()).append(", ").append(kFpKey).append(", ");
  sql.append(kFp).append(" IS NULL, ");
  return sql;
}

std::vector<Statement> fold(const FoldSlice& slice) {
  std::vector<Statement> out;
  {
    Statement s;
    s.sql = foldHead(ErrorGroupsTable().name, "fp, etype, msg, scene, sessions, last_seen");
    s.sql.append("MIN(").append(kFp).append("), ");
    s.sql.append(
        "MAX(JSON_UNQUOTE(JSON_EXTRACT(e.props,'$.type'))), MAX(JSON_UNQUOTE(JSON_EXTRACT(e.props,'$.msg'))), "
        "MAX(JSON_UNQUOTE(JSON_EXTRACT(e.props,'$.scene'))), COUNT(*), MAX(e.received_at) FROM ");
    s.sql.append(FoldSource(slice, s.params));
    s.sql.append(" AND e.name = 'client_error' GROUP BY 1, 2, 3, 4, 5, 6 ON DUPLICATE KEY UPDATE ");
    s.sql.append(keepMax("etype")).append(", ").append(keepMax("msg")).append(", ").append(keepMax("scene"));
    s.sql.append(", sessions = sessions + VALUES(sessions), ").append(keepMax("last_seen"));
    out.push_back(std::move(s));
  }
  {
    Statement s;
    s.sql = foldHead(ErrorDevicesTable().name, "device_id, fp");
    s.sql.append("e.device_id, MIN(").append(kFp).append(") FROM ");
    s.sql.append(FoldSource(slice, s.params));
    // COUNT(DISTINCT device_id) passes over NULL devices.
    s.sql.append(
        " AND e.name = 'client_error' AND e.device_id IS NOT NULL GROUP BY 1, 2, 3, 4, 5, 6, 7 "
        "ON DUPLICATE KEY UPDATE fp = fp");
    out.push_back(std::move(s));
  }
  {
    Statement s;
    s.sql = foldHead(ErrorRepeatsTable().name, "fp, repeats");
    s.sql.append("MIN(").append(kFp).append(
        "), COALESCE(SUM(CAST(JSON_EXTRACT(e.props,'$.count') AS UNSIGNED)), 0) FROM ");
    s.sql.append(FoldSource(slice, s.params));
    s.sql.append(
        " AND e.name = 'client_error_count' GROUP BY 1, 2, 3, 4, 5, 6 "
        "ON DUPLICATE KEY UPDATE repeats = repeats + VALUES(repeats)");
    out.push_back(std::move(s));
  }
  return out;
}

// ---- Reading.

// The events of the window above the watermark, with the live statements' scope conditions.
std::string remainder(std::string_view columns, std::string_view name, const RollupRead& read, Params& params) {
  std::string sql = "SELECT ";
  sql.append(columns).append(" FROM events FORCE INDEX (PRIMARY) WHERE name = '").append(name);
  sql.append("' AND received_at >= ? AND id > ?");
  params.emplace_back(read.window_start);
  params.emplace_back(read.watermark);
  AppendEventScope(read.scope, "", sql, params);
  return sql;
}

// The rollup rows of the window: every day from the first on (events received after today,
// from a skewed clock, count as live).
std::string rows(std::string_view columns, std::string_view table, const RollupRead& read, Params& params) {
  static const DayBounds kLast{.day = {}, .start = {}, .end = {}, .text = "9999-12-31"};
  std::string sql = "SELECT ";
  sql.append(columns).append(" FROM ").append(table);
  sql.append(RollupWindowFilter(read.scope, read.first, kLast, params));
  return sql;
}

constexpr std::string_view kLiveFp = "JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp'))";
constexpr std::string_view kLiveFpKey =
    "UNHEX(SHA2(TRIM(TRAILING ' ' FROM COALESCE(JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp')), '')), 256))";

Statement groupsStatement(const RollupRead& read) {
  Statement s;
  s.sql =
      "SELECT fp, MAX(etype), MAX(msg), MAX(scene), SUM(sessions) AS total, 0, MAX(last_seen), "
      "GROUP_CONCAT(DISTINCT v ORDER BY v SEPARATOR ', '), MIN(k) FROM (";
  s.sql += rows("fp, etype, msg, scene, sessions, last_seen, IF(version_null = 1, NULL, app_version) AS v, fp_key AS k",
                ErrorGroupsTable().name, read, s.params);
  s.sql += " UNION ALL ";
  s.sql += remainder(
      std::string(kLiveFp) +
          ", JSON_UNQUOTE(JSON_EXTRACT(props,'$.type')), JSON_UNQUOTE(JSON_EXTRACT(props,'$.msg')), "
          "JSON_UNQUOTE(JSON_EXTRACT(props,'$.scene')), 1, received_at, app_version, " +
          std::string(kLiveFpKey),
      "client_error", read, s.params);
  s.sql += ") u GROUP BY fp ORDER BY total DESC LIMIT 20";
  return s;
}

// The device pairs as (fingerprint key, NULL flag, the collation's weight of the device id);
// trailing spaces do not count, as in the comparison of the column.
constexpr std::string_view kPairColumns = "fp_key, fp_null, WEIGHT_STRING(TRIM(TRAILING ' ' FROM device_id))";

Statement closedPairsStatement(const RollupRead& read, const DayBounds& last) {
  Statement s;
  s.sql = "SELECT ";
  s.sql.append(kPairColumns).append(" FROM ").append(ErrorDevicesTable().name);
  s.sql.append(RollupWindowFilter(read.scope, read.first, last, s.params));
  return s;
}

Statement openPairsStatement(const RollupRead& read) {
  Statement s;
  static const DayBounds kLast{.day = {}, .start = {}, .end = {}, .text = "9999-12-31"};
  s.sql = "SELECT ";
  s.sql.append(kPairColumns).append(" FROM ").append(ErrorDevicesTable().name);
  s.sql.append(RollupWindowFilter(read.scope, read.today, kLast, s.params));
  s.sql += " UNION ALL ";
  s.sql += remainder(std::string(kLiveFpKey) + ", " + std::string(kLiveFp) +
                         " IS NULL, WEIGHT_STRING(TRIM(TRAILING ' ' FROM device_id))",
                     "client_error", read, s.params);
  s.sql += " AND device_id IS NOT NULL";
  return s;
}

Statement repeatsStatement(const RollupRead& read) {
  Statement s;
  s.sql = "SELECT fp, SUM(repeats) FROM (";
  s.sql += rows("fp, repeats", ErrorRepeatsTable().name, read, s.params);
  s.sql += " UNION ALL ";
  s.sql += remainder(std::string(kLiveFp) + ", CAST(JSON_EXTRACT(props,'$.count') AS UNSIGNED)",
                     "client_error_count", read, s.params);
  s.sql += ") u GROUP BY fp";
  return s;
}

// A fingerprint key with its NULL flag, as a pair row gives it.
std::string pairKey(const Row& row) { return row.String(0) + (row.Int64(1) != 0 ? "1" : "0"); }

Result<std::shared_ptr<const ErrorsClosedDays>> closedDays(const RollupRead& read,
                                                           ClosedDaysCache<ErrorsClosedDays>& cache) {
  if (read.first.day >= read.today.day) return std::make_shared<const ErrorsClosedDays>();
  const std::string key = read.ClosedKey("errors");
  if (std::shared_ptr<const ErrorsClosedDays> hit = cache.Get(key)) return hit;
  const Statement s = closedPairsStatement(read, BoundsOf(read.today.day - 1));
  VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> pairs, read.tx.Query(s.sql, s.params));
  auto closed = std::make_shared<ErrorsClosedDays>();
  for (const Row& row : pairs) closed->devices[pairKey(row)].insert(row.String(2));
  cache.Put(key, closed);
  return std::shared_ptr<const ErrorsClosedDays>(closed);
}

}  // namespace

const database::Table& ErrorGroupsTable() {
  static const database::Table table = [] {
    database::Table t{.name = "rollup_errors_groups", .columns = keyColumns(), .primary_key = keyNames()};
    t.columns.push_back({.name = "fp", .type = std::string(kExtractedText)});
    t.columns.push_back({.name = "etype", .type = std::string(kExtractedText)});
    t.columns.push_back({.name = "msg", .type = std::string(kExtractedText)});
    t.columns.push_back({.name = "scene", .type = std::string(kExtractedText)});
    t.columns.push_back({.name = "sessions", .type = "bigint", .not_null = true});
    t.columns.push_back({.name = "last_seen", .type = "datetime(3)"});
    return t;
  }();
  return table;
}

const database::Table& ErrorDevicesTable() {
  static const database::Table table = [] {
    database::Table t{.name = "rollup_errors_devices", .columns = keyColumns(), .primary_key = keyNames({"device_id"})};
    // The events' own type and collation: devices differing only in case are one, as in COUNT(DISTINCT).
    t.columns.push_back({.name = "device_id", .type = "varchar(64)", .not_null = true});
    t.columns.push_back({.name = "fp", .type = std::string(kExtractedText)});
    return t;
  }();
  return table;
}

const database::Table& ErrorRepeatsTable() {
  static const database::Table table = [] {
    database::Table t{.name = "rollup_errors_repeats", .columns = keyColumns(), .primary_key = keyNames()};
    t.columns.push_back({.name = "fp", .type = std::string(kExtractedText)});
    // Counts from clients: the sum of unsigned casts can pass any integer type.
    t.columns.push_back({.name = "repeats", .type = "decimal(65,0)", .not_null = true});
    return t;
  }();
  return table;
}

const ReportRollup& ErrorsRollup() {
  static const ReportRollup rollup{
      .tables = {&ErrorGroupsTable(), &ErrorDevicesTable(), &ErrorRepeatsTable()},
      .fold = fold,
  };
  return rollup;
}

std::vector<ErrorRow> ErrorsFromRows(const std::vector<Row>& groups, const std::vector<Row>& repeats) {
  std::unordered_map<std::string, std::int64_t> repeats_by_fp;
  for (const Row& row : repeats) repeats_by_fp[row.String(0)] = row.Int64(1);

  std::vector<ErrorRow> out;
  out.reserve(groups.size());
  for (const Row& row : groups) {
    ErrorRow e{
        .fp = row.String(0),
        .type = row.String(1),
        .msg = row.String(2),
        .scene = row.String(3),
        .sessions = row.Int64(4),
        .devices = row.Int64(5),
        .repeats = 0,
        .last_seen = row.OptTime(6),
        .versions = row.String(7),
    };
    if (auto it = repeats_by_fp.find(e.fp); it != repeats_by_fp.end()) e.repeats = it->second;
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<ErrorRow>> ReadErrors(const RollupRead& read, ClosedDaysCache<ErrorsClosedDays>& cache) {
  const Statement groups = groupsStatement(read);
  VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> group_rows, read.tx.Query(groups.sql, groups.params));
  const Statement repeats = repeatsStatement(read);
  VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> repeat_rows, read.tx.Query(repeats.sql, repeats.params));
  VARDELLE_ASSIGN_OR_RETURN(const std::shared_ptr<const ErrorsClosedDays> closed, closedDays(read, cache));
  const Statement open = openPairsStatement(read);
  VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> open_rows, read.tx.Query(open.sql, open.params));

  // Devices of today and of the live remainder that the closed days do not have yet.
  std::unordered_map<std::string, std::unordered_set<std::string>> added;
  for (const Row& row : open_rows) {
    const std::string key = pairKey(row);
    std::string weight = row.String(2);
    const auto it = closed->devices.find(key);
    if (it == closed->devices.end() || !it->second.contains(weight)) added[key].insert(std::move(weight));
  }
  std::vector<ErrorRow> out = ErrorsFromRows(group_rows, repeat_rows);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::string key = group_rows[i].String(8) + (group_rows[i].IsNull(0) ? "1" : "0");
    std::int64_t devices = 0;
    if (const auto it = closed->devices.find(key); it != closed->devices.end()) {
      devices += static_cast<std::int64_t>(it->second.size());
    }
    if (const auto it = added.find(key); it != added.end()) devices += static_cast<std::int64_t>(it->second.size());
    out[i].devices = devices;
  }
  return out;
}

}  // namespace vardelle::dashboard
