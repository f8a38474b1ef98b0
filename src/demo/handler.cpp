/*
 * Turns each service result into one answer: an error goes out through that endpoint's own Answers
 * and returns early, so success never follows it.
 */
#include "demo/handler.h"

#include "response/response.h"

namespace vardelle::demo {

void Handler::Seed(http::Context& ctx) {
  Result<SeedResult> result = service_.Seed();
  if (!result.ok()) return response::Fail(ctx, result.error(), kSeedAnswers);
  response::Success(ctx, ToJSON(*result));
}

void Handler::Purge(http::Context& ctx) {
  if (Status s = service_.Purge(); !s.ok()) return response::Fail(ctx, s.error(), kPurgeAnswers);
  response::SuccessNoData(ctx);
}

}  // namespace vardelle::demo
