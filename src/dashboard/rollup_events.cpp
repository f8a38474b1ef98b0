#include "dashboard/rollup_events.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::dashboard {
namespace {

using database::Params;
using database::Row;

constexpr std::size_t kTopEvents = 10;

std::vector<Statement> fold(const FoldSlice& slice) {
  Statement s;
  s.sql = "INSERT INTO " + DayEventsTable().name + " (" + std::string(ScopeKeyNames()) +
          ", name_null, name, events) SELECT " + std::string(FoldScopeColumns()) +
          ", e.name IS NULL, COALESCE(e.name, ''), COUNT(*) FROM ";
  s.sql += FoldSource(slice, s.params);
  s.sql += " GROUP BY 1, 2, 3, 4, 5, 6 ON DUPLICATE KEY UPDATE events = events + VALUES(events)";
  return {std::move(s)};
}

// Today's rows (and later days'), then the events above the watermark received since the
// start of today, with the live statements' scope conditions.
std::string sources(std::string_view rolled, std::string_view live, std::string_view live_tail,
                    const RollupRead& read, Params& params) {
  static const DayBounds kLast{.day = {}, .start = {}, .end = {}, .text = "9999-12-31"};
  std::string sql = "SELECT ";
  sql.append(rolled).append(" FROM ").append(DayEventsTable().name);
  sql += RollupWindowFilter(read.scope, read.today, kLast, params);
  sql.append(" UNION ALL SELECT ").append(live);
  sql += " FROM events FORCE INDEX (PRIMARY) WHERE id > ? AND received_at >= ?";
  params.emplace_back(static_cast<std::int64_t>(read.watermark));
  params.emplace_back(read.today.start);
  AppendEventScope(read.scope, "", sql, params);
  sql.append(live_tail);
  return sql;
}

}  // namespace

const database::Table& DayEventsTable() {
  static const database::Table table = [] {
    database::Table t{.name = "rollup_day_events", .columns = ScopeKeyColumns()};
    t.columns.push_back({.name = "name_null", .type = "tinyint", .not_null = true});
    // The events' own type and collation.
    t.columns.push_back({.name = "name", .type = "varchar(64)", .not_null = true});
    t.columns.push_back({.name = "events", .type = "bigint", .not_null = true});
    t.primary_key = {"day", "in_player", "version_null", "app_version", "name_null", "name"};
    return t;
  }();
  return table;
}

const ReportRollup& DayEventsRollup() {
  static const ReportRollup rollup{.tables = {&DayEventsTable()}, .fold = fold};
  return rollup;
}

Result<TodayEvents> ReadTodayEvents(const RollupRead& read, bool by_name) {
  TodayEvents out;
  Statement s;
  if (!by_name) {
    s.sql = "SELECT COALESCE(SUM(n), 0) FROM (" +
            sources("SUM(events) AS n", "COUNT(*)", "", read, s.params) + ") u";
    VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> row, read.tx.QueryRow(s.sql, s.params));
    if (row) out.total = row->Int64(0);
    return out;
  }
  s.sql = "SELECT name_null, name, SUM(n) FROM (" +
          sources("name_null, name, events AS n", "name IS NULL, COALESCE(name, ''), COUNT(*)",
                  " GROUP BY 1, 2", read, s.params) +
          ") u GROUP BY name_null, name ORDER BY name_null, name";
  VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(s.sql, s.params));
  out.names.reserve(rows.size());
  for (const Row& row : rows) {
    const std::int64_t n = row.Int64(2);
    out.total += n;
    // A NULL name reads as the empty text, as the live statement's row does.
    out.names.push_back({.name = row.Int64(0) != 0 ? std::string() : row.String(1), .count = n});
  }
  return out;
}

std::vector<TopEvent> TopTen(std::vector<TopEvent> names) {
  std::stable_sort(names.begin(), names.end(), [](const TopEvent& a, const TopEvent& b) { return a.count > b.count; });
  if (names.size() > kTopEvents) names.resize(kTopEvents);
  return names;
}

}  // namespace vardelle::dashboard
