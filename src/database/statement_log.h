#pragma once

#include <chrono>
#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "common/result.h"
#include "database/mysql_value.h"

// The statement log on standard output: which statements it shows and how.
namespace vardelle::database {

// Which statements reach the statement log on standard output.
enum class StatementLog {
  kOff,
  // Failed statements (a single-row lookup without a row included) and slow ones.
  kErrorsAndSlow,
  kAll,
};

// Statements at least this long are logged as slow.
inline constexpr std::chrono::milliseconds kSlowThreshold{200};
// Below debug level, a statement that fails again at the same place with the same error within
// this interval is not written again; the next line written for it counts those left out.
inline constexpr std::chrono::seconds kStatementRepeatInterval{10};

// The statement log mode for a configured log level name: exactly "debug" logs everything.
StatementLog StatementLogFor(std::string_view log_level);

// Writes one line of the statement log (exposed for the migration's own statements and tests).
void LogStatement(StatementLog mode, std::source_location loc, std::string_view sql,
                  const Params& params, std::chrono::nanoseconds took, std::int64_t rows,
                  const Error* error);

// The statement with each placeholder replaced by its value as the statement log shows it.
std::string RenderStatement(std::string_view sql, const Params& params);

// One bound value as the statement log shows it (texts quoted and cut, secrets masked).
std::string RenderValue(const Value& value);

// `t` as wall-clock time of the process's local zone in the absl `layout`.
std::string FormatLocal(absl::Time t, const char* layout);

}  // namespace vardelle::database
