#include "timex/timex.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include "absl/time/clock.h"
#include "absl/time/internal/cctz/include/cctz/zone_info_source.h"
#include "common/embedded_files.h"

namespace vardelle::timex {
namespace {

namespace cctz = absl::time_internal::cctz;

// TZif bytes of a zone built into the executable.
class EmbeddedZoneSource : public cctz::ZoneInfoSource {
 public:
  explicit EmbeddedZoneSource(std::string_view data) : data_(data) {}

  std::size_t Read(void* ptr, std::size_t size) override {
    const std::size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(ptr, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

  int Skip(std::size_t offset) override {
    if (offset > data_.size() - pos_) {
      pos_ = data_.size();
      return -1;
    }
    pos_ += offset;
    return 0;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// The host's database (TZDIR or /usr/share/zoneinfo) first, then the built-in copy. Serves every
// lookup of the process, the local zone named by TZ included.
std::unique_ptr<cctz::ZoneInfoSource> HostThenEmbedded(
    const std::string& name,
    const std::function<std::unique_ptr<cctz::ZoneInfoSource>(const std::string&)>& host) {
  if (auto source = host(name)) return source;
  if (const common::EmbeddedFile* file = embedded::kZoneInfo.Find(name)) {
    return std::make_unique<EmbeddedZoneSource>(file->data);
  }
  return nullptr;
}

struct ZoneNode {
  absl::TimeZone zone;
  // Zones replaced by a later Init stay reachable for readers that loaded them.
  const ZoneNode* previous = nullptr;
};

std::atomic<const ZoneNode*> g_zone{nullptr};

// Names are database entries, never paths (the zone library would also read "file:<path>").
bool ValidName(std::string_view name) {
  return !name.empty() && name.front() != '/' && name.front() != '\\' && !name.starts_with("file:") &&
         name.find("..") == std::string_view::npos;
}

// The name as a double-quoted literal with quotes, backslashes and control bytes escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// The first instant whose local date is `day`; when midnight falls in a gap, the end of the gap.
absl::Time FirstInstant(absl::CivilDay day, const absl::TimeZone& tz) {
  const absl::TimeZone::TimeInfo ti = tz.At(absl::CivilSecond(day));
  return ti.kind == absl::TimeZone::TimeInfo::SKIPPED ? ti.trans : ti.pre;
}

int DaysInMonth(std::int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

Error DayError(std::string_view text, std::string_view why) {
  return Error("parsing day " + Quote(text) + ": " + std::string(why), ErrorCategory::kInvalidInput);
}

}  // namespace

Result<absl::TimeZone> LoadZone(std::string_view name) {
  if (name == "Local") return absl::LocalTimeZone();
  if (!ValidName(name)) return Error("invalid location name");
  absl::TimeZone tz;
  if (!absl::LoadTimeZone(std::string(name), &tz)) return Error("unknown time zone " + std::string(name));
  return tz;
}

Status Init(std::string_view name) {
  if (name.empty()) return Error("timex: timezone name must not be empty");
  auto tz = LoadZone(name);
  if (!tz) return tz.error().Wrap("timex: load location " + Quote(name) + ": ");
  auto* node = new ZoneNode{.zone = *tz};
  const ZoneNode* old = g_zone.load(std::memory_order_acquire);
  do {
    node->previous = old;
  } while (!g_zone.compare_exchange_weak(old, node, std::memory_order_acq_rel, std::memory_order_acquire));
  return Status::Ok();
}

absl::TimeZone Loc() {
  const ZoneNode* node = g_zone.load(std::memory_order_acquire);
  if (node == nullptr) throw std::logic_error("timex: Init must be called before Loc");
  return node->zone;
}

absl::Time Now() {
  Loc();
  return absl::Now();
}

absl::Time StartOfDay(absl::Time t) {
  const absl::TimeZone tz = Loc();
  return FirstInstant(absl::ToCivilDay(t, tz), tz);
}

absl::Time EndOfDay(absl::Time t) {
  // One nanosecond before the next day begins: the true last instant even when the evening
  // hour repeats or midnight is skipped.
  const absl::TimeZone tz = Loc();
  return FirstInstant(absl::ToCivilDay(t, tz) + 1, tz) - absl::Nanoseconds(1);
}

std::string DayString(absl::Time t) {
  const absl::CivilDay day = absl::ToCivilDay(t, Loc());
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d", static_cast<long long>(day.year()), day.month(), day.day());
  return buf;
}

Result<absl::Time> ParseDay(std::string_view day) {
  const absl::TimeZone tz = Loc();
  const auto digits = [&](std::size_t from, std::size_t n) {
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (day[i] < '0' || day[i] > '9') return -1;
      v = v * 10 + (day[i] - '0');
    }
    return v;
  };
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return DayError(day, "want YYYY-MM-DD");
  const int year = digits(0, 4);
  const int month = digits(5, 2);
  const int dom = digits(8, 2);
  if (year < 0 || month < 0 || dom < 0) return DayError(day, "want YYYY-MM-DD");
  if (month < 1 || month > 12) return DayError(day, "month out of range");
  if (dom < 1 || dom > DaysInMonth(year, month)) return DayError(day, "day out of range");
  return FirstInstant(absl::CivilDay(year, month, dom), tz);
}

}  // namespace vardelle::timex

namespace absl {
ABSL_NAMESPACE_BEGIN
namespace time_internal::cctz_extension {
// Replaces the weak default of the time zone library, shared or static alike.
ZoneInfoSourceFactory zone_info_source_factory = vardelle::timex::HostThenEmbedded;
}  // namespace time_internal::cctz_extension
ABSL_NAMESPACE_END
}  // namespace absl
