#include "dashboard/rollup_gameplay.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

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

// A statement whose groups add up across days: its rollup table holds per day, scope and
// group the sums; the answer sums them over the window's days and the events not folded yet.
struct CountedList {
  std::string table;
  std::vector<TextKey> keys;
  std::vector<Sum> sums;
  // The statement's own conditions on `e`, each starting with " AND ".
  std::string filter;
  // The live statement's columns, computed from the merged rows `u`.
  std::string merged;
  // The live statement's ORDER BY and LIMIT, applied to the merged groups.
  std::string tail;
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
        // AVG of integers is their DECIMAL sum divided by the count, four decimals more.
        .merged = "MIN(b_type), SUM(starts), SUM(win), SUM(lose), SUM(giveup), SUM(total), "
                  "COALESCE(SUM(sec_sum) / NULLIF(SUM(sec_n), 0), 0)",
        .tail = " ORDER BY 2 DESC",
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
        .merged = "MIN(oa), SUM(success), SUM(fail), SUM(total)",
        .tail = " ORDER BY 4 DESC LIMIT 50",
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
        .merged = "MIN(story_id), SUM(qiyu) > 0, SUM(starts), SUM(ends)",
        .tail = " ORDER BY 3 DESC LIMIT 50",
    });
    out.push_back({
        .table = "rollup_choices",
        .keys = {{"story_id", textKeyExpr("story_id")}, {"option_id", textKeyExpr("option_id")}},
        .sums = {{"n", "COUNT(*)"}},
        .filter = " AND e.name='story_choice_made' AND JSON_EXTRACT(e.props,'$.story_id') IS NOT NULL",
        .merged = "MIN(story_id), MIN(option_id), SUM(n)",
        .tail = " ORDER BY 1, 3 DESC LIMIT 300",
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
        .merged = "MIN(bid), SUM(builds), SUM(upgrades), SUM(total)",
        .tail = " ORDER BY 4 DESC LIMIT 15",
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
        .merged = "SUM(recruits), SUM(dead), SUM(lost_left)",
        .tail = "",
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

// The events of the window not folded yet: the ids above the watermark are a range of the
// primary key, so the statement reads only them whatever the window.
std::string remainderSource(const RollupRead& read, Params& params) {
  std::string sql = "events e FORCE INDEX (PRIMARY) WHERE e.id > ? AND e.received_at >= ?";
  params.emplace_back(static_cast<std::int64_t>(read.watermark));
  params.emplace_back(read.window_start);
  if (read.scope.source != Source::kAll) {
    sql += " AND e.platform NOT LIKE ?";
    params.emplace_back(kEditorPattern);
  }
  if (!read.scope.version.empty()) {
    sql += " AND e.app_version = ?";
    params.emplace_back(read.scope.version);
  }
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

// ---- Read.

// The live statement's rows: the rollup rows of the window's days and the remainder's groups,
// merged per group, then ordered and limited.
Statement mergedCounted(const CountedList& list, const RollupRead& read) {
  Statement s;
  const std::string rolled = "SELECT " + join(columnNames(list)) + " FROM " + list.table +
                             RollupWindowFilter(read.scope, read.first, read.today, s.params);
  std::vector<std::string> select = keyExprs(list);
  for (std::string& v : sumExprs(list)) select.push_back(std::move(v));
  std::string remainder = "SELECT " + join(select) + " FROM " + remainderSource(read, s.params) + list.filter;
  if (!list.keys.empty()) remainder += " GROUP BY " + keyPositions(list, 1);
  s.sql = "SELECT " + list.merged + " FROM (" + rolled + " UNION ALL " + remainder + ") u";
  if (!list.keys.empty()) {
    std::vector<std::string> group;
    for (const TextKey& k : list.keys) group.insert(group.end(), {k.name + "_null", k.name + "_hash"});
    s.sql += " GROUP BY " + join(group);
  }
  s.sql += list.tail;
  return s;
}

// A device's key column: its NULL flag, then the collation weight of its id. Trailing spaces
// go first: the collation pads with spaces, the weight would keep them.
constexpr std::string_view kDeviceWeight = "WEIGHT_STRING(TRIM(TRAILING ' ' FROM device_id))";

// Per device (and level) of the rollup rows of the days first..last: device_null, weight,
// [level,] value.
Statement rolledFigure(const DeviceFigure& figure, const RollupRead& read, const DayBounds& first,
                       const DayBounds& last) {
  Statement s;
  const bool levels = !figure.level_expr.empty();
  s.sql = "SELECT device_null, " + std::string(kDeviceWeight) + (levels ? ", level" : "") + ", " +
          figureAggregate(figure, "value") + " FROM " + figure.table +
          RollupWindowFilter(read.scope, first, last, s.params) + " GROUP BY " + positions(1, levels ? 3 : 2);
  return s;
}

// The same per device (and level) of the events not folded yet.
Statement remainderFigure(const DeviceFigure& figure, const RollupRead& read) {
  Statement s;
  const bool levels = !figure.level_expr.empty();
  s.sql = "SELECT e.device_id IS NULL, WEIGHT_STRING(TRIM(TRAILING ' ' FROM COALESCE(e.device_id, '')))" +
          (levels ? ", " + figure.level_expr : "") + ", " + figureAggregate(figure, figure.value_expr) +
          " FROM " + remainderSource(read, s.params) + figure.filter + " GROUP BY " + positions(1, levels ? 3 : 2);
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
void addTo(std::size_t figure, GameplayClosedDays& days, std::uint64_t level, std::uint64_t value, std::int64_t n) {
  switch (figure) {
    case kProgress: days.years.Add(asRead(value), n); break;
    case kLevelPace: days.pace.Add(asRead(level), asRead(value), n); break;
    case kStudents: days.student_classes.Add(asRead(value), n); break;
    case kSchoolLevels: days.levels.Add(asRead(value), n); break;
    default: break;
  }
}

Result<GameplayClosedDays> readClosed(const RollupRead& read) {
  GameplayClosedDays days;
  if (read.first.day >= read.today.day) return days;
  const DayBounds last = BoundsOf(read.today.day - 1);
  for (std::size_t i = 0; i < deviceFigures().size(); ++i) {
    const DeviceFigure& figure = deviceFigures()[i];
    const Statement s = rolledFigure(figure, read, read.first, last);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(s.sql, s.params));
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& values = days.values[i];
    values.reserve(rows.size());
    for (DeviceValue& v : deviceValues(rows, !figure.level_expr.empty())) {
      addTo(i, days, v.level, v.value, 1);
      const auto number = static_cast<std::uint32_t>(days.devices.size());
      const std::uint32_t device = days.devices.try_emplace(std::move(v.device), number).first->second;
      values.emplace_back(slot(device, v.level), v.value);
    }
    std::sort(values.begin(), values.end());
  }
  return days;
}

// The value of a device (and level) in a figure, if it has one.
std::optional<std::uint64_t> valueOf(const GameplayClosedDays& days, std::size_t figure, const DeviceValue& v) {
  const auto device = days.devices.find(v.device);
  if (device == days.devices.end()) return std::nullopt;
  const std::vector<std::pair<std::uint64_t, std::uint64_t>>& values = days.values[figure];
  const std::uint64_t at = slot(device->second, v.level);
  const auto it = std::lower_bound(values.begin(), values.end(), std::pair<std::uint64_t, std::uint64_t>{at, 0});
  if (it == values.end() || it->first != at) return std::nullopt;
  return it->second;
}

// Moves a device (and level) in `classes` from its value `before` (none: not counted yet) to
// its merge with `v`; returns the merged value.
std::uint64_t mergeValue(std::size_t figure, GameplayClosedDays& classes, std::optional<std::uint64_t> before,
                         const DeviceValue& v) {
  const bool largest = deviceFigures()[figure].largest;
  if (!before) {
    addTo(figure, classes, v.level, v.value, 1);
    return v.value;
  }
  const std::uint64_t merged = largest ? std::max(*before, v.value) : std::min(*before, v.value);
  if (merged != *before) {
    addTo(figure, classes, v.level, *before, -1);
    addTo(figure, classes, v.level, merged, 1);
  }
  return merged;
}

// The closed days with today's rollup rows merged in.
Result<GameplayFoldedDays> readFolded(const RollupRead& read, std::shared_ptr<const GameplayClosedDays> closed) {
  GameplayFoldedDays folded{.closed = std::move(closed), .today = {}};
  GameplayClosedDays& today = folded.today;
  today.years = folded.closed->years;
  today.student_classes = folded.closed->student_classes;
  today.levels = folded.closed->levels;
  today.pace = folded.closed->pace;
  for (std::size_t i = 0; i < deviceFigures().size(); ++i) {
    const DeviceFigure& figure = deviceFigures()[i];
    const Statement s = rolledFigure(figure, read, read.today, read.today);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(s.sql, s.params));
    std::vector<std::pair<std::uint64_t, std::uint64_t>>& values = today.values[i];
    values.reserve(rows.size());
    for (DeviceValue& v : deviceValues(rows, !figure.level_expr.empty())) {
      const std::uint64_t merged = mergeValue(i, today, valueOf(*folded.closed, i, v), v);
      const auto number = static_cast<std::uint32_t>(today.devices.size());
      const std::uint32_t device = today.devices.try_emplace(std::move(v.device), number).first->second;
      values.emplace_back(slot(device, v.level), merged);
    }
    std::sort(values.begin(), values.end());
  }
  return folded;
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

std::vector<Statement> GameplayReadStatements(const RollupRead& read) {
  std::vector<Statement> out;
  for (const CountedList& list : countedLists()) out.push_back(mergedCounted(list, read));
  for (const DeviceFigure& figure : deviceFigures()) out.push_back(remainderFigure(figure, read));
  return out;
}

Result<GameplayData> ReadGameplay(const RollupRead& read, GameplayCache& cache) {
  GameplayData data;
  std::vector<std::vector<Row>> counted;
  for (const CountedList& list : countedLists()) {
    const Statement s = mergedCounted(list, read);
    VARDELLE_ASSIGN_OR_RETURN(std::vector<Row> rows, read.tx.Query(s.sql, s.params));
    counted.push_back(std::move(rows));
  }
  AddBattles(counted[kBattles], data);
  AddDispatches(counted[kDispatches], data);
  AddStories(counted[kStories], data);
  AddChoices(counted[kChoices], data);
  AddBuildings(counted[kBuildings], data);
  SetStudentFlow(counted[kStudentFlow], data);

  // Today's rows change with every fold, so they are kept per watermark too; a re-fold of
  // today changes the epoch.
  const std::string closed_key = read.ClosedKey("gameplay");
  const std::string folded_key = closed_key + ":" + std::to_string(read.watermark);
  std::shared_ptr<const GameplayFoldedDays> folded = cache.folded.Get(folded_key);
  if (folded == nullptr) {
    std::shared_ptr<const GameplayClosedDays> closed = cache.closed.Get(closed_key);
    if (closed == nullptr) {
      VARDELLE_ASSIGN_OR_RETURN(GameplayClosedDays fresh, readClosed(read));
      closed = std::make_shared<const GameplayClosedDays>(std::move(fresh));
      cache.closed.Put(closed_key, closed);
    }
    VARDELLE_ASSIGN_OR_RETURN(GameplayFoldedDays fresh, readFolded(read, std::move(closed)));
    folded = std::make_shared<const GameplayFoldedDays>(std::move(fresh));
    cache.folded.Put(folded_key, folded);
  }

  // The folded days' classes, with the devices of the events not folded yet moved to their
  // merged value.
  GameplayClosedDays merged{.devices = {}, .values = {}, .years = folded->today.years,
                            .student_classes = folded->today.student_classes,
                            .levels = folded->today.levels, .pace = folded->today.pace};
  for (std::size_t i = 0; i < deviceFigures().size(); ++i) {
    const DeviceFigure& figure = deviceFigures()[i];
    const Statement s = remainderFigure(figure, read);
    VARDELLE_ASSIGN_OR_RETURN(const std::vector<Row> rows, read.tx.Query(s.sql, s.params));
    for (const DeviceValue& v : deviceValues(rows, !figure.level_expr.empty())) {
      std::optional<std::uint64_t> before = valueOf(folded->today, i, v);
      if (!before) before = valueOf(*folded->closed, i, v);
      mergeValue(i, merged, before, v);
    }
  }
  data.progress_years = merged.years.Stats();
  data.level_pace = merged.pace.Stats();
  data.student_buckets = merged.student_classes.Stats();
  data.school_levels = merged.levels.Stats();
  return data;
}

}  // namespace vardelle::dashboard
