/*
 * Answers two operator endpoints: one runs the store checks and reports each outcome, the other
 * renders the metrics registry for permitted addresses. Both work afresh on each request and
 * forbid caching of what they report. Neither changes the chain; each writes its answer and
 * returns.
 */
#include "api/ops.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "logger/logger.h"

namespace vardelle::api {

http::HandlerFunc Ready(database::Readiness& readiness) {
  return [&readiness](http::Context& ctx) {
    const database::Readiness::Report report = readiness.Check();
    boost::json::object checks;
    boost::json::array failed;
    for (const database::Readiness::Probe& p : report.probes) {
      const std::string_view outcome = database::Readiness::OutcomeText(p.outcome);
      checks[p.name] = outcome;
      // A failed store is listed even when the report as a whole is ready, so a 200 answer can
      // carry a "failed" list; the status follows report.ready alone.
      if (p.outcome == database::Readiness::Outcome::kOk) continue;
      failed.emplace_back(p.name);
      logger::Error("ready: check failed", {logger::String("store", std::string(p.name)),
                                            logger::String("outcome", std::string(outcome)),
                                            logger::String("error", p.error)});
    }
    boost::json::object body;
    body["status"] = report.ready ? "ready" : "not_ready";
    if (!failed.empty()) body["failed"] = std::move(failed);
    body["checks"] = std::move(checks);
    ctx.JSON(report.ready ? 200 : 503, body);
    // Probes must not be answered from a cache.
    ctx.response().headers().set("Cache-Control", "no-store");
  };
}

namespace {

bool Forwarded(const http::Context& ctx) {
  return !ctx.Header("X-Forwarded-For").empty() || !ctx.Header("X-Real-IP").empty() ||
         !ctx.Header("Forwarded").empty();
}

}  // namespace

http::HandlerFunc Metrics(const metrics::Registry& registry, const ClientAddress& allow,
                          const ClientAddress& proxies) {
  return [&registry, &allow, &proxies](http::Context& ctx) {
    const auto client = ParseAddress(ctx.ClientIP());
    // The peer is the address that connected, which a header cannot alter. A request from an
    // allowed address with X-Forwarded-For set is therefore refused unless that peer is a listed
    // proxy.
    const bool via_untrusted = Forwarded(ctx) && !proxies.IsTrusted(ctx.request().peer);
    // The test for a missing value comes first, since an address that does not parse must not be
    // dereferenced.
    if (!client || via_untrusted || !allow.IsTrusted(*client)) {
      ctx.Data(404, "text/plain; charset=utf-8", "404 page not found");
      ctx.response().headers().set("X-Content-Type-Options", "nosniff");
      return;
    }
    // Rendered only after the address checks, so a refused request costs no rendering.
    ctx.Data(200, std::string(metrics::Registry::kContentType), registry.Render());
    ctx.response().headers().set("Cache-Control", "no-store");
  };
}

}  // namespace vardelle::api
