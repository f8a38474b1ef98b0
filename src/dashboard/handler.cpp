#include "dashboard/handler.h"

#include "dashboard/window.h"
#include "response/response.h"

namespace vardelle::dashboard {
namespace {

// The period when the parameter is absent; an empty one is echoed as it is.
constexpr std::string_view kDefaultPeriod = "day";

Scope scopeOf(const http::Context& ctx) { return ScopeOf(ctx.Query("source"), ctx.Query("version")); }

// Writes the report or the endpoint's 500 answer; storage errors are not logged here.
template <typename T>
void answer(http::Context& ctx, const Result<T>& result, std::string_view failure) {
  if (!result.ok()) return response::InternalError(ctx, failure);
  response::Success(ctx, ToJSON(*result));
}

}  // namespace

void Handler::GetOverview(http::Context& ctx) {
  answer(ctx, service_.GetOverview(scopeOf(ctx)), "get overview failed");
}

void Handler::GetVersions(http::Context& ctx) {
  answer(ctx, service_.GetVersions(), "get versions failed");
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
  if (!ChartTypeOf(request.type)) return response::BadRequest(ctx, kErrChartType.text);
  if (request.start.empty() || request.end.empty()) {
    return response::BadRequest(ctx, kErrChartDatesRequired.text);
  }
  Result<ChartData> chart = service_.GetChart(request);
  if (!chart.ok()) return response::BadRequest(ctx, chart.error().message());
  response::Success(ctx, ToJSON(*chart));
}

void Handler::GetErrors(http::Context& ctx) {
  const std::int64_t days = WindowDays(ctx.Query("days"), kErrorsDefaultDays);
  answer(ctx, service_.GetErrors(days, scopeOf(ctx)), "get errors failed");
}

void Handler::GetGameplay(http::Context& ctx) {
  const std::int64_t days = WindowDays(ctx.Query("days"), kGameplayDefaultDays);
  answer(ctx, service_.GetGameplay(days, scopeOf(ctx)), "get gameplay failed");
}

void Handler::GetQuality(http::Context& ctx) {
  const std::int64_t days = WindowDays(ctx.Query("days"), kQualityDefaultDays);
  answer(ctx, service_.GetQuality(days, scopeOf(ctx)), "get quality failed");
}

}  // namespace vardelle::dashboard
