#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include "common/result.h"

// The process-wide operational log on standard output: one line per entry, either
// "hh:mm:ss<TAB>LEVEL<TAB>message[<TAB>{json fields}]" (text) or one JSON object
// {"time":"<RFC 3339, milliseconds, zone offset>","level":"info","message":"...",<fields>} (json).
namespace vardelle::logger {

enum class Level { kDebug = 0, kInfo, kWarn, kError, kFatal };

// One typed field of an entry. Durations are written in their short text form ("1.5ms").
struct Field {
  std::string_view key;
  std::variant<std::string, std::int64_t, std::uint64_t, double, bool, std::chrono::nanoseconds> value;
  // Differs from one occurrence of the same entry to the next (a client address, a query), so
  // it does not tell repeated errors apart.
  bool incidental = false;
};

inline Field String(std::string_view key, std::string value) { return {key, std::move(value)}; }
inline Field Int(std::string_view key, std::int64_t value) { return {key, value}; }
inline Field Uint(std::string_view key, std::uint64_t value) { return {key, value}; }
inline Field Double(std::string_view key, double value) { return {key, value}; }
inline Field Bool(std::string_view key, bool value) { return {key, value}; }
inline Field Duration(std::string_view key, std::chrono::nanoseconds value) { return {key, value}; }
// The same field, marked as varying between occurrences of one entry.
inline Field Incidental(Field f) {
  f.incidental = true;
  return f;
}
// The field `error` holding the error's text.
inline Field Err(const Error& error) { return {"error", error.message()}; }

using Fields = std::initializer_list<Field>;

enum class Format {
  kText,
  // One JSON object per entry, for log shippers: the keys time, level (lower case), message,
  // then the fields in their order (a field named time, level, message or stack is written as
  // "fields.<name>"), then stack when the entry carries a stack trace. Never coloured.
  kJson,
};

// Maps a level name (case-insensitive; "warning" is warn) to its level; anything else is info.
Level ParseLevel(std::string_view name);

// Builds the process-wide logger at the level named by `level_name` and installs it. Colour and
// the stack-trace threshold (warn on a terminal, error otherwise) follow whether standard output
// is a terminal now. Before Init, entries are written at info level without colour, as text.
Status Init(std::string_view level_name, Format format = Format::kText);

// Of error entries with the same message and fields, only the first in this interval is
// written; the repeats are counted and reported in one line once the interval has passed
// (message, the same fields, "suppressed": the count, "interval"). Durations and the fields
// `ip` and `query` vary between occurrences and are not compared.
inline constexpr std::chrono::seconds kRepeatInterval{10};

bool Enabled(Level level);
void Log(Level level, std::string_view message, Fields fields = {});

inline void Debug(std::string_view message, Fields fields = {}) { Log(Level::kDebug, message, fields); }
inline void Info(std::string_view message, Fields fields = {}) { Log(Level::kInfo, message, fields); }
inline void Warn(std::string_view message, Fields fields = {}) { Log(Level::kWarn, message, fields); }
inline void Error(std::string_view message, Fields fields = {}) { Log(Level::kError, message, fields); }

// Writes a fatal entry (field `error` first, when `error` is given) and ends the process with
// exit status 1 after flushing stdio; destructors and atexit handlers do not run.
[[noreturn]] void Fatal(std::string_view message, const vardelle::Error* error, Fields fields = {});

// Reports the repeats counted so far and flushes buffered output. Entries themselves are
// never buffered: each is one write(2).
void Sync();

// Formats a duration the way log fields show it: "1.5ms", "200ms", "3s", "1m2.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vardelle::logger
