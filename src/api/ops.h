#pragma once

#include "api/client_address.h"
#include "database/readiness.h"
#include "http/context.h"
#include "metrics/metrics.h"

// The operators' endpoints beside /health: readiness and metrics.
namespace vardelle::api {

// GET /ready: 200 {"status":"ready","checks":{...}} when both databases answer, else 503
// {"status":"not_ready","failed":[...],"checks":{...}}; each check is "ok", "failed" or
// "timeout". Redis is checked and reported, but the service is ready without it. The cause of a
// failed check goes to the log only.
http::HandlerFunc Ready(database::Readiness& readiness);

// GET /metrics: the registry in the Prometheus text format, to clients whose address is in
// `allow`; everyone else gets the 404 of an unknown file. A request that carries a forwarding
// header (X-Forwarded-For, X-Real-IP, Forwarded) but did not come from a trusted proxy is
// refused too: an untrusted proxy on an allowed address would otherwise pass on anyone.
http::HandlerFunc Metrics(const metrics::Registry& registry, const ClientAddress& allow,
                          const ClientAddress& proxies);

}  // namespace vardelle::api
