#include "dashboard/rollup.h"

#include <algorithm>
#include <variant>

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

int CompareBinPadSpace(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (const int c = a.substr(0, n).compare(b.substr(0, n)); c != 0) return c < 0 ? -1 : 1;
  const std::string_view longer = a.size() > n ? a : b;
  const int sign = a.size() > n ? 1 : -1;
  for (std::size_t i = n; i < longer.size(); ++i) {
    const auto ch = static_cast<unsigned char>(longer[i]);
    if (ch != ' ') return ch > ' ' ? sign : -sign;
  }
  return 0;
}

__int128 ExactInteger(const database::Row& row, std::size_t i) {
  const database::Row::Cell& c = row.cell(i);
  if (const auto* v = std::get_if<std::int64_t>(&c)) return *v;
  if (const auto* v = std::get_if<std::uint64_t>(&c)) return static_cast<__int128>(*v);
  const auto* text = std::get_if<std::string>(&c);
  if (text == nullptr) return 0;
  std::string_view digits = *text;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  __int128 out = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') break;
    out = out * 10 + (ch - '0');
  }
  return negative ? -out : out;
}

std::string DecimalText(__int128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  unsigned __int128 u = negative ? -static_cast<unsigned __int128>(v) : static_cast<unsigned __int128>(v);
  std::string out;
  while (u > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  if (negative) out.push_back('-');
  std::reverse(out.begin(), out.end());
  return out;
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
