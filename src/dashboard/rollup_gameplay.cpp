#include "dashboard/rollup_gameplay.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include "dashboard/rollup_fold.h"

// GCC 12 flags members left to their defaults in designated initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vardelle::dashboard {
namespace {

using database::Column;
using database::Params;
using database::Row;
using database::Table;


// A group key extracted from props as text. Stored as three columns: <name>_null (the value is
// NULL), <name>_hash (SHA-256 of the value without trailing spaces: the value's identity under
// utf8mb4_bin, which pads with spaces, and short enough for a primary key whatever the value's
// length) and <name> (the value, as one of the group's spellings).
struct TextKey {
  std::string name;
  std::string expr;
};

// A partial aggregate that adds up across days, with its expression over the events `e`.
struct Sum {
  std::string name;
  std::string expr;
};

// A column of the live statement, computed from a merged group.
struct Output {
  enum Kind {
    kKey,  // the key `of`
    kSum,  // the sum `of`
    kAny,  // the sum `of` > 0
    kMean  // the sum `of` divided by the sum `count` (AVG of integers), 0 for no values
  };
  Kind kind;
  std::size_t of = 0;
  std::size_t count = 0;
};

// A term of the live statement's ORDER BY: a position in its columns.
struct OrderBy {
  std::size_t column;
  bool descending;
};

// A statement whose groups add up across days: its rollup table holds per day, scope and
// group the sums; the answer sums them over the window's days and the events not folded yet.
struct CountedList {
  std::string table;
  std::vector<TextKey> keys;
  std::vector<Sum> sums;
  // The statement's own conditions on `e`, each starting with " AND ".
  std::string filter;
  // The live statement's columns, ORDER BY and LIMIT (0: none), applied to the merged groups.
  std::vector<Output> columns;
  std::vector<OrderBy> order;
  std::size_t limit = 0;
};

// A per-device figure: its rollup table holds per day, scope and device (and level) the
// largest or smallest value.
struct DeviceFigure {
  std::string table;
  // The level of the row (level pace), empty for none.
  std::string level_expr;
  // The value of one event; NULL counts as none.
  std::string value_expr;
  std::string filter;
  bool largest = true;
};

std::string textKeyExpr(const std::string& expr) { return "JSON_UNQUOTE(JSON_EXTRACT(e.props,'$." + expr + "'))"; }

const std::vector<CountedList>& countedLists() {
  static const std::vector<CountedList> lists = [] {
    const std::string result = textKeyExpr("result");
    std::vector<CountedList> out;
    out.push_back({
        .table = "rollup_battles",
        .keys = {{"b_type", textKeyExpr("btype")}},
        .sums =
            {
                {"starts", "COALESCE(SUM(e.name='battle_start'),0)"},
                {"win", "COALESCE(SUM(e.name='battle_end' AND " + result + "='win'),0)"},
                {"lose", "COALESCE(SUM(e.name='battle_end' AND " + result + "='lose'),0)"},
                {"giveup", "COALESCE(SUM(e.name='battle_end' AND " + result + "='giveup'),0)"},
                {"total", "COALESCE(SUM(e.name='battle_end'),0)"},
                // The mean length, kept as its sum and count.
                {"sec_sum",
                 "COALESCE(SUM(CASE WHEN e.name='battle_end' THEN "
                 "CAST(JSON_EXTRACT(e.props,'$.duration_sec') AS SIGNED) END),0)"},
                {"sec_n",
                 "COUNT(CASE WHEN e.name='battle_end' THEN "
                 "CAST(JSON_EXTRACT(e.props,'$.duration_sec') AS SIGNED) END)"},
            },
        .filter = " AND e.name IN ('battle_start','battle_end') AND JSON_EXTRACT(e.props,'$.btype') IS NOT NULL",
        .columns = {{Output::kKey, 0}, {Output::kSum, 0}, {Output::kSum, 1}, {Output::kSum, 2},
                    {Output::kSum, 3}, {Output::kSum, 4}, {Output::kMean, 5, 6}},
        .order = {{1, true}},
        .limit = 0,
    });
    out.push_back({
        .table = "rollup_dispatches",
        .keys = {{"oa", textKeyExpr("oa")}},
        .sums =
            {
                {"success", "COALESCE(SUM(" + result + "='success'),0)"},
                {"fail", "COALESCE(SUM(" + result + "='fail'),0)"},
                {"total", "COUNT(*)"},
            },
        .filter = " AND e.name='dispatch_finish' AND JSON_EXTRACT(e.props,'$.oa') IS NOT NULL",
        .columns = {{Output::kKey, 0}, {Output::kSum, 0}, {Output::kSum, 1}, {Output::kSum, 2}},
        .order = {{3, true}},
        .limit = 50,
    });
    out.push_back({
        .table = "rollup_stories",
        .keys = {{"story_id", textKeyExpr("id")}},
        .sums =
            {
                {"qiyu", "COALESCE(SUM(e.name='story_event_start' AND JSON_EXTRACT(e.props,'$.qiyu')=true),0)"},
                {"starts", "COALESCE(SUM(e.name='story_event_start'),0)"},
                {"ends", "COALESCE(SUM(e.name='story_event_end'),0)"},
            },
        .filter = " AND e.name IN ('story_event_start','story_event_end') AND JSON_EXTRACT(e.props,'$.id') IS NOT NULL",
        .columns = {{Output::kKey, 0}, {Output::kAny, 0}, {Output::kSum, 1}, {Output::kSum, 2}},
        .order = {{2, true}},
        .limit = 50,
    });
    out.push_back({
        .table = "rollup_choices",
        .keys = {{"story_id", textKeyExpr("story_id")}, {"option_id", textKeyExpr("option_id")}},
        .sums = {{"n", "COUNT(*)"}},
        .filter = " AND e.name='story_choice_made' AND JSON_EXTRACT(e.props,'$.story_id') IS NOT NULL",
        .columns = {{Output::kKey, 0}, {Output::kKey, 1}, {Output::kSum, 0}},
        .order = {{0, false}, {2, true}},
        .limit = 300,
    });
    const std::string level = "CAST(JSON_EXTRACT(e.props,'$.level') AS UNSIGNED)";
    out.push_back({
        .table = "rollup_buildings",
        .keys = {{"bid", textKeyExpr("building_id")}},
        .sums =
            {
                {"builds", "COALESCE(SUM(" + level + "=1),0)"},
                {"upgrades", "COALESCE(SUM(" + level + ">1),0)"},
                {"total", "COUNT(*)"},
            },
        .filter = " AND e.name='building_upgraded' AND JSON_EXTRACT(e.props,'$.building_id') IS NOT NULL",
        .columns = {{Output::kKey, 0}, {Output::kSum, 0}, {Output::kSum, 1}, {Output::kSum, 2}},
        .order = {{3, true}},
        .limit = 15,
    });
    out.push_back({
        .table = "rollup_student_flow",
        .keys = {},
        .sums =
            {
                {"recruits", "COALESCE(SUM(e.name='recruit_student'),0)"},
                {"dead", "COALESCE(SUM(e.name='student_lost' AND JSON_EXTRACT(e.props,'$.dead')=true),0)"},
                {"lost_left", "COALESCE(SUM(e.name='student_lost' AND JSON_EXTRACT(e.props,'$.dead')<>true),0)"},
            },
        .filter = " AND e.name IN ('recruit_student','student_lost')",
        .columns = {{Output::kSum, 0}, {Output::kSum, 1}, {Output::kSum, 2}},
        .order = {},
        .limit = 0,
    });
    return out;
  }();
  return lists;
}

// The counted lists by position in countedLists().
enum CountedIndex : std::size_t { kBattles, kDispatches, kStories, kChoices, kBuildings, kStudentFlow };

const std::vector<DeviceFigure>& deviceFigures() {
  static const std::vector<DeviceFigure> figures = {
      {
          .table = "rollup_progress",
          .level_expr = "",
          // The largest of the in-game dates of day_advanced and session_end.
          .value_expr = "CASE WHEN e.name='day_advanced' THEN CAST(JSON_EXTRACT(e.props,'$.date') AS UNSIGNED) "
                        "ELSE CAST(JSON_EXTRACT(e.props,'$.game_date') AS UNSIGNED) END",
          .filter = " AND (e.name='day_advanced' OR "
                    "(e.name='session_end' AND JSON_EXTRACT(e.props,'$.game_date') IS NOT NULL))",
          .largest = true,
      },
      {
          .table = "rollup_level_pace",
          .level_expr = "CAST(JSON_EXTRACT(e.props,'$.level') AS UNSIGNED)",
          .value_expr = "CAST(JSON_EXTRACT(e.props,'$.game_date') AS UNSIGNED)",
          // Only the levels the report shows are kept.
          .filter = " AND e.name='school_level_up' AND JSON_EXTRACT(e.props,'$.game_date') IS NOT NULL"
                    " AND CAST(JSON_EXTRACT(e.props,'$.level') AS UNSIGNED) BETWEEN " +
                    std::to_string(kMinPaceLevel) + " AND " + std::to_string(kMaxPaceLevel),
          .largest = false,
      },
      {
          .table = "rollup_students",
          .level_expr = "",
          .value_expr = "CAST(JSON_EXTRACT(e.props,'$.students') AS UNSIGNED)",
          .filter = " AND e.name IN ('recruit_student','student_lost') AND JSON_EXTRACT(e.props,'$.students') IS NOT NULL",
          .largest = true,
      },
      {
          .table = "rollup_school_levels",
          .level_expr = "",
          .value_expr = "CAST(JSON_EXTRACT(e.props,'$.school_level') AS UNSIGNED)",
          .filter = " AND e.name='session_end' AND JSON_EXTRACT(e.props,'$.school_level') IS NOT NULL",
          .largest = true,
      },
  };
  return figures;
}

enum FigureIndex : std::size_t { kProgress, kLevelPace, kStudents, kSchoolLevels };

// ---- Tables.

Table countedTable(const CountedList& list) {
  Table t{.name = list.table, .columns = ScopeKeyColumns(), .primary_key = {}, .indexes = {}};
  for (const std::string_view name : {"day", "in_player", "version_null", "app_version"}) {
    t.primary_key.emplace_back(name);
  }
  for (const TextKey& k : list.keys) {
    t.columns.push_back({.name = k.name + "_null", .type = "tinyint", .not_null = true});
    t.columns.push_back({.name = k.name + "_hash", .type = "binary(32)", .not_null = true});
    t.columns.push_back({.name = k.name, .type = "mediumtext COLLATE utf8mb4_bin"});
    t.primary_key.push_back(k.name + "_null");
    t.primary_key.push_back(k.name + "_hash");
  }
  // Client counts may pass int64: sums are as wide as the DECIMAL sums of the live statements.
  for (const Sum& s : list.sums) {
    t.columns.push_back({.name = s.name, .type = "decimal(65,0)", .not_null = true, .default_value = "0"});
  }
  return t;
}

Table figureTable(const DeviceFigure& figure) {
  Table t{.name = figure.table, .columns = ScopeKeyColumns(), .primary_key = {}, .indexes = {}};
  for (const std::string_view name : {"day", "in_player", "version_null", "app_version"}) {
    t.primary_key.emplace_back(name);
  }
  // Under the table's collation, like events.device_id, so that the ids GROUP BY device_id
  // takes as one are one row.
  t.columns.push_back({.name = "device_null", .type = "tinyint", .not_null = true});
  t.columns.push_back({.name = "device_id", .type = "varchar(64)", .not_null = true});
  t.primary_key.insert(t.primary_key.end(), {"device_null", "device_id"});
  if (!figure.level_expr.empty()) {
    t.columns.push_back({.name = "level", .type = "bigint unsigned", .not_null = true});
    t.primary_key.push_back("level");
  }
  t.columns.push_back({.name = "value", .type = "bigint unsigned"});
  return t;
}

const std::vector<Table>& tables() {
  static const std::vector<Table> all = [] {
    std::vector<Table> out;
    for (const CountedList& list : countedLists()) out.push_back(countedTable(list));
    for (const DeviceFigure& figure : deviceFigures()) out.push_back(figureTable(figure));
    return out;
  }();
  return all;
}

// ---- Shared SQL pieces.

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

std::string positions(std::size_t from, std::size_t count) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(std::to_string(from + i));
  return join(out);
}

// The key columns of a counted list computed from `e`, as stored.
std::vector<std::string> keyExprs(const CountedList& list) {
  std::vector<std::string> out;
  for (const TextKey& k : list.keys) {
    out.push_back("(" + k.expr + ") IS NULL");
    out.push_back("UNHEX(SHA2(TRIM(TRAILING ' ' FROM COALESCE(" + k.expr + ", '')), 256))");
    out.push_back("MIN(" + k.expr + ")");
  }
  return out;
}

// The GROUP BY positions of the keys' NULL flag and hash, the first key column at `first`.
std::string keyPositions(const CountedList& list, std::size_t first) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < list.keys.size(); ++i) {
    out.push_back(std::to_string(first + 3 * i));
    out.push_back(std::to_string(first + 3 * i + 1));
  }
  return join(out);
}

std::vector<std::string> columnNames(const CountedList& list) {
  std::vector<std::string> out;
  for (const TextKey& k : list.keys) {
    out.insert(out.end(), {k.name + "_null", k.name + "_hash", k.name});
  }
  for (const Sum& s : list.sums) out.push_back(s.name);
  return out;
}

std::vector<std::string> sumExprs(const CountedList& list) {
  std::vector<std::string> out;
  for (const Sum& s : list.sums) out.push_back(s.expr);
  return out;
}

// Events of the window by id: above `after`, and at most `through` when given. An id range is
// a range of the primary key, so the statement reads only those events whatever the window.
std::string eventsSource(const RollupRead& read, std::uint64_t after, std::optional<std::uint64_t> through,
                         Params& params) {
  std::string sql = "events e FORCE INDEX (PRIMARY) WHERE e.id > ?";
  params.emplace_back(static_cast<std::int64_t>(after));
  if (through) {
    sql += " AND e.id <= ?";
    params.emplace_back(static_cast<std::int64_t>(*through));
  }
  sql += " AND e.received_at >= ?";
  params.emplace_back(read.window_start);
  AppendEventScope(read.scope, "e.", sql, params);
  return sql;
}

std::string figureAggregate(const DeviceFigure& figure, std::string_view of) {
  return std::string(figure.largest ? "MAX(" : "MIN(") + std::string(of) + ")";
}

// ---- Fold.

Statement foldCounted(const CountedList& list, const FoldSlice& slice) {
  Statement s;
  std::vector<std::string> select = {std::string(FoldScopeColumns())};
  for (std::string& k : keyExprs(list)) select.push_back(std::move(k));
  for (std::string& v : sumExprs(list)) select.push_back(std::move(v));
  std::vector<std::string> updates;
  for (const Sum& sum : list.sums) updates.push_back(sum.name + " = " + sum.name + " + VALUES(" + sum.name + ")");
  // IGNORE: the casts of client text warn, and in strict mode an INSERT fails on a warning.
  s.sql = "INSERT IGNORE INTO " + list.table + " (" + std::string(ScopeKeyNames()) + ", " +
          join(columnNames(list)) + ") SELECT " + join(select) + " FROM " + FoldSource(slice, s.params) +
          list.filter + " GROUP BY 1, 2, 3, 4";
  if (!list.keys.empty()) s.sql += ", " + keyPositions(list, 5);
  s.sql += " ON DUPLICATE KEY UPDATE " + join(updates);
  return s;
}

Statement foldFigure(const DeviceFigure& figure, const FoldSlice& slice) {
  Statement s;
  const bool levels = !figure.level_expr.empty();
  s.sql = "INSERT IGNORE INTO " + figure.table + " (" + std::string(ScopeKeyNames()) +
          ", device_null, device_id" + (levels ? ", level" : "") + ", value) SELECT " +
          std::string(FoldScopeColumns()) + ", e.device_id IS NULL, COALESCE(e.device_id, '')" +
          (levels ? ", " + figure.level_expr : "") + ", " + figureAggregate(figure, figure.value_expr) +
          " FROM " + FoldSource(slice, s.params) + figure.filter + " GROUP BY " + positions(1, levels ? 7 : 6) +
          // GREATEST and LEAST of a NULL are NULL: the other value then stands.
          " ON DUPLICATE KEY UPDATE value = COALESCE(" + (figure.largest ? "GREATEST" : "LEAST") +
          "(value, VALUES(value)), value, VALUES(value))";
  return s;
}

std::vector<Statement> fold(const FoldSlice& slice) {
  std::vector<Statement> out;
  for (const CountedList& list : countedLists()) out.push_back(foldCounted(list, slice));
  for (const DeviceFigure& figure : deviceFigures()) out.push_back(foldFigure(figure, slice));
  return out;
}

// ---- Read: counted lists.

// Per group of the list in the rollup rows of the days first..last: per key its NULL flag, hash
// and one spelling, then the sums.
Statement countedGroups(const CountedList& list, const RollupRead& read, const DayBounds& first,
                        const DayBounds& last) {
  Statement s;
  std::vector<std::string> select;
  std::vector<std::string> group;
  for (const TextKey& k : list.keys) {
    select.insert(select.end(), {k.name + "_null", k.name + "_hash", "MIN(" + k.name + ")"});
    group.insert(group.end(), {k.name + "_null", k.name + "_hash"});
  }
  for (const Sum& sum : list.sums) select.push_back("SUM(" + sum.name + ")");
  s.sql = "SELECT " + join(select) + " FROM " + list.table + RollupWindowFilter(read.scope, first, last, s.params);
  if (!group.empty()) s.sql += " GROUP BY " + join(group);
  return s;
}

// The same per group of the window's events with ids in (after, through], or above `after`
// when `through` is none.
Statement countedEvents(const CountedList& list, const RollupRead& read, std::uint64_t after,
                        std::optional<std::uint64_t> through) {
  Statement s;
  std::vector<std::string> select = keyExprs(list);
  for (std::string& v : sumExprs(list)) select.push_back(std::move(v));
  s.sql = "SELECT " + join(select) + " FROM " + eventsSource(read, after, through, s.params) + list.filter;
  if (!list.keys.empty()) s.sql += " GROUP BY " + keyPositions(list, 1);
  return s;
}

// sum / count as the database divides DECIMALs: four decimals more than the integers, the
// last one rounded half away from zero.
std::string meanText(__int128 sum, __int128 count) {
  if (count <= 0) return "0";
  const __int128 scaled = sum * 10000;
  __int128 q = scaled / count;
  const __int128 r = scaled % count;
  if (2 * (r < 0 ? -r : r) >= count) q += scaled < 0 ? -1 : 1;
  if (q == 0) return "0.0000";
  const bool negative = q < 0;
  const __int128 magnitude = negative ? -q : q;
  std::string fraction = DecimalText(magnitude % 10000);
  fraction.insert(0, 4 - fraction.size(), '0');
  return (negative ? "-" : "") + DecimalText(magnitude / 10000) + "." + fraction;
}

CountedGroups groupsOf(const CountedList& list, const std::vector<Row>& rows) {
  CountedGroups out;
  out.reserve(rows.size());
  const std::size_t keys = list.keys.size();
  for (const Row& row : rows) {
    std::string id;
    CountedGroup g;
    for (std::size_t k = 0; k < keys; ++k) {
      id.push_back(row.Int64(3 * k) != 0 ? '\1' : '\0');
      id += row.String(3 * k + 1);
      g.keys.push_back(row.OptString(3 * k + 2));
    }
    for (std::size_t i = 0; i < list.sums.size(); ++i) g.sums.push_back(ExactInteger(row, 3 * keys + i));
    out.emplace_back(std::move(id), std::move(g));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Texts in the order of the props' binary collation; NULL first.
int compareKeys(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return a ? 1 : (b ? -1 : 0);
  return CompareBinPadSpace(*a, *b);
}

int compareColumn(const Output& column, const CountedGroup& a, const CountedGroup& b) {
  switch (column.kind) {
    case Output::kKey: return compareKeys(a.keys[column.of], b.keys[column.of]);
    case Output::kSum: {
      const __int128 x = a.sums[column.of];
      const __int128 y = b.sums[column.of];
      return x < y ? -1 : (x > y ? 1 : 0);
    }
    case Output::kAny: return static_cast<int>(a.sums[column.of] > 0) - static_cast<int>(b.sums[column.of] > 0);
    case Output::kMean: break;
  }
  throw std::logic_error("rollup_gameplay: a mean is no sort key");
}

Row::Cell cellOf(const Output& column, const CountedGroup& g) {
  switch (column.kind) {
    case Output::kKey:
      if (!g.keys[column.of]) return std::monostate{};
      return *g.keys[column.of];
    case Output::kSum: return DecimalText(g.sums[column.of]);
    case Output::kAny: return std::int64_t{g.sums[column.of] > 0 ? 1 : 0};
    case Output::kMean: return meanText(g.sums[column.of], g.sums[column.count]);
  }
  return std::monostate{};
}

// Two lists of groups as one: the groups of both, summed where they are the same group.
CountedGroups mergeGroups(const CountedGroups& a, const CountedGroups& b) {
  CountedGroups out;
  out.reserve(a.size() + b.size());
  auto x = a.begin();
  auto y = b.begin();
  while (x != a.end() || y != b.end()) {
    if (y == b.end() || (x != a.end() && x->first < y->first)) {
      out.push_back(*x++);
    } else if (x == a.end() || y->first < x->first) {
      out.push_back(*y++);
    } else {
      out.push_back(*x);
      std::vector<__int128>& sums = out.back().second.sums;
      for (std::size_t i = 0; i < sums.size(); ++i) sums[i] += y->second.sums[i];
      ++x;
      ++y;
    }
  }
  return out;
}

// The list's rows as its live statement returns them, in its columns: the merged groups
// ordered and cut. A list without keys is one group, there or not.
std::vector<Row> listRows(const CountedList& list, const CountedGroups& groups) {
  std::vector<const CountedGroup*> merged;
  merged.reserve(groups.size());
  for (const auto& [id, g] : groups) merged.push_back(&g);
  if (!list.order.empty()) {
    std::sort(merged.begin(), merged.end(), [&](const CountedGroup* a, const CountedGroup* b) {
      for (const OrderBy& o : list.order) {
        const int c = compareColumn(list.columns[o.column], *a, *b);
        if (c != 0) return o.descending ? c > 0 : c < 0;
      }
      return false;
    });
  }
  if (list.limit > 0 && merged.size() > list.limit) merged.resize(list.limit);
  std::vector<Row> rows;
  rows.reserve(merged.size());
  for (const CountedGroup* g : merged) {
    std::vector<Row::Cell> cells;
    cells.reserve(list.columns.size());
    for (const Output& column : list.columns) cells.push_back(cellOf(column, *g));
    rows.emplace_back(std::move(cells));
  }
  return rows;
}

// ---- Read: per-device figures.

// Per device (and level) of the rollup rows of the days first..last: device_null, weight,
// [level,] value. A device's key is its NULL flag, then the collation weight of its id;
// grouped by the id itself, under its collation, the weight is computed once per device.
// Trailing spaces go first: the collation pads with spaces, the weight would keep them.
Statement rolledFigure(const DeviceFigure& figure, const RollupRead& read, const DayBounds& first,
                       const DayBounds& last) {
  Statement s;
  const bool levels = !figure.level_expr.empty();
  s.sql = "SELECT device_null, WEIGHT_STRING(TRIM(TRAILING ' ' FROM MIN(device_id)))" +
          std::string(levels ? ", level" : "") + ", " + figureAggregate(figure, "value") + " FROM " + figure.table +
          RollupWindowFilter(read.scope, first, last, s.params) + " GROUP BY device_null, device_id" +
          (levels ? ", level" : "");
  return s;
}

// The same per device (and level) of the window's events with ids in (after, through], or
// above `after` when `through` is none. A NULL id is a device of its own, keyed as ''.
Statement eventsFigure(const DeviceFigure& figure, const RollupRead& read, std::uint64_t after,
                       std::optional<std::uint64_t> through) {
  Statement s;
  const bool levels = !figure.level_expr.empty();
  s.sql = "SELECT e.device_id IS NULL, WEIGHT_STRING(TRIM(TRAILING ' ' FROM COALESCE(MIN(e.device_id), '')))" +
          (levels ? ", " + figure.level_expr : "") + ", " + figureAggregate(figure, figure.value_expr) +
          " FROM " + eventsSource(read, after, through, s.params) + figure.filter +
          " GROUP BY e.device_id IS NULL, e.device_id" + (levels ? ", 3" : "");
  return s;
}

// One device's (and level's) value, NULL values left out.
struct DeviceValue {
  std::string device;
  std::uint64_t level = 0;
  std::uint64_t value = 0;
};

std::vector<DeviceValue> deviceValues(const std::vector<Row>& rows, bool levels) {
  std::vector<DeviceValue> out;
  out.reserve(rows.size());
  const std::size_t value_at = levels ? 3 : 2;
  for (const Row& row : rows) {
    if (row.IsNull(value_at)) continue;
    DeviceValue v;
    v.device = row.Int64(0) != 0 ? std::string(1, '\1') : std::string(1, '\0');
    v.device += row.String(1);
    // Levels are kMinPaceLevel..kMaxPaceLevel: the fold and the remainder keep no others.
    if (levels) v.level = row.Uint64(2);
    v.value = row.Uint64(value_at);
    out.push_back(std::move(v));
  }
  return out;
}

std::uint64_t slot(std::uint32_t device, std::uint64_t level) { return (std::uint64_t{device} << 8) | level; }

// An unsigned MAX or MIN as the live path reads it (Row::Int64 of an unsigned value).
std::int64_t asRead(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Adds a device's value to its figure's classes.
void addTo(std::size_t figure, DeviceFigures& days, std::uint64_t level, std::uint64_t value, std::int64_t n) {
  switch (figure) {
    case kProgress: days.years.Add(asRead(value), n); break;
    case kLevelPace: days.pace.Add(asRead(level), asRead(value), n); break;
    case kStudents: days.student_classes.Add(asRead(value), n); break;
    case kSchoolLevels: days.levels.Add(asRead(value), n); break;
    default: break;
  }
}

// The classes alone, no devices.
DeviceFigures classesOf(const DeviceFigures& from) {
  return DeviceFigures{.devices = {}, .values = {}, .years = from.years, .student_classes = from.student_classes,
                       .levels = from.levels, .pace = from.pace};
}

// The value of a device (and level) in a figure, if it has one.
std::optional<std::uint64_t> valueOf(const DeviceFigures& days, std::size_t figure, const DeviceValue& v) {
  const auto device = days.devices.find(v.device);
  if (device == days.devices.end()) return std::nullopt;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& values = days.values[figure];
  const std::uint64_t at = slot(device->second, v.level);
  const auto it = std::lower_bound(values.begin(), values.end(), std::pair<std::uint64_t, std::uint64_t>{at, 0});
  if (it == values.end() || it->first != at) return std::nullopt;
  return it->second;
}

// Whether mergeValues keeps the merged values or only the classes.
enum class Keep { kValues, kClassesOnly };

// Merges new values of one figure (one per device and level) into `into`: each device (and
// level) moves in into's classes from the value it had (in `into`, else in the first of
// `earlier` that has it; none: not counted yet) to its merge with the new value.
void mergeValues(std::size_t figure, std::vector<DeviceValue> values,
                 std::initializer_list<const DeviceFigures*> earlier, DeviceFigures& into, Keep keep) {
  const bool largest = deviceFigures()[figure].largest;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> merged;
  if (keep == Keep::kValues) merged.reserve(values.size());
  for (DeviceValue& v : values) {
    bool counted = false;
    std::uint64_t before = 0;
    const auto look = [&](const DeviceFigures& days) {
      if (counted) return;
      if (const std::optional<std::uint64_t> found = valueOf(days, figure, v)) {
        counted = true;
        before = *found;
      }
    };
    if (keep == Keep::kValues) look(into);
    for (const DeviceFigures* days : earlier) look(*days);
    std::uint64_t value = v.value;
    if (!counted) {
      addTo(figure, into, v.level, value, 1);
    } else {
      value = largest ? std::max(before, v.value) : std::min(before, v.value);
      if (value != before) {
        addTo(figure, into, v.level, before, -1);
        addTo(figure, into, v.level, value, 1);
      }
    }
    if (keep == Keep::kClassesOnly) continue;
    const auto number = static_cast<std::uint32_t>(into.devices.size());
    const std::uint32_t device = into.devices.try_emplace(std::move(v.device), number).first->second;
    merged.emplace_back(slot(device, v.level), value);
  }
  if (keep == Keep::kClassesOnly || merged.empty()) return;
  // The merged values replace the ones kept before.
  std::sort(merged.begin(), merged.end());
  std::vector<std::pair<std::uint64_t, std::uint64_t>>& kept = into.values[figure];
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  out.reserve(kept.size() + merged.size());
  auto k = kept.begin();
  for (const auto& m : merged) {
    while (k != kept.end() && k->first < m.first) out.push_back(*k++);
    if (k != kept.end() && k->first == m.first) ++k;
    out.push_back(m);
  }
  out.insert(out.end(), k, kept.end());
  kept = std::move(out);
}

// The closed days' statements: the counted lists', then the per-device figures'.
std::vector<Statement> closedStatements(const RollupRead& read, const DayBounds& last) {
  std::vector<Statement> out;
  for (const CountedList& list : countedLists()) out.push_back(countedGroups(list, read, read.first, last));
  for (const DeviceFigure& figure : deviceFigures()) out.push_back(rolledFigure(figure, read, read.first, last));
  return out;
}

// The lanes the closed days' statements run on at once, by position in closedStatements():
// lane 0 is the read's own transaction, the others connections of their own. The level pace
// has most rows, the counted lists fewest.
constexpr std::array<std::size_t, kCountedLists + kDeviceFigures> kClosedLane = {0, 0, 0, 0, 0, 0, 2, 1, 3, 3};
constexpr std::size_t kClosedLanes = 4;

// What the closed days' statements read, by position in closedStatements(): the counted lists'
// rows, and the per-device values taken out of their rows at once (they are many, and the rows
// of one statement take several times the room of its values).
struct ClosedRows {
  std::array<std::optional<std::vector<Row>>, kCountedLists> counted;
  std::array<std::optional<std::vector<DeviceValue>>, kDeviceFigures> values;

  bool has(std::size_t i) const {
    return i < kCountedLists ? counted[i].has_value() : values[i - kCountedLists].has_value();
  }
  void keep(std::size_t i, std::vector<Row> rows) {
    if (i < kCountedLists) {
      counted[i] = std::move(rows);
    } else {
      values[i - kCountedLists] = deviceValues(rows, !deviceFigures()[i - kCountedLists].level_expr.empty());
    }
  }
};

// Runs the statements of one lane in a snapshot of its own, on a connection of `pool`, if that
// snapshot shows the read's epoch: rows of closed days change only with the epoch, so it shows
// the same closed days as read.tx. A failure or another epoch leaves the rows unread.
void readApart(database::MySQL& pool, const RollupRead& read, const std::vector<Statement>& statements,
               std::size_t lane, ClosedRows& rows) {
  Result<database::Tx> tx = pool.Begin(database::Isolation::kRepeatableRead);
  if (!tx.ok()) return;
  const Result<std::optional<Row>> state =
      tx->QueryRow("SELECT epoch FROM " + ReportFoldTable().name + " WHERE id = 1");
  if (!state.ok() || !state->has_value() || (*state)->Int64(0) != read.epoch) {
    (void)tx->Rollback();
    return;
  }
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (kClosedLane[i] != lane) continue;
    Result<std::vector<Row>> got = tx->Query(statements[i].sql, statements[i].params);
    if (!got.ok()) break;
    rows.keep(i, std::move(*got));
  }
  (void)tx->Rollback();
}

// The closed days merged. With `pool`, most statements run at once on connections of their own
// (see readApart); those that could not, and all of them without, run on read.tx.
Result<std::shared_ptr<const GameplayClosedDays>> readClosed(const RollupRead& read, database::MySQL* pool) {
  auto closed = std::make_shared<GameplayClosedDays>();
  if (read.first.day >= read.today.day) return std::shared_ptr<const GameplayClosedDays>(closed);
  const std::vector<Statement> statements = closedStatements(read, BoundsOf(read.today.day - 1));
  // Only as many lanes as the pool has idle connections: this read holds a connection while it
  // waits for its lanes, so lanes that had to wait for one could wait for each other.
  const std::size_t apart =
      pool == nullptr ? 0
                      : static_cast<std::size_t>(std::clamp<std::int64_t>(
                            pool->Stats().idle, 0, static_cast<std::int64_t>(kClosedLanes - 1)));
  ClosedRows rows;
  Status own = Status::Ok();
  {
    std::vector<std::jthread> lanes;
    for (std::size_t lane = 1; lane <= apart; ++lane) {
      lanes.emplace_back([&, lane] { readApart(*pool, read, statements, lane, rows); });
    }
    for (std::size_t i = 0; i < statements.size() && own.ok(); ++i) {
      if (kClosedLane[i] != 0 && kClosedLane[i] <= apart) continue;
      Result<std::vector<Row>> got = read.tx.Query(statements[i].sql, statements[i].params);
      if (got.ok()) {
        rows.keep(i, std::move(*got));
      } else {
        own = got.error();
      }
    }
  }
  VARDELLE_TRY(own);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (rows.has(i)) continue;
    VARDELLE_ASSIGN_OR_RETURN(std::vector<Row> got, read.tx.Query(statements[i].sql, statements[i].params));
    rows.keep(i, std::move(got));
  }
  for (std::size_t i = 0; i < kCountedLists; ++i) closed->lists[i] = groupsOf(countedLists()[i], *rows.counted[i]);
  for (std::size_t i = 0; i < kDeviceFigures; ++i) {
    mergeValues(i, std::move(*rows.values[i]), {}, closed->figures, Keep::kValues);
    rows.values[i].reset();
  }
  return std::shared_ptr<const GameplayClosedDays>(closed);
}

// The closed days with today's rollup rows merged in.
Result<GameplayFoldedDays> readToday(const RollupRead& read, std::shared_ptr<const GameplayClosedDays> closed) {
  GameplayFoldedDays folded{.closed = std::move(closed), .watermark = read.watermark, .lists = {}, .today = {}};
  for (std::size_t i = 0; i < countedLists().size(); ++i) {
    const Statement s = countedGroups(countedLists()[i], read, read.today, read.today);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(s.sql, s.params));
    folded.lists[i] = mergeGroups(folded.closed->lists[i], groupsOf(countedLists()[i], rows));
  }
  folded.today = classesOf(folded.closed->figures);
  for (std::size_t i = 0; i < deviceFigures().size(); ++i) {
    const DeviceFigure& figure = deviceFigures()[i];
    const Statement s = rolledFigure(figure, read, read.today, read.today);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(s.sql, s.params));
    mergeValues(i, deviceValues(rows, !figure.level_expr.empty()), {&folded.closed->figures}, folded.today,
                Keep::kValues);
  }
  return folded;
}

// `last` moved to the read's watermark: the events folded since are today's (a fold of an
// earlier day changes the epoch, and so the entry), so they are merged in instead of reading
// today's rows again.
Result<GameplayFoldedDays> stepToday(const RollupRead& read, const GameplayFoldedDays& last) {
  GameplayFoldedDays folded{.closed = last.closed, .watermark = read.watermark, .lists = {}, .today = last.today};
  for (std::size_t i = 0; i < countedLists().size(); ++i) {
    const Statement s = countedEvents(countedLists()[i], read, last.watermark, read.watermark);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(s.sql, s.params));
    folded.lists[i] = mergeGroups(last.lists[i], groupsOf(countedLists()[i], rows));
  }
  for (std::size_t i = 0; i < deviceFigures().size(); ++i) {
    const DeviceFigure& figure = deviceFigures()[i];
    const Statement s = eventsFigure(figure, read, last.watermark, read.watermark);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(s.sql, s.params));
    mergeValues(i, deviceValues(rows, !figure.level_expr.empty()), {&folded.closed->figures}, folded.today,
                Keep::kValues);
  }
  return folded;
}

// The cache's entry for the read, made or moved forward when it is missing or behind.
Result<std::shared_ptr<const GameplayFoldedDays>> foldedDays(const RollupRead& read, GameplayCache& cache,
                                                            database::MySQL* pool) {
  const std::string key = read.ClosedKey("gameplay");
  const std::shared_ptr<const GameplayFoldedDays> last = cache.folded.Get(key);
  if (last != nullptr && last->watermark == read.watermark) return last;
  std::shared_ptr<const GameplayClosedDays> closed;
  if (last != nullptr) {
    closed = last->closed;
  } else {
    VARDELLE_ASSIGN_OR_RETURN(closed, readClosed(read, pool));
  }
  Result<GameplayFoldedDays> next =
      last != nullptr && last->watermark < read.watermark && read.watermark - last->watermark <= cache.step_ids
          ? stepToday(read, *last)
          : readToday(read, std::move(closed));
  if (!next.ok()) return next.error();
  auto shared = std::make_shared<const GameplayFoldedDays>(std::move(*next));
  // A read of an older snapshot does not replace a newer entry.
  if (last == nullptr || last->watermark < read.watermark) cache.folded.Put(key, shared);
  return shared;
}

}  // namespace

const ReportRollup& GameplayRollup() {
  static const ReportRollup rollup = [] {
    ReportRollup r{.tables = {}, .fold = fold};
    for (const Table& t : tables()) r.tables.push_back(&t);
    return r;
  }();
  return rollup;
}

std::vector<Statement> GameplayReadStatements(const RollupRead& read, std::uint64_t folded_from) {
  std::vector<Statement> out;
  const auto add = [&](std::uint64_t after, std::optional<std::uint64_t> through) {
    for (const CountedList& list : countedLists()) out.push_back(countedEvents(list, read, after, through));
    for (const DeviceFigure& figure : deviceFigures()) out.push_back(eventsFigure(figure, read, after, through));
  };
  add(read.watermark, std::nullopt);
  add(folded_from, read.watermark);
  return out;
}

Result<GameplayData> ReadGameplay(const RollupRead& read, GameplayCache& cache, database::MySQL* pool) {
  VARDELLE_ASSIGN_OR_RETURN(const std::shared_ptr<const GameplayFoldedDays> folded, foldedDays(read, cache, pool));

  // The groups of the events not folded yet, added to the folded days' groups.
  std::array<std::vector<Row>, kCountedLists> counted;
  for (std::size_t i = 0; i < countedLists().size(); ++i) {
    const CountedList& list = countedLists()[i];
    const Statement s = countedEvents(list, read, read.watermark, std::nullopt);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(s.sql, s.params));
    counted[i] = listRows(list, mergeGroups(folded->lists[i], groupsOf(list, rows)));
  }
  GameplayData data;
  AddBattles(counted[kBattles], data);
  AddDispatches(counted[kDispatches], data);
  AddStories(counted[kStories], data);
  AddChoices(counted[kChoices], data);
  AddBuildings(counted[kBuildings], data);
  SetStudentFlow(counted[kStudentFlow], data);

  // The folded days' classes, with the devices of the events not folded yet moved to their
  // merged value.
  DeviceFigures merged = classesOf(folded->today);
  for (std::size_t i = 0; i < deviceFigures().size(); ++i) {
    const DeviceFigure& figure = deviceFigures()[i];
    const Statement s = eventsFigure(figure, read, read.watermark, std::nullopt);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(s.sql, s.params));
    mergeValues(i, deviceValues(rows, !figure.level_expr.empty()), {&folded->today, &folded->closed->figures},
                merged, Keep::kClassesOnly);
  }
  data.progress_years = merged.years.Stats();
  data.level_pace = merged.pace.Stats();
  data.student_buckets = merged.student_classes.Stats();
  data.school_levels = merged.levels.Stats();
  return data;
}

}  // namespace vardelle::dashboard
