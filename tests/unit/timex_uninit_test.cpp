/*
 * Verifies that the zone readers throw std::logic_error while no zone has been set, including
 * after an Init that failed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "absl/time/clock.h"
#include "timex/timex.h"

namespace vardelle::timex {
namespace {

// This executable never calls Init: every reader must refuse loudly instead of using a zone.
TEST(TimexUninitTest, EveryReaderBeforeInitIsAProgrammingError) {
  const absl::Time t = absl::Now();
  const std::function<void()> readers[] = {
      [] { Loc(); },
      [] { Now(); },
      [&] { StartOfDay(t); },
      [&] { EndOfDay(t); },
      [&] { DayString(t); },
      [] { (void)ParseDay("2024-03-05"); },
  };
  for (const auto& read : readers) {
    // Caught by hand because the text is compared too; it names Loc whichever reader ran.
    try {
      read();
      // Non-fatal, so the remaining readers are still tried.
      ADD_FAILURE() << "no error raised";
    } catch (const std::logic_error& e) {
      EXPECT_EQ(std::string(e.what()), "timex: Init must be called before Loc");
    }
  }
}

TEST(TimexUninitTest, FailedInitLeavesTheZoneUnset) {
  ASSERT_FALSE(Init("No/Such_Zone").ok());
  EXPECT_THROW(Loc(), std::logic_error);
}

}  // namespace
}  // namespace vardelle::timex
