/*
 * Decides which SQL statements are logged and writes each as one entry on standard output.
 * LogStatement() filters by mode, passes failures through the process-wide FailureGate to thin out
 * repeats, and then builds the text from the place, error, duration, row count and the SQL.
 * RenderStatement() fills the placeholders in order through RenderValue(), which masks secrets and
 * shortens long values. The gate's map is shared by the callers and guarded by its own mutex.
 */
#include "database/statement_log.h"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"

namespace vardelle::database {
namespace {

constexpr std::size_t kMaxLoggedValue = 256;

std::string QuoteForLog(std::string_view text) {
  std::string out = "'";
  std::size_t limit = text.size();
  bool cut = false;
  // A 300-byte ASCII text shows 256 bytes and then "...(300 bytes)". If a three-byte character
  // starts at offset 255, the cut moves back to 255 and leaves it out whole.
  if (limit > kMaxLoggedValue) {
    limit = kMaxLoggedValue;
    // Do not split a UTF-8 sequence.
    while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    cut = true;
  }
  for (char c : text.substr(0, limit)) {
    switch (c) {
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += "'";
  if (cut) absl::StrAppend(&out, "...(", text.size(), " bytes)");
  return out;
}

}  // namespace

std::string FormatLocal(absl::Time t, const char* layout) {
  return absl::FormatTime(layout, t, absl::LocalTimeZone());
}

std::string RenderValue(const Value& value) {
  const Value::Variant& v = value.get();
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
  if (const auto* d = std::get_if<double>(&v)) {
    // to_chars gives the shortest text that reads back as the same double, so 0.1 shows as 0.1. It
    // writes no terminator, hence the string built from the end pointer.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *d);
    return ec == std::errc() ? std::string(buf, end) : "NaN";
  }
  if (const auto* text = std::get_if<std::string>(&v)) return QuoteForLog(*text);
  if (std::holds_alternative<Secret>(v)) return "'***'";
  if (const auto* bytes = std::get_if<Bytes>(&v)) {
    return absl::StrCat("<binary ", bytes->data.size(), " bytes>");
  }
  const absl::Time t = std::get<absl::Time>(v);
  return "'" + FormatLocal(t, "%Y-%m-%d %H:%M:%E3S") + "'";
}

StatementLog StatementLogFor(std::string_view log_level) {
  return log_level == "debug" ? StatementLog::kAll : StatementLog::kErrorsAndSlow;
}

std::string RenderStatement(std::string_view sql, const Params& params) {
  std::string out;
  out.reserve(sql.size() + params.size() * 8);
  std::size_t next = 0;
  // Holds the quote character that is open, or 0 outside quotes; a ? inside quotes is plain text
  // and uses up no value.
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      out += c;
      // A backslash takes the next character along, so the inner quote of 'it\'s' does not end the
      // text. Within backticks it is an ordinary character.
      if (c == '\\' && quote != '`' && i + 1 < sql.size()) {
        out += sql[++i];
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      // With the single value 5, "a = '?' AND b = ?" becomes "a = '?' AND b = 5". Placeholders
      // beyond the last value stay as ?.
      out += c;
    } else if (c == '?' && next < params.size()) {
      out += RenderValue(params[next++]);
    } else {
      out += c;
    }
  }
  return out;
}

// Failed statements that repeat: an outage fails the same statement of every request the same
// way, and each line can hold a whole batch of values. Of failures at the same place with the
// same error, one is written per interval; the next one written says how many were left out.
class FailureGate {
 public:
  // The number of failures left out since the last one written, or nullopt to leave this one
  // out too.
  std::optional<std::int64_t> Admit(std::string key, std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(key);
    if (it == seen_.end()) {
      // Bounded: past the limit the oldest memory is dropped, and failures are written again.
      if (seen_.size() >= kMaxTracked) seen_.clear();
      seen_.emplace(std::move(key), Seen{.written = now});
      return 0;
    }
    // The interval runs from the last failure written, not the last one seen. For failures at 0,
    // 3, 8 and 12 s, the first is written, the next two are counted, and the one at 12 s is
    // written with 2 left out.
    if (now - it->second.written < kStatementRepeatInterval) {
      ++it->second.left_out;
      return std::nullopt;
    }
    const std::int64_t left_out = it->second.left_out;
    it->second = Seen{.written = now};
    return left_out;
  }

 private:
  // At this many distinct failures the whole map is emptied, counts included, before the next key
  // goes in.
  static constexpr std::size_t kMaxTracked = 1024;
  struct Seen {
    std::chrono::steady_clock::time_point written;
    std::int64_t left_out = 0;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
};

FailureGate& Failures() {
  static FailureGate gate;
  return gate;
}

void LogStatement(StatementLog mode, std::source_location loc, std::string_view sql,
                  const Params& params, std::chrono::nanoseconds took, std::int64_t rows,
                  const Error* error) {
  if (mode == StatementLog::kOff) return;
  const bool slow = took >= kSlowThreshold;
  if (mode == StatementLog::kErrorsAndSlow && error == nullptr && !slow) return;

  std::int64_t left_out = 0;
  if (mode == StatementLog::kErrorsAndSlow && error != nullptr) {
    // The key holds the SQL with its placeholders and not the values, so the same statement
    // failing with other parameters counts as a repeat.
    std::string key = absl::StrCat(loc.file_name(), ":", loc.line(), "\n", error->message(), "\n");
    key.append(sql);
    const std::optional<std::int64_t> admitted = Failures().Admit(std::move(key), std::chrono::steady_clock::now());
    if (!admitted) return;
    left_out = *admitted;
  }

  std::string line = FormatLocal(absl::Now(), "%Y/%m/%d %H:%M:%S");
  line += ' ';
  line += std::filesystem::path(loc.file_name()).filename().string();
  line += ':';
  line += std::to_string(loc.line());
  if (error != nullptr) {
    line += ' ';
    line += error->message();
  } else if (slow) {
    absl::StrAppend(&line, " SLOW SQL >= ", kSlowThreshold.count(), "ms");
  }
  char took_text[32];
  std::snprintf(took_text, sizeof took_text, " [%.3fms]",
                std::chrono::duration<double, std::milli>(took).count());
  line += took_text;
  // A negative row count is shown as "-".
  line += rows < 0 ? std::string(" [rows:-] ") : absl::StrCat(" [rows:", rows, "] ");
  line += RenderStatement(sql, params);
  if (left_out > 0) absl::StrAppend(&line, " (", left_out, " more such failures since the last one shown)");
  line += '\n';
  // The entry goes out in one call, so entries from several threads do not mix within a line.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace vardelle::database
