#pragma once

#include "dashboard/service.h"
#include "http/context.h"
#include "response/response.h"

namespace vardelle::dashboard {

// The HTTP side of the dashboard endpoints: reads the query parameters, calls the Service and
// writes the envelope. The admin guards run before it (route table). A report that cannot be
// computed (storage, or too many computations) is its endpoint's 500 answer.
class Handler {
 public:
  explicit Handler(Service& service) : service_(service) {}

  // GET /admin/api/dashboard/overview?source&version
  void GetOverview(http::Context& ctx);
  static constexpr response::Answers kGetOverviewAnswers{.failure = "get overview failed"};
  // GET /admin/api/dashboard/versions
  void GetVersions(http::Context& ctx);
  static constexpr response::Answers kGetVersionsAnswers{.failure = "get versions failed"};
  // GET /admin/api/dashboard/chart?type&period&start&end&source&version; every refusal and
  // failure is 400 with the error's text.
  void GetChart(http::Context& ctx);
  static constexpr response::Answers kGetChartAnswers{.failure_status = 400};
  // GET /admin/api/dashboard/errors?days&source&version (days default 7)
  void GetErrors(http::Context& ctx);
  static constexpr response::Answers kGetErrorsAnswers{.failure = "get errors failed"};
  // GET /admin/api/dashboard/gameplay?days&source&version (days default 30)
  void GetGameplay(http::Context& ctx);
  static constexpr response::Answers kGetGameplayAnswers{.failure = "get gameplay failed"};
  // GET /admin/api/dashboard/quality?days&source&version (days default 30)
  void GetQuality(http::Context& ctx);
  static constexpr response::Answers kGetQualityAnswers{.failure = "get quality failed"};

 private:
  Service& service_;
};

}  // namespace vardelle::dashboard
