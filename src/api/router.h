#pragma once

#include <memory>
#include <string_view>

#include "api/client_address.h"
#include "api/middleware/metrics.h"
#include "auth/handler.h"
#include "auth/identity.h"
#include "config/config.h"
#include "dashboard/handler.h"
#include "demo/handler.h"
#include "feedback/handler.h"
#include "database/readiness.h"
#include "database/redis.h"
#include "http/router.h"
#include "ingest/handler.h"
#include "jwt/jwt.h"
#include "metrics/metrics.h"
#include "sysconfig/handler.h"

namespace vardelle::api {

// Everything the route table needs, built once by the entry point.
struct Router {
  const jwt::JWT& jwt;
  const auth::IdentityCache& identities;
  auth::Handler& auth;
  dashboard::Handler& dashboard;
  feedback::Handler& feedback;
  demo::Handler& demo;
  sysconfig::Handler& sysconfig;
  ingest::Handler& ingest;
  const config::IngestConfig& ingest_config;
  database::Redis& redis;
  database::Readiness& readiness;
  // Setup registers the request and rate-limit series here; /metrics renders it.
  metrics::Registry& metrics;
  middleware::RequestMetrics& request_metrics;
  // Who may read /metrics, and whose forwarding headers are believed.
  const ClientAddress& metrics_allow;
  const ClientAddress& proxies;

  // The whole service's request handling: global middleware, the route table with the guards
  // of each group, and the console for everything unmatched.
  std::unique_ptr<http::Router> Setup(std::string_view log_level) const;
};

}  // namespace vardelle::api
