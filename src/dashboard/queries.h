#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "database/mysql.h"
#include "dashboard/window.h"

// The dashboard's SQL: fixed clause texts joined with the scope filters, every value bound.
// The service runs these statements; the benchmark sends the very same ones to the database.
namespace vardelle::dashboard {

// Which clients a report counts: players only, or every client including development builds
// (platforms ending in "Editor").
enum class Source { kPlayer, kAll };

// The platforms of development clients ("WindowsEditor"): the player scope is
// "platform NOT LIKE kEditorPattern".
inline constexpr std::string_view kEditorPattern = "%Editor";

struct Scope {
  Source source = Source::kPlayer;
  // Only rows of this app version; empty: every version.
  std::string version;
};

enum class ChartType { kNewDevices, kEvents, kActiveDevices };

// One statement with its arguments in order.
struct Statement {
  std::string sql;
  database::Params params;
};

// The overview of one business day: four counts that must succeed, then the active count.
struct OverviewStatements {
  Statement total_devices;
  Statement new_today;
  Statement events_today;
  Statement top_events;
  Statement active_today;
};
OverviewStatements overviewStatements(const Scope& scope, absl::Time day_start, std::string_view day);

Statement versionsStatement();

// Today's device figures of the scope over the devices first seen, and the pairs of today's
// daily_active row and devices row that came, from `from` on (everything when none), a pair
// coming with the later of its row's added_at and its device's first_seen and a NULL moment
// counting as ever before. One row of columns, each also counted before `upto`:
//   0 devices, 1 devices before `upto`, 2 of them first seen since today's start, 3 of those
//   before `upto`, 4 first seen within today, 5 active pairs, 6 active pairs before `upto`;
// then what the platform and version changes of device_moves with ids in (`moves_after`,
// `moves_through`] changed in the counts of what came before `from`: 7 devices, 8 first seen
// since today's start, 9 active pairs (0 without `from`).
Statement todayDevicesStatement(const Scope& scope, const DayBounds& today, std::optional<absl::Time> from,
                                absl::Time upto, std::int64_t moves_after = 0, std::int64_t moves_through = 0);

// Whether a chart day is today: only today's events are counted live.
enum class ChartDay { kToday, kOther };

// The statement of one chart point: a live count, or (events of a day other than today) the
// day's daily_stats row.
Statement chartStatement(ChartType type, const Scope& scope, const DayBounds& day, ChartDay which);

// Appends the scope's conditions on the rows of `alias`, events or devices (" AND
// <alias>platform NOT LIKE ?" unless all, " AND <alias>app_version = ?" for a version) and their
// arguments.
void AppendEventScope(const Scope& scope, std::string_view alias, std::string& sql, database::Params& params);

// Statements of one row and one column (a count, a row's value) as one statement of rows
// (i, value), i the index of the statement in `each`; a statement without a row gives NULL.
Statement Combined(const std::vector<Statement>& each);

// The statements of a report over the window from `window_start`, in the order they run.
struct ErrorsStatements {
  Statement groups;
  Statement repeats;
};
ErrorsStatements errorsStatements(const Scope& scope, absl::Time window_start);

struct GameplayStatements {
  Statement battles;
  Statement dispatches;
  Statement stories;
  Statement choices;
  Statement progress_years;
  Statement level_pace;
  Statement buildings;
  Statement students;
  Statement student_flow;
  Statement school_levels;
};
GameplayStatements gameplayStatements(const Scope& scope, absl::Time window_start);

struct QualityStatements {
  Statement snapshots;
  Statement session_lengths;
  Statement exit_scenes;
  Statement crash_rates;
  Statement load_perf;
  Statement save_load;
};
QualityStatements qualityStatements(const Scope& scope, absl::Time window_start);

// The same statements as a list, in running order.
std::vector<const Statement*> inOrder(const OverviewStatements& s);
std::vector<const Statement*> inOrder(const ErrorsStatements& s);
std::vector<const Statement*> inOrder(const GameplayStatements& s);
std::vector<const Statement*> inOrder(const QualityStatements& s);

}  // namespace vardelle::dashboard
