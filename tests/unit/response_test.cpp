/*
 * Checks how an error becomes an HTTP status and message through AnswerFor. Given an error alone,
 * the category decides the status and the error's text is the message. Given an operation's
 * Answers as well, listed overrides come first, refusals such as not found keep their category's
 * status and text, and internal or unavailable errors become the operation's failure.
 */
#include "response/response.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace vardelle::response {
namespace {

constexpr ErrorKind kErrBadInput{"bad input", ErrorCategory::kInvalidInput};
constexpr ErrorKind kErrNoSuchThing{"no such thing", ErrorCategory::kNotFound};
constexpr ErrorKind kErrTaken{"taken", ErrorCategory::kConflict};
constexpr ErrorKind kErrSlowDown{"slow down", ErrorCategory::kTooManyRequests};
constexpr ErrorKind kErrBusy{"busy", ErrorCategory::kUnavailable};
// Without a category this kind is treated as internal, as the table below shows.
constexpr ErrorKind kErrBroken{"broken"};

// Every category on its own, outside an operation.
TEST(ResponseAnswerTest, ACategoryAloneGivesItsStatusAndTheErrorsText) {
  struct Case {
    ErrorCategory category;
    unsigned status;
  };
  const Case cases[] = {
      {ErrorCategory::kInvalidInput, 400}, {ErrorCategory::kUnauthenticated, 401},
      {ErrorCategory::kForbidden, 403},    {ErrorCategory::kNotFound, 404},
      {ErrorCategory::kConflict, 409},     {ErrorCategory::kTooLarge, 413},
      {ErrorCategory::kTooManyRequests, 429}, {ErrorCategory::kInternal, 500},
      {ErrorCategory::kUnavailable, 503},
  };
  for (const Case& c : cases) {
    const Answer a = AnswerFor(vardelle::Error("why", c.category));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.message, "why");
    // The code is the status times 1000 plus 1, so 404 gives 404001.
    EXPECT_EQ(CodeFor(a.status), static_cast<int>(c.status) * 1000 + 1);
  }
}

// An override may replace the status, the text or both; what it leaves out still comes from the
// error.
constexpr Answers kHiding{
    .failure = "do thing failed",
    .overrides = {{kErrTaken, 400}, {kErrBadInput, "请重试"}, {kErrSlowDown, 503, "later"}},
};
// The failure text brings its own separator, because the cause is appended directly: "list failed:
// " and "sql: gone".
constexpr Answers kAppending{.failure = "list failed: ", .cause = Cause::kAppended};
constexpr Answers kEverythingBadRequest{.failure_status = 400, .overrides = {{kErrBusy, 400}}};

TEST(ResponseAnswerTest, AnOperationsDeclarationDecides) {
  struct Case {
    std::string_view name;
    // A reference, so the Answers must outlive the table; the temporary in the last row lives as
    // long as cases does.
    const Answers& answers;
    vardelle::Error error;
    unsigned status;
    std::string_view message;
  };
  // Overrides match the kind itself, not its text or category. An unavailable error gives 503 on
  // its own but 500 here, even with empty Answers, unless it is listed. Refusals keep their own
  // text, since the appended cause is for failures.
  const Case cases[] = {
      {"override of the status keeps the text", kHiding, kErrTaken, 400, "taken"},
      {"override of the text keeps the status", kHiding, kErrBadInput, 400, "请重试"},
      {"override of both", kHiding, kErrSlowDown, 503, "later"},
      {"unlisted refusal: its category", kHiding, kErrNoSuchThing, 404, "no such thing"},
      {"internal kind: the failure", kHiding, kErrBroken, 500, "do thing failed"},
      {"unavailable kind: the failure, 500", kHiding, kErrBusy, 500, "do thing failed"},
      {"free text: the failure", kHiding, vardelle::Error("sql: gone"), 500, "do thing failed"},
      // A free text equal to a listed kind's is not that kind.
      {"free text never matches a kind", kHiding, vardelle::Error("taken", ErrorCategory::kConflict), 409, "taken"},
      {"failure with its cause", kAppending, vardelle::Error("sql: gone"), 500, "list failed: sql: gone"},
      {"unavailable with its cause", kAppending, kErrBusy, 500, "list failed: busy"},
      {"refusals never get the cause", kAppending, kErrBadInput, 400, "bad input"},
      {"no failure message: the error's text", kEverythingBadRequest, vardelle::Error("sql: gone"), 400, "sql: gone"},
      {"listed unavailable kind", kEverythingBadRequest, kErrBusy, 400, "busy"},
      {"no operation at all", Answers{}, kErrBusy, 500, "busy"},
  };
  for (const Case& c : cases) {
    const Answer a = AnswerFor(c.error, c.answers);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.message, c.message) << c.name;
  }
}

}  // namespace
}  // namespace vardelle::response
