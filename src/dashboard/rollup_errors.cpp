#include "dashboard/rollup_errors.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "dashboard/rollup_fold.h"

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

// The key holds a 32-byte SHA-256 of the fingerprint because MySQL cannot index a whole longtext.
// A missing fingerprint is hashed as the empty text, so fp_null is what keeps it apart from an
// empty one.
std::vector<database::Column> keyColumns() {
  std::vector<database::Column> cols = ScopeKeyColumns();
  cols.push_back({.name = "fp_key", .type = "binary(32)", .not_null = true});
  cols.push_back({.name = "fp_null", .type = "tinyint", .not_null = true});
  return cols;
}

// Has to list the same columns as keyColumns; the devices table adds device_id as the last part of
// its key.
std::vector<std::string> keyNames(std::initializer_list<std::string> more = {}) {
  std::vector<std::string> names = {"day", "in_player", "version_null", "app_version", "fp_key", "fp_null"};
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

// `c` becomes the larger of the row's and the new value, NULL counting as absent.
std::string keepMax(std::string_view c) {
  const std::string col(c);
  // GREATEST would give NULL as soon as one side is NULL. Here a stored 'b' survives a new NULL or
  // 'a', and a stored NULL or 'a' gives way to a new 'b'.
  return col + " = IF(VALUES(" + col + ") IS NULL OR (" + col + " IS NOT NULL AND " + col + " >= VALUES(" + col +
         ")), " + col + ", VALUES(" + col + "))";
}

std::string foldHead(std::string_view table, std::string_view columns) {
  std::string sql = "INSERT INTO ";
  // INSERT ... SELECT matches columns by position, so ScopeKeyNames and FoldScopeColumns have to
  // agree in order. With the fingerprint key and its flag they fill select positions 1 to 6, the
  // numbers the GROUP BY clauses use.
  sql.append(table).append(" (").append(ScopeKeyNames()).append(", fp_key, fp_null, ").append(columns);
  sql.append(") SELECT ").append(FoldScopeColumns()).append(", ").append(kFpKey).append(", ");
  sql.append(kFp).append(" IS NULL, ");
  return sql;
}

// Sessions and repeats are added to what is stored, so folding the same events twice would double
// them; the caller moves the watermark, or first deletes the day's rows, in the same transaction.
// RollupLayout hashes these texts and the table columns, so an edit to them makes the next fold
// empty and refill the rollup tables.
std::vector<Statement> fold(const FoldSlice& slice) {
  std::vector<Statement> out;
  {
    Statement s;
    s.sql = foldHead(ErrorGroupsTable().name, "fp, etype, msg, scene, sessions, last_seen");
    // One key can cover texts that differ only in trailing spaces; MIN picks one to show, and the
    // update clause leaves the stored one alone.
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
    // device_id is select position 7 and the last part of the primary key, so a pair seen again on
    // the same day and scope hits its row, and fp = fp leaves it unchanged.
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
    // SUM skips events without a count and is NULL if none has one; COALESCE turns that into 0 for
    // the NOT NULL column.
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

constexpr std::string_view kLiveFp = "JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp'))";
constexpr std::string_view kLiveFpKey =
    "UNHEX(SHA2(TRIM(TRAILING ' ' FROM COALESCE(JSON_UNQUOTE(JSON_EXTRACT(props,'$.fp')), '')), 256))";
// A device as the column's collation tells devices apart: its weight, trailing spaces gone
// first (the collation pads with spaces, the weight would keep them).
constexpr std::string_view kDeviceWeight = "WEIGHT_STRING(TRIM(TRAILING ' ' FROM device_id))";

// The client errors of the window with ids above `after`, and at most `through` when given.
// An id range is a range of the primary key: only those events are read, whatever the window.
std::string events(std::string_view columns, std::string_view name, const RollupRead& read, std::uint64_t after,
                   std::optional<std::uint64_t> through, Params& params) {
  std::string sql = "SELECT ";
  sql.append(columns).append(" FROM events FORCE INDEX (PRIMARY) WHERE name = '").append(name);
  sql.append("' AND id > ?");
  params.emplace_back(static_cast<std::int64_t>(after));
  if (through) {
    sql += " AND id <= ?";
    params.emplace_back(static_cast<std::int64_t>(*through));
  }
  sql += " AND received_at >= ?";
  params.emplace_back(read.window_start);
  AppendEventScope(read.scope, "", sql, params);
  return sql;
}

// The statements over one source (rollup rows of some days, or events by id), all of them with
// the fingerprint key and NULL flag first:
//   groups   MIN(fp), MAX(type), MAX(msg), MAX(scene), sessions, MAX(last_seen), per version
//            (version NULL flag, the collation's weight of the version, a spelling of it)
//   repeats  MIN(fp), the sum of the counts
//   pairs    the weight of the device id
struct ErrorsStatementSet {
  Statement groups;
  Statement repeats;
  Statement pairs;
};

ErrorsStatementSet rolledStatements(const RollupRead& read, const DayBounds& first, const DayBounds& last) {
  ErrorsStatementSet out;
  out.groups.sql =
      "SELECT fp_key, fp_null, MIN(fp), MAX(etype), MAX(msg), MAX(scene), SUM(sessions), MAX(last_seen), "
      "version_null, WEIGHT_STRING(TRIM(TRAILING ' ' FROM MIN(app_version))), MIN(app_version) FROM " +
      ErrorGroupsTable().name + RollupWindowFilter(read.scope, first, last, out.groups.params) +
      " GROUP BY fp_key, fp_null, version_null, app_version";
  out.repeats.sql = "SELECT fp_key, fp_null, MIN(fp), SUM(repeats) FROM " + ErrorRepeatsTable().name +
                    RollupWindowFilter(read.scope, first, last, out.repeats.params) + " GROUP BY fp_key, fp_null";
  out.pairs.sql = "SELECT fp_key, fp_null, " + std::string(kDeviceWeight) + " FROM " + ErrorDevicesTable().name +
                  RollupWindowFilter(read.scope, first, last, out.pairs.params);
  return out;
}

ErrorsStatementSet eventStatements(const RollupRead& read, std::uint64_t after, std::optional<std::uint64_t> through) {
  const std::string key = std::string(kLiveFpKey) + ", " + std::string(kLiveFp) + " IS NULL";
  ErrorsStatementSet out;
  out.groups.sql =
      events(key + ", MIN(" + std::string(kLiveFp) +
                 "), MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.type'))), MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.msg'))), "
                 "MAX(JSON_UNQUOTE(JSON_EXTRACT(props,'$.scene'))), COUNT(*), MAX(received_at), app_version IS NULL, "
                 "WEIGHT_STRING(TRIM(TRAILING ' ' FROM COALESCE(MIN(app_version), ''))), MIN(app_version)",
             "client_error", read, after, through, out.groups.params) +
      " GROUP BY 1, 2, 9, app_version";
  out.repeats.sql = events(key + ", MIN(" + std::string(kLiveFp) +
                               "), SUM(CAST(JSON_EXTRACT(props,'$.count') AS UNSIGNED))",
                           "client_error_count", read, after, through, out.repeats.params) +
                    " GROUP BY 1, 2";
  // COUNT(DISTINCT device_id) passes over NULL devices.
  out.pairs.sql = events(key + ", " + std::string(kDeviceWeight), "client_error", read, after, through,
                         out.pairs.params) +
                  " AND device_id IS NOT NULL";
  return out;
}

struct ErrorsRows {
  std::vector<Row> groups;
  std::vector<Row> repeats;
  std::vector<Row> pairs;
};

Result<ErrorsRows> query(database::Tx& tx, const ErrorsStatementSet& s) {
  ErrorsRows out;
  VARDELLE_ASSIGN_OR_RETURN(out.groups, tx.Query(s.groups.sql, s.groups.params));
  VARDELLE_ASSIGN_OR_RETURN(out.repeats, tx.Query(s.repeats.sql, s.repeats.params));
  VARDELLE_ASSIGN_OR_RETURN(out.pairs, tx.Query(s.pairs.sql, s.pairs.params));
  return out;
}

// A fingerprint key with its NULL flag, as the rows give them first.
std::string keyOf(const Row& row) { return row.String(0) + (row.Int64(1) != 0 ? "1" : "0"); }

// `into` becomes the larger (or smaller) of itself and `v` under the props' collation; NULL is
// no value.
void keepMax(std::optional<std::string>& into, std::optional<std::string> v) {
  if (v && (!into || CompareBinPadSpace(*v, *into) > 0)) into = std::move(v);
}
void keepMin(std::optional<std::string>& into, std::optional<std::string> v) {
  if (v && (!into || CompareBinPadSpace(*v, *into) < 0)) into = std::move(v);
}

void mergeGroup(ErrorGroup& into, const ErrorGroup& from) {
  keepMin(into.fp, from.fp);
  keepMax(into.type, from.type);
  keepMax(into.msg, from.msg);
  keepMax(into.scene, from.scene);
  into.sessions += from.sessions;
  if (from.last_seen && (!into.last_seen || *from.last_seen > *into.last_seen)) into.last_seen = from.last_seen;
  for (const auto& [weight, spelling] : from.versions) into.versions.try_emplace(weight, spelling);
}

void addGroups(const std::vector<Row>& rows, ErrorGroups& groups) {
  for (const Row& row : rows) {
    ErrorGroup& g = groups[keyOf(row)];
    keepMin(g.fp, row.OptString(2));
    keepMax(g.type, row.OptString(3));
    keepMax(g.msg, row.OptString(4));
    keepMax(g.scene, row.OptString(5));
    g.sessions += row.Int64(6);
    if (const std::optional<absl::Time> at = row.OptTime(7); at && (!g.last_seen || *at > *g.last_seen)) {
      g.last_seen = at;
    }
    // GROUP_CONCAT passes over NULL versions.
    if (row.Int64(8) == 0) g.versions.try_emplace(row.String(9), row.String(10));
  }
}

void addRepeats(const std::vector<Row>& rows, ErrorRepeats& repeats) {
  for (const Row& row : rows) {
    ErrorRepeat& r = repeats[keyOf(row)];
    keepMin(r.fp, row.OptString(2));
    r.sum += ExactInteger(row, 3);
  }
}

bool inClosed(const ErrorsClosedDays& closed, const std::string& key, std::uint32_t number) {
  const auto it = closed.devices.find(key);
  return it != closed.devices.end() && std::binary_search(it->second.begin(), it->second.end(), number);
}

bool inAdded(const ErrorsFoldedDays& today, const std::string& key, std::uint32_t number) {
  const auto it = today.added.find(key);
  return it != today.added.end() && it->second.contains(number);
}

// Whether the device of weight `weight` is counted for `key` already.
bool counted(const ErrorsClosedDays& closed, const ErrorsFoldedDays& today, const std::string& key,
             const std::string& weight) {
  if (const auto it = closed.numbers.find(weight); it != closed.numbers.end()) {
    return inClosed(closed, key, it->second) || inAdded(today, key, it->second);
  }
  const auto it = today.numbers.find(weight);
  return it != today.numbers.end() && inAdded(today, key, it->second);
}

// Counts today's devices that the group has not had yet.
void addPairs(const std::vector<Row>& rows, const ErrorsClosedDays& closed, ErrorsFoldedDays& today) {
  for (const Row& row : rows) {
    const std::string key = keyOf(row);
    std::string weight = row.String(2);
    std::uint32_t number = 0;
    if (const auto it = closed.numbers.find(weight); it != closed.numbers.end()) {
      number = it->second;
      if (inClosed(closed, key, number)) continue;
    } else {
      const auto next = static_cast<std::uint32_t>(closed.numbers.size() + today.numbers.size());
      number = today.numbers.try_emplace(std::move(weight), next).first->second;
    }
    if (!today.added[key].insert(number).second) continue;
    if (const auto g = today.groups.find(key); g != today.groups.end()) ++g->second.devices;
  }
}

// The closed days' pairs run on this many lanes at once at most: the read's own transaction
// and idle pooled connections, each lane a range of the days.
constexpr std::size_t kClosedLanes = 4;

// Runs `s` in `tx`, a snapshot of the read's epoch (EpochSnapshots). A failure leaves the rows
// unread.
std::optional<std::vector<Row>> readApart(database::Tx& tx, const Statement& s) {
  std::optional<std::vector<Row>> out;
  if (Result<std::vector<Row>> got = tx.Query(s.sql, s.params); got.ok()) out = std::move(*got);
  (void)tx.Rollback();
  return out;
}

// The closed days merged: per group the sums over the days, per fingerprint its devices
// numbered. With `pool`, the pairs of some of the days are read at once on idle connections of
// their own (see readApart); those that could not be, and all of them without, on read.tx.
Result<std::shared_ptr<const ErrorsClosedDays>> readClosed(const RollupRead& read, database::MySQL* pool) {
  auto closed = std::make_shared<ErrorsClosedDays>();
  if (read.first.day >= read.today.day) return std::shared_ptr<const ErrorsClosedDays>(closed);
  const absl::CivilDay last = read.today.day - 1;
  std::vector<database::Tx> apart_tx = EpochSnapshots(
      pool, read, std::min<std::size_t>(kClosedLanes - 1, static_cast<std::size_t>(last - read.first.day)));
  const std::size_t lanes = apart_tx.size() + 1;
  std::vector<Statement> pairs;
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    const std::int64_t days = last - read.first.day + 1;
    const absl::CivilDay from = read.first.day + days * static_cast<std::int64_t>(lane) / static_cast<std::int64_t>(lanes);
    const absl::CivilDay to =
        read.first.day + days * static_cast<std::int64_t>(lane + 1) / static_cast<std::int64_t>(lanes) - 1;
    pairs.push_back(rolledStatements(read, BoundsOf(from), BoundsOf(to)).pairs);
  }
  std::vector<std::optional<std::vector<Row>>> apart(lanes);
  const ErrorsStatementSet own = rolledStatements(read, read.first, BoundsOf(last));
  Result<ErrorsRows> rows = ErrorsRows{};
  {
    std::vector<std::jthread> threads;
    for (std::size_t lane = 1; lane < lanes; ++lane) {
      threads.emplace_back([&, lane] { apart[lane] = readApart(apart_tx[lane - 1], pairs[lane]); });
    }
    rows = [&]() -> Result<ErrorsRows> {
      ErrorsRows out;
      VARDELLE_ASSIGN_OR_RETURN(out.groups, read.tx.Query(own.groups.sql, own.groups.params));
      VARDELLE_ASSIGN_OR_RETURN(out.repeats, read.tx.Query(own.repeats.sql, own.repeats.params));
      VARDELLE_ASSIGN_OR_RETURN(out.pairs, read.tx.Query(pairs[0].sql, pairs[0].params));
      return out;
    }();
  }
  if (!rows.ok()) return rows.error();
  addGroups(rows->groups, closed->groups);
  addRepeats(rows->repeats, closed->repeats);
  const auto number = [&](const std::vector<Row>& got) {
    for (const Row& row : got) {
      const auto next = static_cast<std::uint32_t>(closed->numbers.size());
      const std::uint32_t n = closed->numbers.try_emplace(row.String(2), next).first->second;
      closed->devices[keyOf(row)].push_back(n);
    }
  };
  number(rows->pairs);
  rows->pairs.clear();
  for (std::size_t lane = 1; lane < lanes; ++lane) {
    if (!apart[lane]) {
      VARDELLE_ASSIGN_OR_RETURN(apart[lane], read.tx.Query(pairs[lane].sql, pairs[lane].params));
    }
    number(*apart[lane]);
    apart[lane].reset();
  }
  for (auto& [key, numbers] : closed->devices) {
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    if (const auto g = closed->groups.find(key); g != closed->groups.end()) {
      g->second.devices = static_cast<std::int64_t>(numbers.size());
    }
  }
  return std::shared_ptr<const ErrorsClosedDays>(closed);
}

// The rows of days after the closed ones: today's, and any later day's (events received after
// today, from a skewed clock, count as well, as live).
const DayBounds& lastDay() {
  static const DayBounds kLast{.day = {}, .start = {}, .end = {}, .text = "9999-12-31"};
  return kLast;
}

// The closed days with today's rollup rows merged in.
Result<ErrorsFoldedDays> readToday(const RollupRead& read, const ErrorsClosedDays& closed) {
  ErrorsFoldedDays today{.watermark = read.watermark, .groups = closed.groups, .repeats = closed.repeats,
                         .numbers = {}, .added = {}, .concat_max = 0};
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> max, read.tx.QueryRow("SELECT @@SESSION.group_concat_max_len"));
  today.concat_max = max ? max->Uint64(0) : 0;
  VARDELLE_ASSIGN_OR_RETURN(const ErrorsRows rows, query(read.tx, rolledStatements(read, read.today, lastDay())));
  addGroups(rows.groups, today.groups);
  addRepeats(rows.repeats, today.repeats);
  addPairs(rows.pairs, closed, today);
  return today;
}

// `today` moved to the read's watermark in place: the events folded since are today's (a fold
// of an earlier day changes the epoch, and so the entry), so they are merged in instead of
// reading today's rows again. Left as it was on a failure.
Status stepToday(const RollupRead& read, const ErrorsClosedDays& closed, ErrorsFoldedDays& today) {
  VARDELLE_ASSIGN_OR_RETURN(const ErrorsRows rows,
                            query(read.tx, eventStatements(read, today.watermark, read.watermark)));
  addGroups(rows.groups, today.groups);
  addRepeats(rows.repeats, today.repeats);
  addPairs(rows.pairs, closed, today);
  today.watermark = read.watermark;
  return Status::Ok();
}

// SHA-256 of the empty text: the key of an empty fingerprint, and of a NULL one with its flag.
constexpr std::string_view kEmptyHash =
    "\xe3\xb0\xc4\x42\x98\xfc\x1c\x14\x9a\xfb\xf4\xc8\x99\x6f\xb9\x24"
    "\x27\xae\x41\xe4\x64\x9b\x93\x4c\xa4\x95\x99\x1b\x78\x52\xb8\x55";

// The repeats of a row spelled `fp` as the live path finds them: by the text of the repeats'
// fingerprint, whose NULL reads as empty text, the later of the two in the GROUP BY order (NULL
// first) winning. Non-empty texts meet only their own group.
std::optional<__int128> repeatsFor(const std::string& fp, const std::string& key, const ErrorRepeats& kept,
                                   const ErrorRepeats& extra) {
  const auto find = [&](const std::string& k) -> std::optional<ErrorRepeat> {
    const auto a = kept.find(k);
    const auto b = extra.find(k);
    if (a == kept.end() && b == extra.end()) return std::nullopt;
    ErrorRepeat r = a != kept.end() ? a->second : ErrorRepeat{};
    if (b != extra.end()) {
      keepMin(r.fp, b->second.fp);
      r.sum += b->second.sum;
    }
    return r;
  };
  const std::string own = fp.empty() ? std::string(kEmptyHash) + "0" : key;
  if (const std::optional<ErrorRepeat> r = find(own); r && r->fp && *r->fp == fp) return r->sum;
  if (fp.empty()) {
    if (const std::optional<ErrorRepeat> r = find(std::string(kEmptyHash) + "1")) return r->sum;
  }
  return std::nullopt;
}

// The versions list as GROUP_CONCAT writes it; one longer than the session's limit is cut as
// the database cuts it.
Result<std::string> versionsText(const ErrorGroup& g, std::uint64_t limit, database::Tx& tx) {
  std::string out;
  bool first = true;
  for (const auto& [weight, spelling] : g.versions) {
    if (!first) out += ", ";
    first = false;
    out += spelling;
  }
  if (out.size() <= limit) return out;
  Statement s;
  s.sql = "SELECT GROUP_CONCAT(v ORDER BY n SEPARATOR ', ') FROM (";
  std::int64_t n = 0;
  for (const auto& [weight, spelling] : g.versions) {
    s.sql += n == 0 ? "SELECT ? AS v, ? AS n" : " UNION ALL SELECT ?, ?";
    s.params.emplace_back(spelling);
    s.params.emplace_back(n++);
  }
  s.sql += ") t";
  VARDELLE_ASSIGN_OR_RETURN(const std::optional<Row> row, tx.QueryRow(s.sql, s.params));
  return row ? row->String(0) : std::string();
}

// The twenty groups with most sessions of the kept days and the events not folded yet.
Result<std::vector<ErrorRow>> answer(const RollupRead& read, const ErrorsClosedDays& closed,
                                     const ErrorsFoldedDays& today, const ErrorsRows& rest) {
  ErrorGroups extra;
  addGroups(rest.groups, extra);
  ErrorRepeats extra_repeats;
  addRepeats(rest.repeats, extra_repeats);
  // Devices of the events not folded yet that the groups have not had.
  std::unordered_map<std::string, std::unordered_set<std::string>> fresh;
  for (const Row& row : rest.pairs) {
    std::string key = keyOf(row);
    std::string weight = row.String(2);
    if (!counted(closed, today, key, weight)) fresh[std::move(key)].insert(std::move(weight));
  }

  struct Ranked {
    const std::string* key;
    std::int64_t sessions;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(today.groups.size() + extra.size());
  for (const auto& [key, g] : today.groups) {
    const auto e = extra.find(key);
    ranked.push_back({&key, g.sessions + (e != extra.end() ? e->second.sessions : 0)});
  }
  for (const auto& [key, g] : extra) {
    if (!today.groups.contains(key)) ranked.push_back({&key, g.sessions});
  }
  const std::size_t n = std::min<std::size_t>(ranked.size(), 20);
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(n), ranked.end(),
                    [](const Ranked& a, const Ranked& b) {
                      return a.sessions != b.sessions ? a.sessions > b.sessions : *a.key < *b.key;
                    });

  std::vector<ErrorRow> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& key = *ranked[i].key;
    ErrorGroup g;
    if (const auto it = today.groups.find(key); it != today.groups.end()) g = it->second;
    if (const auto it = extra.find(key); it != extra.end()) mergeGroup(g, it->second);
    if (const auto it = fresh.find(key); it != fresh.end()) g.devices += static_cast<std::int64_t>(it->second.size());
    ErrorRow row{
        .fp = g.fp.value_or(""),
        .type = g.type.value_or(""),
        .msg = g.msg.value_or(""),
        .scene = g.scene.value_or(""),
        .sessions = g.sessions,
        .devices = g.devices,
        .repeats = 0,
        .last_seen = g.last_seen,
        .versions = {},
    };
    VARDELLE_ASSIGN_OR_RETURN(row.versions, versionsText(g, today.concat_max, read.tx));
    if (const std::optional<__int128> sum = repeatsFor(row.fp, key, today.repeats, extra_repeats)) {
      // As the live path reads the DECIMAL sum.
      row.repeats = Row({Row::Cell{DecimalText(*sum)}}).Int64(0);
    }
    out.push_back(std::move(row));
  }
  return out;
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
  // A group without repeats keeps 0, and a fingerprint that has repeats but no group gives no row.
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

Result<std::vector<ErrorRow>> ReadErrors(const RollupRead& read, ErrorsCache& cache, database::MySQL* pool) {
  const std::string key = read.ClosedKey("errors");
  std::shared_ptr<const ErrorsKept> kept = cache.folded.Get(key);
  if (kept == nullptr) {
    auto made = std::make_shared<ErrorsKept>();
    VARDELLE_ASSIGN_OR_RETURN(made->closed, readClosed(read, pool));
    cache.folded.Put(key, made);
    kept = std::move(made);
  }
  VARDELLE_ASSIGN_OR_RETURN(const ErrorsRows rest, query(read.tx, eventStatements(read, read.watermark, std::nullopt)));
  {
    std::shared_lock lock(kept->mu);
    if (kept->today && kept->today->watermark == read.watermark) return answer(read, *kept->closed, *kept->today, rest);
  }
  std::unique_lock lock(kept->mu);
  std::optional<ErrorsFoldedDays>& today = kept->today;
  if (today && today->watermark < read.watermark && read.watermark - today->watermark <= cache.step_ids) {
    VARDELLE_TRY(stepToday(read, *kept->closed, *today));
  } else if (!today || today->watermark < read.watermark) {
    VARDELLE_ASSIGN_OR_RETURN(ErrorsFoldedDays read_today, readToday(read, *kept->closed));
    today = std::move(read_today);
  } else if (today->watermark > read.watermark) {
    // A snapshot older than the entry: a merge of its own, not kept.
    lock.unlock();
    VARDELLE_ASSIGN_OR_RETURN(const ErrorsFoldedDays older, readToday(read, *kept->closed));
    return answer(read, *kept->closed, older, rest);
  }
  return answer(read, *kept->closed, *today, rest);
}

}  // namespace vardelle::dashboard
