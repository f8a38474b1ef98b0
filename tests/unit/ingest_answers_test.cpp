// The failure answers of the intake for the errors that no request of the integration tests
// provokes: failures of the server's own file system, random source or store, whose answers
// must stay those the game clients know.

#include "ingest/handler.h"

#include <gtest/gtest.h>

#include <string>

#include "response/response.h"

namespace vardelle::ingest {
namespace {

TEST(IngestAnswersTest, ScreenshotFailuresAre400AndStoreFailuresHideTheirCause) {
  struct Case {
    const char* what;
    Error error;
    const response::Answers& answers;
    unsigned status;
    std::string message;
  };
  const Error table_gone("sql: table gone");
  const Error server_gone("sql: server gone", ErrorCategory::kUnavailable);
  const Case cases[] = {
      {"random source", kErrRandom, Handler::kFeedbackAnswers, 400, "rng unavailable"},
      {"final name", kErrStoreScreenshot, Handler::kFeedbackAnswers, 400, "store screenshot failed"},
      {"upload dir", kErrUploadDir, Handler::kFeedbackAnswers, 400, "upload dir unavailable"},
      {"size", ScreenshotSizeError(1), Handler::kFeedbackAnswers, 400, "screenshot exceeds 1KB"},
      {"row", table_gone, Handler::kFeedbackAnswers, 500, "store failed"},
      {"row, server away", server_gone, Handler::kFeedbackAnswers, 500, "store failed"},
      {"events", table_gone, Handler::kEventsAnswers, 500, "store failed"},
      {"events, server away", server_gone, Handler::kEventsAnswers, 500, "store failed"},
      {"heartbeat", table_gone, Handler::kHeartbeatAnswers, 500, "store failed"},
      {"heartbeat, server away", server_gone, Handler::kHeartbeatAnswers, 500, "store failed"},
  };
  for (const Case& c : cases) {
    const response::Answer a = response::AnswerFor(c.error, c.answers);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.message, c.message) << c.what;
  }
}

}  // namespace
}  // namespace vardelle::ingest
