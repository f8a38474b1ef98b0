// The Date header's text: the current second in the same form as every other HTTP date.
#include "http/date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace vardelle::http {
namespace {

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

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
  for (int i = 0; i < 60 && UnixNow() <= first_second; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string later(HttpDateNow());
  ASSERT_TRUE(ParseHttpDate(later).has_value()) << later;
  EXPECT_GT(*ParseHttpDate(later), first_second) << first << " then " << later;
}

}  // namespace
}  // namespace vardelle::http
