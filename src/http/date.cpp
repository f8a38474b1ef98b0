/*
 * Turns time points into HTTP date text, and the three HTTP date forms back into Unix seconds.
 * Parsing tries one form after another, each with a new DateReader at the start of the text. The
 * fields that the reader yields end in ToUnix, which checks them against the clock and the
 * calendar. Both directions work in UTC and share the short name tables, and the current date text
 * is kept per thread, so it needs no lock.
 */
#include "http/date.h"

#include <array>
#include <cstdio>
#include <ctime>

namespace vardelle::http {

namespace {
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A cursor over a date text; every step fails softly.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // The index is the value, so "Nov" gives 10, a month counted from 0. The first match wins, which
  // is enough because no name in a table begins another.
  template <std::size_t N>
  std::optional<int> Name(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) return static_cast<int>(i);
    }
    return std::nullopt;
  }
  // Exactly `n` digits (a leading space counts as a zero when `space_pad`).
  std::optional<int> Digits(std::size_t n, bool space_pad = false) {
    if (s_.size() < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const char c = s_[i];
      if (space_pad && i == 0 && c == ' ') continue;
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    // Moves only after all `n` characters have passed, so a refused number leaves the cursor where
    // it was.
    s_.remove_prefix(n);
    return v;
  }
  bool AtEnd() const { return s_.empty(); }

 private:
  std::string_view s_;
};

// `mon` counts from 0, as Name returns it. Digits yields no negative number, so only the upper
// bounds of the time are tested; second 60 is refused.
std::optional<std::int64_t> ToUnix(int y, int mon, int d, int h, int mi, int sec) {
  using namespace std::chrono;
  if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mon + 1)}, day{static_cast<unsigned>(d)}};
  // Refuses days that the month lacks, such as 00 or 30 Feb, which sys_days would carry into a
  // neighbouring month.
  if (!ymd.ok()) return std::nullopt;
  const std::int64_t days = sys_days(ymd).time_since_epoch().count();
  // 06 Nov 1994 08:49:37 is day 9075: 9075 * 86400 + 8 * 3600 + 49 * 60 + 37 = 784111777. Dates
  // before 1970 come out negative.
  return days * 86400 + h * 3600 + mi * 60 + sec;
}

struct Clock {
  int h, m, s;
};

std::optional<Clock> ReadClock(DateReader& r) {
  auto h = r.Digits(2);
  if (!h || !r.Literal(":")) return std::nullopt;
  auto m = r.Digits(2);
  if (!m || !r.Literal(":")) return std::nullopt;
  auto s = r.Digits(2);
  if (!s) return std::nullopt;
  return Clock{*h, *m, *s};
}
}  // namespace

std::string FormatHttpDate(SysTime t) {
  using namespace std::chrono;
  // Rounds down, not towards zero, so the time of day is not negative before 1970: one second
  // before the epoch is 31 Dec 1969, 23:59:59.
  const auto secs = floor<seconds>(t);
  const auto dp = floor<days>(secs);
  const year_month_day ymd{dp};
  const hh_mm_ss hms{secs - dp};
  // Counts from Sunday as 0, the order of kDays.
  const unsigned wd = weekday{dp}.c_encoding();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd].data(),
                static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
                static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

std::optional<std::int64_t> ParseHttpDate(std::string_view text) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    DateReader r(text);
    // "Sunday, " also begins with "Sun", but then fails at ", " and falls through to the next
    // form. Once the separator matches, the form is settled and a later mismatch ends the parse.
    if (r.Name(kDays) && r.Literal(", ")) {
      auto d = r.Digits(2);
      if (d && r.Literal(" ")) {
        auto mon = r.Name(kMonths);
        if (mon && r.Literal(" ")) {
          auto y = r.Digits(4);
          if (y && r.Literal(" ")) {
            auto c = ReadClock(r);
            if (c && r.Literal(" GMT") && r.AtEnd()) return ToUnix(*y, *mon, *d, c->h, c->m, c->s);
          }
        }
      }
      return std::nullopt;
    }
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  {
    DateReader r(text);
    if (r.Name(kLongDays) && r.Literal(", ")) {
      auto d = r.Digits(2);
      if (d && r.Literal("-")) {
        auto mon = r.Name(kMonths);
        if (mon && r.Literal("-")) {
          auto y = r.Digits(2);
          if (y && r.Literal(" ")) {
            auto c = ReadClock(r);
            if (c && r.Literal(" GMT") && r.AtEnd()) {
              // Two-digit years from 69 up belong to the 1900s: 94 gives 1994, 69 gives 1969 and
              // 68 gives 2068.
              const int year = *y >= 69 ? 1900 + *y : 2000 + *y;
              return ToUnix(year, *mon, *d, c->h, c->m, c->s);
            }
          }
        }
      }
      return std::nullopt;
    }
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  {
    DateReader r(text);
    if (r.Name(kDays) && r.Literal(" ")) {
      auto mon = r.Name(kMonths);
      if (mon && r.Literal(" ")) {
        auto d = r.Digits(2, /*space_pad=*/true);
        if (d && r.Literal(" ")) {
          auto c = ReadClock(r);
          if (c && r.Literal(" ")) {
            auto y = r.Digits(4);
            if (y && r.AtEnd()) return ToUnix(*y, *mon, *d, c->h, c->m, c->s);
          }
        }
      }
    }
  }
  return std::nullopt;
}

std::string_view HttpDateNow() {
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  // Tests for a different second, not a later one, so the text also follows a clock that is set
  // back.
  if (now != cached) {
    text = FormatHttpDate(std::chrono::system_clock::from_time_t(now));
    cached = now;
  }
  return text;
}

}  // namespace vardelle::http
