#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "absl/time/time.h"
#include "common/result.h"
#include "dashboard/model.h"
#include "dashboard/rollup.h"
#include "database/migrate.h"
#include "database/mysql.h"

// The errors report's rollup tables, how the events fold into them and how the report is read
// from them.
//
// Per day and scope key, keyed by the fingerprint (a hash of its text without trailing spaces,
// which is how the fingerprint's binary PAD SPACE collation compares, and a NULL flag):
//   rollup_errors_groups   the client_error counts, MAX of type, msg and scene, the latest
//                          received_at; the scope key's app_version gives the versions list
//   rollup_errors_devices  the (fingerprint, device) pairs, for the distinct devices
//   rollup_errors_repeats  the summed counts of client_error_count
namespace vardelle::dashboard {

const ReportRollup& ErrorsRollup();

const database::Table& ErrorGroupsTable();
const database::Table& ErrorDevicesTable();
const database::Table& ErrorRepeatsTable();

// The report's rows from the groups statement's rows (fp, type, msg, scene, sessions, devices,
// last_seen, versions) and the repeats statement's rows (fp, repeats), in the groups' order.
std::vector<ErrorRow> ErrorsFromRows(const std::vector<database::Row>& groups,
                                     const std::vector<database::Row>& repeats);

// One fingerprint's group merged over some events: what the groups statement gives of it.
struct ErrorGroup {
  // A spelling of the fingerprint (nullopt: NULL).
  std::optional<std::string> fp;
  // MAX of type, msg and scene under the props' binary collation (nullopt: none).
  std::optional<std::string> type;
  std::optional<std::string> msg;
  std::optional<std::string> scene;
  std::int64_t sessions = 0;
  std::optional<absl::Time> last_seen;
  // The distinct versions by the collation's weight of each (ascending: the list's order),
  // spelled as first met.
  std::map<std::string, std::string> versions;
  // The distinct devices of the closed days and today.
  std::int64_t devices = 0;
};

// One fingerprint's repeats: a spelling and the exact sum.
struct ErrorRepeat {
  std::optional<std::string> fp;
  __int128 sum = 0;
};

// Groups and repeats by fingerprint key: the hash of the text without trailing spaces, then
// '1' for NULL or '0'.
using ErrorGroups = std::unordered_map<std::string, ErrorGroup>;
using ErrorRepeats = std::unordered_map<std::string, ErrorRepeat>;

// The window's closed days (all its days but today) merged. Devices are numbered by the
// collation's weight of their id (equal weights: one device).
struct ErrorsClosedDays {
  ErrorGroups groups;
  ErrorRepeats repeats;
  std::unordered_map<std::string, std::uint32_t> numbers;
  // Per fingerprint key the numbers of its devices, ascending.
  std::unordered_map<std::string, std::vector<std::uint32_t>> devices;
};

// The closed days merged with today's rows as folded up to `watermark`.
struct ErrorsFoldedDays {
  std::uint64_t watermark = 0;
  ErrorGroups groups;
  ErrorRepeats repeats;
  // Devices first met today, numbered after the closed days' ones.
  std::unordered_map<std::string, std::uint32_t> numbers;
  // Per fingerprint key today's devices that its closed days do not have.
  std::unordered_map<std::string, std::unordered_set<std::uint32_t>> added;
  // The session's group_concat_max_len: a longer versions list is cut by the database.
  std::uint64_t concat_max = 0;
};

// A window's kept merge: its closed days, and those merged with today's rows, moved forward in
// place as the watermark moves (under `mu`: shared to answer, exclusive to move).
struct ErrorsKept {
  std::shared_ptr<const ErrorsClosedDays> closed;
  mutable std::shared_mutex mu;
  mutable std::optional<ErrorsFoldedDays> today;
};

// What the errors report keeps between requests. An entry holds every (fingerprint, device)
// pair of the window.
using ErrorsCache = KeptEntries<ErrorsKept>;

// The report from the rollup rows of the window's days and the client errors above the
// watermark: the same rows as the live statements give. The closed days and today's rows come
// from `cache` when it holds them for the read's window, scope and epoch; when the watermark
// moved since, by at most the cache's step, the entry moves forward by the events folded in
// between. A request then reads only the events not folded yet. With `pool`, the closed days'
// devices are read at once on a few connections of their own, a range of the days each, in
// snapshots of the read's epoch (which show the same closed days), or else on read.tx.
Result<std::vector<ErrorRow>> ReadErrors(const RollupRead& read, ErrorsCache& cache,
                                         database::MySQL* pool = nullptr);

}  // namespace vardelle::dashboard
