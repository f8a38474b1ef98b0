#include "dashboard/handler.h"

#include "dashboard/window.h"
#include "response/response.h"

namespace vardelle::dashboard {
namespace {

// The period when the parameter is absent; an empty one is echoed as it is.
constexpr std::string_view kDefaultPeriod = "day";

Scope scopeOf(const http::Context& ctx) { return ScopeOf(ctx.Query("source"), ctx.Query("version")); }

// Writes the report or the endpoint's failure answer; storage errors are not logged here.
template <typename T>
void answer(http::Context& ctx, const Result<T>& result, const response::Answers& answers) {
  if (!result.ok()) return response::Fail(ctx, result.error(), answers);
  response::Success(ctx, ToJSON(*result));
}

}  // namespace

void Handler::GetOverview(http::Context& ctx) {
  answer(ctx, service_.GetOverview(scopeOf(ctx)), kGetOverviewAnswers);
}

void Handler::GetVersions(http::Context& ctx) {
  answer(ctx, service_.GetVersions(), kGetVersionsAnswers);
}

void Handler::GetChart(http::Context& ctx) {
  ChartRequest request{
      .type = ctx.Query("type").value_or(""),
      .period = ctx.Query("period").value_or(std::string(kDefaultPeriod)),
      .start = ctx.Query("start").value_or(""),
      .end = ctx.Query("end").value_or(""),
      .scope = scopeOf(ctx),
  };
  // The type and the presence of both dates are checked before anything is parsed.
  if (!ChartTypeOf(request.type)) return response::Fail(ctx, kErrChartType, kGetChartAnswers);
  if (request.start.empty() || request.end.empty()) {
    return response::Fail(ctx, kErrChartDatesRequired, kGetChartAnswers);
  }
  answer(ctx, service_.GetChart(request), kGetChartAnswers);
}

void Handler::GetErrors(http::Context& ctx) {
  const std::int64_t days = WindowDays(ctx.Query("days"), kErrorsDefaultDays);
  answer(ctx, service_.GetErrors(days, scopeOf(ctx)), kGetErrorsAnswers);
}

void Handler::GetGameplay(http::Context& ctx) {
  const std::int64_t days = WindowDays(ctx.Query("days"), kGameplayDefaultDays);
  answer(ctx, service_.GetGameplay(days, scopeOf(ctx)), kGetGameplayAnswers);
}

void Handler::GetQuality(http::Context& ctx) {
  const std::int64_t days = WindowDays(ctx.Query("days"), kQualityDefaultDays);
  answer(ctx, service_.GetQuality(days, scopeOf(ctx)), kGetQualityAnswers);
}

}  // namespace vardelle::dashboard
