/*
 * Assembles the complete HTTP surface: global steps, open endpoints, the client API, the admin API
 * and the console as fallback. Each route's chain runs from the global steps through its group's
 * guards to a bound handler method. Registration order matters in two places: the global steps
 * nest in the order they are added, and the metrics are bound once the routes exist. The steps
 * hold references to the handlers and services, which therefore have to outlive the router.
 */
#include "api/router.h"

#include <chrono>

#include <boost/json/object.hpp>

#include "api/console.h"
#include "api/ops.h"
#include "api/middleware/appkey.h"
#include "api/middleware/auth.h"
#include "api/middleware/cors.h"
#include "api/middleware/logger.h"
#include "api/middleware/metrics.h"
#include "api/middleware/ratelimit.h"
#include "api/middleware/recovery.h"
#include "api/openapi.h"
#include "auth/roles.h"
#include "http/gzip.h"
#include "http/inflate.h"
#include "ingest/batch.h"
#include "response/response.h"

namespace vardelle::api {
namespace {

using std::chrono::seconds;

// Consults no store, so it says only that the process answers; /ready covers the databases.
void Health(http::Context& ctx) {
  boost::json::object body;
  body["status"] = "ok";
  ctx.JSON(200, body);
}

// Binds a member function of a handler that outlives the router.
template <typename H>
http::HandlerFunc Bind(H& handler, void (H::*method)(http::Context&)) {
  // Captures the handler by reference and the method pointer by value; the handler is not copied,
  // so its state is shared by all requests.
  return [&handler, method](http::Context& ctx) { (handler.*method)(ctx); };
}
// Serves const methods, which the overload above cannot take because constness is part of a member
// pointer's type.
template <typename H>
http::HandlerFunc Bind(const H& handler, void (H::*method)(http::Context&) const) {
  return [&handler, method](http::Context& ctx) { (handler.*method)(ctx); };
}

// A compressed body that cannot be taken: 415 for a coding the server does not undo, the
// decoding's own text otherwise.
constexpr response::Answers kBodyDecodingAnswers{.overrides = {{http::kErrUnsupportedEncoding, 415}}};

// Compressed bodies on a client route; one that inflates past the limit gets the route's own
// 413 answer.
http::BodyDecoding Inflating(const ErrorKind& too_large) {
  // The error kind is kept by reference, so pass a constant of static lifetime; a temporary would
  // dangle once set-up ends.
  return {.inflate = true, .refuse = [&too_large](http::Context& ctx, const Error& error) {
            // Only the size failure is replaced by the route's own error. Others keep their text,
            // and an unsupported coding gets 415 through the overrides.
            response::Fail(ctx, error.Is(http::kErrInflatedTooLarge) ? Error(too_large) : error,
                           kBodyDecodingAnswers);
          }};
}

}  // namespace

std::unique_ptr<http::Router> Router::Setup(std::string_view log_level) const {
  auto r = std::make_unique<http::Router>();
  // Outermost: counts the status that the recovery step answers as well.
  r->Use(middleware::Metrics(request_metrics));
  // Encloses the logger, CORS, compression and the route's own steps, so an exception from any of
  // these still ends in a 500.
  r->Use(middleware::Recovery());
  r->Use(middleware::Logger(log_level));
  // Comes before the group guards, because a browser's preflight carries neither key nor token and
  // has to be answered without them.
  r->Use(middleware::CORS());
  r->Use(http::Gzip());

  // Builds a constant object and waits for nothing, hence the non-blocking mark; /ready below goes
  // without it because it checks the stores.
  r->Root().GET("/health", Health, {.blocking = false});
  r->Root().GET("/ready", Ready(readiness));
  r->Root().GET("/metrics", Metrics(metrics, metrics_allow, proxies));

  // Game clients: the key first, so a wrong key never counts against the limit.
  auto client = r->NewGroup("/api/v1", {middleware::AppKey(ingest_config.app_key)});
  // The scope is part of the Redis key, so each of the three client routes has its own allowance
  // and frequent heartbeats cannot use up the one for events. The limit counts requests, not the
  // events inside a batch.
  client.Handle(http::Verb::post, "/events",
                {middleware::RateLimit(redis, {.scope = "events", .window = seconds(60),
                                               .limit = ingest_config.events_per_min, .registry = &metrics}),
                 Bind(ingest, &ingest::Handler::Events)},
                {.body_limit = ingest::kEventsBodyLimit, .decode_body = Inflating(ingest::kErrBodyTooLarge)});
  // The body limit and the too-large error belong together: Inflating answers with the error of
  // this route when the inflated body passes the limit.
  client.Handle(http::Verb::post, "/heartbeat",
                {middleware::RateLimit(redis, {.scope = "heartbeat", .window = seconds(60),
                                               .limit = ingest_config.heartbeat_per_min, .registry = &metrics}),
                 Bind(ingest, &ingest::Handler::Heartbeat)},
                {.body_limit = ingest::kHeartbeatBodyLimit, .decode_body = Inflating(ingest::kErrHeartbeatTooLarge)});
  // Windows are 600 seconds long and aligned to the epoch: Unix times 1200 to 1799 share window
  // number 2, and at 1800 a client starts again from zero. The sink is created per request by the
  // same handler that later processes the feedback.
  client.Handle(http::Verb::post, "/feedback",
                {middleware::RateLimit(redis, {.scope = "feedback", .window = seconds(600),
                                               .limit = ingest_config.feedback_per_10min, .registry = &metrics}),
                 Bind(ingest, &ingest::Handler::Feedback)},
                {.body_limit = ingest::kFeedbackBodyLimit,
                 .body_sink = [&handler = ingest](const http::Context& ctx) { return handler.NewFeedbackSink(ctx); },
                 .decode_body = Inflating(ingest::kErrFeedbackTooLarge)});

  // The console's API.
  auto admin = r->NewGroup("/admin/api");
  // Registered outside the signed-in group, since a caller who logs in has no token yet.
  admin.POST("/auth/login", Bind(auth, &auth::Handler::PasswordLogin));
  // Open like the log-in: it tells no more than the repository does, and tools fetch it
  // without a token.
  admin.GET("/openapi.json", OpenApiDocument(embedded::kApiDocs), {.blocking = false});

  // The empty prefix leaves the paths as they are and only adds the token guard. The
  // role-restricted groups below are derived from this one, because RequireRole needs the role
  // that Auth stores.
  auto signed_in = admin.SubGroup("", {middleware::Auth(jwt, identities)});
  signed_in.GET("/auth/profile", Bind(auth, &auth::Handler::GetProfile));
  signed_in.PUT("/auth/password", Bind(auth, &auth::Handler::SetPassword));
  signed_in.GET("/sys-config", Bind(sysconfig, &sysconfig::Handler::Get), {.blocking = false});

  // One guard covers the whole group, so a route added here is restricted without further work,
  // while one added directly to signed_in is open to any signed-in account.
  auto accounts = signed_in.SubGroup("/admins", {middleware::RequireRole(auth::kRoleSuperAdmin)});
  accounts.POST("", Bind(auth, &auth::Handler::CreateAdmin));
  accounts.GET("", Bind(auth, &auth::Handler::ListAdmins));
  // Metrics are labelled with the pattern, not the actual path, so requests for ids 7 and 8 share
  // one series and the number of series stays fixed.
  accounts.DELETE_("/:id", Bind(auth, &auth::Handler::DeleteAdmin));
  accounts.PUT("/:id/role", Bind(auth, &auth::Handler::UpdateRole));
  accounts.PUT("/:id/password", Bind(auth, &auth::Handler::ResetPassword));

  auto demo_group = signed_in.SubGroup("/demo-data", {middleware::RequireRole(auth::kRoleSuperAdmin)});
  demo_group.POST("", Bind(demo, &demo::Handler::Seed));
  demo_group.DELETE_("", Bind(demo, &demo::Handler::Purge));

  // The viewer level is the widest of the three, so operators and super admins pass as well.
  auto dashboard_group = signed_in.SubGroup("/dashboard", {middleware::RequireRole(auth::kRoleViewer)});
  dashboard_group.GET("/overview", Bind(dashboard, &dashboard::Handler::GetOverview));
  dashboard_group.GET("/chart", Bind(dashboard, &dashboard::Handler::GetChart));
  dashboard_group.GET("/errors", Bind(dashboard, &dashboard::Handler::GetErrors));
  dashboard_group.GET("/versions", Bind(dashboard, &dashboard::Handler::GetVersions));
  dashboard_group.GET("/gameplay", Bind(dashboard, &dashboard::Handler::GetGameplay));
  dashboard_group.GET("/quality", Bind(dashboard, &dashboard::Handler::GetQuality));

  // Applies to reading too: a viewer gets 403 even for the list.
  auto desk = signed_in.SubGroup("/feedbacks", {middleware::RequireRole(auth::kRoleOperator)});
  desk.GET("", Bind(feedback, &feedback::Handler::List));
  desk.GET("/:id", Bind(feedback, &feedback::Handler::Get));
  desk.GET("/:id/screenshot", Bind(feedback, &feedback::Handler::Screenshot));
  desk.POST("/:id/reply", Bind(feedback, &feedback::Handler::Reply));
  desk.PUT("/:id/status", Bind(feedback, &feedback::Handler::UpdateStatus));

  // Takes the requests no route matched. The body limit is 65536 bytes, and the files come from
  // the tree built into the program.
  r->NoRoute(Console(embedded::kWebDist), {.body_limit = 64 * 1024, .blocking = false});
  // Has to follow the last registration: Bind creates series for the routes present now, and a
  // later route would have a number past the end and be counted as unmatched. Bind appends, so a
  // second Setup with the same request_metrics would add the series again.
  request_metrics.Bind(*r, metrics);
  return r;
}

}  // namespace vardelle::api
