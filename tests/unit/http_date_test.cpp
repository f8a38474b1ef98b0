// The Date header's text: the current second in the same form as every other HTTP date.
#include "http/date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

namespace vardelle::http {
namespace {

// The clock the Date header follows (time(2), which may lag the precise clock by a tick).
std::int64_t UnixNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The cached text must be the current second, formatted as FormatHttpDate does; a cache that
// never moved on, or a second formatter drifting from the first, would fail here.
TEST(HttpDateNow, IsTheCurrentSecondInTheHttpDateForm) {
  const std::int64_t before = UnixNow();
  const std::string text(HttpDateNow());
  const std::int64_t after = UnixNow();

  const std::optional<std::int64_t> parsed = ParseHttpDate(text);
  ASSERT_TRUE(parsed.has_value()) << text;
  EXPECT_GE(*parsed, before) << text;
  EXPECT_LE(*parsed, after) << text;
  EXPECT_EQ(text, FormatHttpDate(SysTime(std::chrono::seconds(*parsed))));
}

TEST(HttpDateNow, MovesOnWithTheClock) {
  const std::string first(HttpDateNow());
  const std::int64_t first_second = *ParseHttpDate(first);
  // Wait (boundedly) for the next second; the text must follow it.
  std::string later;
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    later = std::string(HttpDateNow());
    if (later != first) break;
  }
  ASSERT_TRUE(ParseHttpDate(later).has_value()) << later;
  EXPECT_GT(*ParseHttpDate(later), first_second) << first << " then " << later;
}

}  // namespace
}  // namespace vardelle::http
