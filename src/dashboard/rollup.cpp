#include "dashboard/rollup.h"

#include <utility>

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::dashboard {

std::vector<Statement> FoldChunkFill(const FoldSlice& slice, const std::vector<std::string>& names) {
  std::vector<Statement> out;
  out.push_back({.sql = "DROP TEMPORARY TABLE IF EXISTS " + std::string(kFoldChunkTable), .params = {}});
  Statement fill;
  // CREATE ... SELECT keeps the columns' types and collations, so the statements compare and
  // group as they would over events; the key serves their name conditions.
  fill.sql = "CREATE TEMPORARY TABLE " + std::string(kFoldChunkTable) +
             " (KEY (name)) SELECT e.*, d.day AS fold_day FROM events e JOIN (";
  for (std::size_t i = 0; i < slice.days.size(); ++i) {
    fill.sql += i == 0 ? "SELECT ? AS day, ? AS day_start, ? AS day_end" : " UNION ALL SELECT ?, ?, ?";
    fill.params.emplace_back(slice.days[i].text);
    fill.params.emplace_back(slice.days[i].start);
    fill.params.emplace_back(slice.days[i].end);
  }
  // The outer time bounds let a re-fold of old days use the time index instead of the ids.
  fill.sql += ") d ON e.received_at BETWEEN d.day_start AND d.day_end"
              " WHERE e.id > ? AND e.id <= ? AND e.received_at BETWEEN ? AND ?";
  fill.params.emplace_back(static_cast<std::int64_t>(slice.after));
  fill.params.emplace_back(static_cast<std::int64_t>(slice.through));
  fill.params.emplace_back(slice.days.front().start);
  fill.params.emplace_back(slice.days.back().end);
  if (!names.empty()) {
    fill.sql += " AND e.name IN (";
    for (std::size_t i = 0; i < names.size(); ++i) {
      fill.sql += i == 0 ? "?" : ", ?";
      fill.params.emplace_back(names[i]);
    }
    fill.sql += ")";
  }
  out.push_back(std::move(fill));
  return out;
}

std::string_view FoldChunkDrop() { return "DROP TEMPORARY TABLE IF EXISTS fold_chunk"; }

std::string FoldSource(const FoldSlice& /*slice*/, database::Params& /*params*/) {
  return std::string(kFoldChunkTable) + " e WHERE TRUE";
}

std::string_view FoldScopeColumns() {
  return "e.fold_day, (e.platform NOT LIKE '%Editor') IS TRUE, e.app_version IS NULL, "
         "COALESCE(e.app_version, '')";
}

std::vector<Statement> FoldStatementsOf(const ReportRollup& report, const FoldSlice& slice) {
  std::vector<Statement> out = FoldChunkFill(slice, report.names);
  for (Statement& s : report.fold(slice)) out.push_back(std::move(s));
  out.push_back({.sql = std::string(FoldChunkDrop()), .params = {}});
  return out;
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
  key.append(":").append(std::to_string(epoch));
  return key;
}

}  // namespace vardelle::dashboard
