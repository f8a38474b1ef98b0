#pragma once

#include <memory>

#include "api/client_address.h"
#include "api/middleware/metrics.h"
#include "api/router.h"
#include "auth/handler.h"
#include "auth/hasher.h"
#include "auth/identity.h"
#include "auth/repository.h"
#include "auth/service.h"
#include "auth/throttle.h"
#include "common/memory.h"
#include "common/periodic.h"
#include "config/config.h"
#include "dashboard/handler.h"
#include "dashboard/rollup_fold.h"
#include "dashboard/service.h"
#include "dashboard/stats.h"
#include "demo/demo.h"
#include "demo/handler.h"
#include "feedback/handler.h"
#include "feedback/repository.h"
#include "feedback/service.h"
#include "http/router.h"
#include "ingest/handler.h"
#include "ingest/repository.h"
#include "ingest/service.h"
#include "database/readiness.h"
#include "jwt/jwt.h"
#include "metrics/metrics.h"
#include "startup/check.h"
#include "sysconfig/handler.h"

namespace vardelle::startup {

// The fold settings of the configuration.
dashboard::RollupOptions RollupOptionsOf(const config::DashboardConfig& cfg);

// Every component of the service, built once in start-up order from the configuration and
// the connected stores, and read-only afterwards. The entry point and the in-process test
// service build it the same way.
class Services {
 public:
  // Builds the components, seeds the first administrator, starts the background tasks and
  // builds the request handling. `cfg` and `deps` must outlive this. Throws
  // std::invalid_argument for an entry of server.trusted_proxies or server.metrics_allow that
  // is no address (the entry point checks them first).
  Services(const config::Config& cfg, Dependencies& deps);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  const http::Router& router() const { return *router_; }
  // Stops the background tasks; a run in progress finishes its current statement.
  void Stop();
  const jwt::JWT& jwt() const { return jwt_; }
  // The report rollups (tests fold and re-fold through it).
  dashboard::Rollups& rollups() { return rollups_; }
  // What /metrics serves.
  metrics::Registry& metrics() { return metrics_; }
  // The report fold's runs and lag, registered as job="report_fold" and
  // vardelle_report_fold_lag_seconds; the fold engine records into them.
  metrics::JobMetrics& report_fold_metrics() { return report_fold_metrics_; }
  metrics::Gauge& report_fold_lag() { return report_fold_lag_; }

 private:
  void registerMetrics(const config::Config& cfg, Dependencies& deps);

  // First: everything below may register series in it, and it is read while they live.
  metrics::Registry metrics_;
  metrics::JobMetrics report_fold_metrics_;
  metrics::Gauge report_fold_lag_;
  api::ClientAddress proxies_;
  api::ClientAddress metrics_allow_;
  database::Readiness readiness_;
  api::middleware::RequestMetrics request_metrics_;
  jwt::JWT jwt_;
  auth::Repository auth_repository_;
  auth::Hasher hasher_;
  auth::LoginThrottle login_throttle_;
  auth::IdentityCache identities_;
  auth::Service auth_service_;
  auth::Handler auth_handler_;
  dashboard::Rollups rollups_;
  dashboard::Service dashboard_service_;
  dashboard::Handler dashboard_handler_;
  std::unique_ptr<dashboard::DailyJob> daily_job_;
  feedback::Repository feedback_repository_;
  feedback::Service feedback_service_;
  feedback::Handler feedback_handler_;
  ingest::Repository ingest_repository_;
  ingest::Service ingest_service_;
  ingest::Handler ingest_handler_;
  sysconfig::Handler sysconfig_handler_;
  demo::Service demo_service_;
  // Used by memory_trim_'s thread only.
  common::TrimPolicy trim_policy_{common::kMemoryTrimGrowth, common::kMemoryTrimInterval, common::kMemoryTrimSettle,
                                  common::TrimPolicy::Clock::now()};
  common::Periodic memory_trim_{[this](std::stop_token) {
                                  if (trim_policy_.Due(common::ResidentBytes(), common::TrimPolicy::Clock::now())) {
                                    common::ReturnFreeMemory();
                                  }
                                },
                                common::kMemoryCheckInterval, {.first_run = common::FirstRun::kAfterInterval}};
  demo::Handler demo_handler_;
  api::Router routes_;
  std::unique_ptr<http::Router> router_;
};

}  // namespace vardelle::startup
