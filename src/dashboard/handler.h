#pragma once

#include "dashboard/service.h"
#include "http/context.h"

namespace vardelle::dashboard {

// The HTTP side of the dashboard endpoints: reads the query parameters, calls the Service and
// writes the envelope. The admin guards run before it (route table).
class Handler {
 public:
  explicit Handler(Service& service) : service_(service) {}

  // GET /admin/api/dashboard/overview?source&version
  void GetOverview(http::Context& ctx);
  // GET /admin/api/dashboard/versions
  void GetVersions(http::Context& ctx);
  // GET /admin/api/dashboard/chart?type&period&start&end&source&version; every refusal and
  // failure is 400 with the error's text.
  void GetChart(http::Context& ctx);
  // GET /admin/api/dashboard/errors?days&source&version (days default 7)
  void GetErrors(http::Context& ctx);
  // GET /admin/api/dashboard/gameplay?days&source&version (days default 30)
  void GetGameplay(http::Context& ctx);
  // GET /admin/api/dashboard/quality?days&source&version (days default 30)
  void GetQuality(http::Context& ctx);

 private:
  Service& service_;
};

}  // namespace vardelle::dashboard
