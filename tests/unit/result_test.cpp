/*
 * Exercises the macros that pass errors upward and the errors that Status and Result carry. A
 * counting source succeeds or fails on request, small helper functions each wrap the macros, and
 * the tests compare what comes back with the number of calls made. Categories and wrapping are
 * checked on errors built directly. The last test is compiled only when NDEBUG is not defined,
 * because it expects the process to die.
 */
#include "common/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

namespace vardelle {
namespace {

constexpr ErrorKind kErrRefused{"refused", ErrorCategory::kForbidden};
// Names no category; the category test expects kInternal for it.
constexpr ErrorKind kErrPlain{"plain"};

// Counts its calls, so a test sees that a macro evaluates its expression once.
struct Source {
  int calls = 0;
  Status Check(bool fail) {
    ++calls;
    if (fail) return kErrRefused;
    return Status::Ok();
  }
  Result<std::unique_ptr<int>> Make(bool fail) {
    ++calls;
    if (fail) return Error("disk on fire", ErrorCategory::kUnavailable);
    return std::make_unique<int>(7);
  }
};

// The counter moves only when the macro lets control go on, so 0 after a failure proves the early
// return.
Status TryStatus(Source& s, bool fail, int* reached) {
  VARDELLE_TRY(s.Check(fail));
  ++*reached;
  return Status::Ok();
}

// The inner result holds a unique_ptr and the outer one an int, so the macro has to carry the
// error across two different Result types.
Result<int> TryResult(Source& s, bool fail, int* reached) {
  VARDELLE_TRY(s.Make(fail));
  ++*reached;
  return 1;
}

Result<int> AssignNew(Source& s, bool fail) {
  VARDELLE_ASSIGN_OR_RETURN(std::unique_ptr<int> p, s.Make(fail));
  return *p + 1;
}

// Uses the macro twice in one scope, once on an existing variable and once with a new declaration,
// so names the macro introduces must not clash. On success 7 + 7 leaves 14 in `out`; on failure
// the first use returns before `out` is assigned.
Status AssignExisting(Source& s, bool fail, std::unique_ptr<int>& out) {
  VARDELLE_ASSIGN_OR_RETURN(out, s.Make(fail));
  VARDELLE_ASSIGN_OR_RETURN(auto second, s.Make(fail));
  *out += *second;
  return Status::Ok();
}

TEST(ResultTryTest, PassesTheErrorUpOnceOrGoesOn) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "succeeding");
    Source s;
    int reached = 0;
    Status st = TryStatus(s, fail, &reached);
    Result<int> r = TryResult(s, fail, &reached);
    // One call through each helper. A macro that evaluated its argument again would push this
    // above 2.
    EXPECT_EQ(s.calls, 2);
    EXPECT_EQ(reached, fail ? 0 : 2);
    EXPECT_EQ(st.ok(), !fail);
    EXPECT_EQ(r.ok(), !fail);
    if (fail) {
      EXPECT_TRUE(st.error().Is(kErrRefused));
      EXPECT_EQ(st.error().category(), ErrorCategory::kForbidden);
      EXPECT_EQ(r.error().message(), "disk on fire");
      EXPECT_EQ(r.error().category(), ErrorCategory::kUnavailable);
    }
  }
}

TEST(ResultAssignOrReturnTest, MovesTheValueOrPassesTheErrorUp) {
  Source s;
  Result<int> made = AssignNew(s, false);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(*made, 8);

  std::unique_ptr<int> out;
  ASSERT_TRUE(AssignExisting(s, false, out).ok());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(*out, 14);
  // AssignNew made one call and AssignExisting two.
  EXPECT_EQ(s.calls, 3);

  Result<int> failed = AssignNew(s, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "disk on fire");
  std::unique_ptr<int> untouched;
  Status st = AssignExisting(s, true, untouched);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().category(), ErrorCategory::kUnavailable);
  EXPECT_EQ(untouched, nullptr);
  EXPECT_EQ(s.calls, 5);  // the second assignment is never reached
}

TEST(ErrorCategoryTest, ComesFromTheKindOrTheFreeTextAndSurvivesWrap) {
  EXPECT_EQ(Error(kErrRefused).category(), ErrorCategory::kForbidden);
  EXPECT_EQ(Error(kErrPlain).category(), ErrorCategory::kInternal);
  EXPECT_EQ(Error("sql: gone").category(), ErrorCategory::kInternal);
  EXPECT_EQ(Error("sql: gone", ErrorCategory::kUnavailable).category(), ErrorCategory::kUnavailable);

  // Wrap puts text in front of the message only; kind and category have to stay, or callers could
  // no longer test a wrapped error with Is.
  const Error wrapped = Error(kErrRefused).Wrap("login: ");
  EXPECT_TRUE(wrapped.Is(kErrRefused));
  EXPECT_EQ(wrapped.category(), ErrorCategory::kForbidden);
  EXPECT_EQ(wrapped.message(), "login: refused");
  // Identity is the declaration, never the text.
  EXPECT_FALSE(Error("refused", ErrorCategory::kForbidden).Is(kErrRefused));
}

#ifndef NDEBUG
// Reading the wrong side is a programming error: debug builds stop with a message that says
// which. (Release builds give kErrNoError for error() and throw std::logic_error for value().)
TEST(ResultMisuseDeathTest, ReadingTheWrongSideStopsWithAMessage) {
  // This style runs the test binary afresh for each death check instead of carrying on from a
  // fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Status ok = Status::Ok();
  const Result<int> value = 3;
  Result<int> error = kErrRefused;
  EXPECT_DEATH((void)ok.error(), "Status::error\\(\\) called on success");
  EXPECT_DEATH((void)value.error(), "Result::error\\(\\) called on a value");
  EXPECT_DEATH((void)error.value(), "Result::value\\(\\) called on an error");
  // Dereferencing reports under the name of value(), so both spellings expect the same text. The
  // patterns are regular expressions, hence the escaped parentheses.
  EXPECT_DEATH((void)*error, "Result::value\\(\\) called on an error");
}
#endif

}  // namespace
}  // namespace vardelle
