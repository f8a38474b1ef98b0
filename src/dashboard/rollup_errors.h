#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "dashboard/model.h"
#include "dashboard/rollup.h"
#include "database/migrate.h"
#include "database/mysql.h"

// The errors report's rollup tables and how the events fold into them.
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

// The devices of each fingerprint over the closed days of a window: the collation's weight of
// each device id (equal weights: one device), per fingerprint key.
struct ErrorsClosedDays {
  std::unordered_map<std::string, std::unordered_set<std::string>> devices;
};

// The report from the rollup rows of the window's days and the client errors above the
// watermark: the same rows as the live statements give. The devices of the closed days come
// from `cache` or are read and put there.
Result<std::vector<ErrorRow>> ReadErrors(const RollupRead& read, ClosedDaysCache<ErrorsClosedDays>& cache);

}  // namespace vardelle::dashboard
