/*
 * Writes the SQL pieces that the report rollups share: the event source and scope key that folds
 * insert from, the day and scope filter that reads select with, and the cache key of a window's
 * closed days. Functions that take params append their arguments in the order of the placeholders
 * in the text they return, so a caller has to join those texts in the order of its calls.
 */
#include "dashboard/rollup.h"

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::dashboard {

// slice.days must hold at least one day: an empty list would leave the derived table without a
// SELECT, and front() and back() undefined.
std::string FoldSource(const FoldSlice& slice, database::Params& params) {
  std::string sql = "events e JOIN (";
  for (std::size_t i = 0; i < slice.days.size(); ++i) {
    // A UNION takes its column names from its first SELECT, so the later days need none.
    sql += i == 0 ? "SELECT ? AS day, ? AS day_start, ? AS day_end"
                  : " UNION ALL SELECT ?, ?, ?";
    params.emplace_back(slice.days[i].text);
    params.emplace_back(slice.days[i].start);
    params.emplace_back(slice.days[i].end);
  }
  // The outer time bounds let a re-fold of old days use the time index instead of the ids.
  sql += ") d ON e.received_at BETWEEN d.day_start AND d.day_end"
         " WHERE e.id > ? AND e.id <= ? AND e.received_at BETWEEN ? AND ?";
  params.emplace_back(static_cast<std::int64_t>(slice.after));
  params.emplace_back(static_cast<std::int64_t>(slice.through));
  params.emplace_back(slice.days.front().start);
  params.emplace_back(slice.days.back().end);
  return sql;
}

std::string_view FoldScopeColumns() {
  return "d.day, (e.platform NOT LIKE '%Editor') IS TRUE, e.app_version IS NULL, "
         "COALESCE(e.app_version, '')";
}

std::string_view ScopeKeyNames() { return "day, in_player, version_null, app_version"; }

std::vector<database::Column> ScopeKeyColumns() {
  return {
      {.name = "day", .type = "date", .not_null = true},
      {.name = "in_player", .type = "tinyint", .not_null = true},
      {.name = "version_null", .type = "tinyint", .not_null = true},
      {.name = "app_version", .type = "varchar(32)", .not_null = true},
  };
}

std::string RollupWindowFilter(const Scope& scope, const DayBounds& first, const DayBounds& last,
                               database::Params& params, std::string_view alias) {
  const std::string a(alias);
  std::string sql = " WHERE " + a + "day BETWEEN ? AND ?";
  params.emplace_back(first.text);
  params.emplace_back(last.text);
  if (scope.source != Source::kAll) sql += " AND " + a + "in_player = 1";
  if (!scope.version.empty()) {
    sql += " AND " + a + "version_null = 0 AND " + a + "app_version = ?";
    params.emplace_back(scope.version);
  }
  return sql;
}

std::string RollupRead::ClosedKey(std::string_view report) const {
  std::string key(report);
  key.append(":").append(first.text).append(":").append(today.text);
  key.append(scope.source == Source::kAll ? ":all:" : ":player:");
  // The version is length-prefixed: it may contain any character.
  key.append(std::to_string(scope.version.size())).append(":").append(scope.version);
  // A player read of version 1.2 at epoch 17 ends in ":player:3:1.2:17". A new epoch gives a new
  // key, so results merged from older rows are no longer found.
  key.append(":").append(std::to_string(epoch));
  return key;
}

}  // namespace vardelle::dashboard
