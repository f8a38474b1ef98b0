/*
 * Tests routing in two steps: Find turns a method and path into a Match, and Serve, or the pair
 * ServeHead and ServeBody, runs that match on a Context. Most tests go through Dispatch and
 * compare status, body and Location, while the middleware tests record the order of steps in a
 * shared trace. Further tests cover the redirect between paths that differ by a trailing slash,
 * body limits and refused registrations. Handlers write their own name, so the body shows which
 * route answered.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace vardelle::http {
namespace {

// Holds copies of what the tests compare, since the Context that owns the response is gone once
// Dispatch returns.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::string location;
  std::string content_type;
};

// Runs one request the way a caller would: Find first, then Serve with the same context. The path
// is looked up through ctx.path() because the string given here has been moved into the request by
// then.
Answer Dispatch(const Router& router, Verb method, std::string path, std::string query = "") {
  Request req;
  req.method = method;
  req.path = std::move(path);
  req.raw_query = std::move(query);
  Context ctx(std::move(req));
  Match m = router.Find(method, ctx.path());
  router.Serve(ctx, m);
  // Indexing a missing field gives an empty string, so "" in an Answer also stands for a header
  // that was not set.
  const auto& h = ctx.response().headers();
  return {ctx.response().status(), std::string(ctx.response().body()), std::string(h["Location"]),
          std::string(h["Content-Type"])};
}

// Writes its name and the `id` parameter, if any.
HandlerFunc Named(std::string name) {
  // The name is captured by copy because the router keeps the handler long after this call has
  // returned.
  return [name](Context& ctx) {
    std::string body = name;
    if (!ctx.Param("id").empty()) body += " id=" + std::string(ctx.Param("id"));
    ctx.Data(200, "text/plain", body);
  };
}

// The service's own shapes: exact paths, `:id` segments, a literal beside a parameter.
class RouterTest : public ::testing::Test {
 protected:
  // The routes overlap on purpose. "/feedbacks/latest" also fits "/feedbacks/:id", and it is
  // registered after it, so a router that took the first fit in order of registration would fail
  // the table below.
  void SetUp() override {
    Group root = router_.Root();
    root.GET("/health", Named("health"));
    Group api = router_.NewGroup("/api/v1");
    api.POST("/events", Named("events"));
    Group admin = router_.NewGroup("/admin/api");
    admin.GET("/admins", Named("list admins"));
    admin.POST("/admins", Named("create admin"));
    admin.DELETE_("/admins/:id", Named("delete admin"));
    admin.PUT("/admins/:id/role", Named("role"));
    admin.GET("/feedbacks/:id", Named("feedback"));
    admin.GET("/feedbacks/latest", Named("latest"));
    admin.GET("/feedbacks/:id/screenshot", Named("screenshot"));
    // "/feedbacks/latest/screenshot" fits this route and the ":id/screenshot" one. The literal
    // "latest" comes at the earlier segment and decides, so the handler sees id=screenshot.
    admin.GET("/feedbacks/latest/:id", Named("latest by"));
    // Registered with the slash, so here "/files" is the twin that gets redirected.
    root.GET("/files/", Named("files"));
    // Answers 200 like the routes do, so in the table an unmatched path shows only by the body
    // "console".
    router_.NoRoute(Named("console"));
  }

  Router router_;
};

TEST_F(RouterTest, ResolvesMethodAndPathPerTable) {
  struct Case {
    Verb method;
    std::string path;
    std::string query;
    unsigned status;
    std::string body;      // checked when not a redirect
    std::string location;  // checked for redirects
  };
  // The order of decisions can be read off "/admin/api/admins/". No route has that exact path, so
  // the path without the slash is tried for the same method: GET finds one and gets 301, POST gets
  // 307, while DELETE and PUT have nothing at "/admin/api/admins" and fall through to the console.
  // Only one slash is added or removed, so "/health//" is not redirected.
  const Case cases[] = {
      {Verb::get, "/health", "", 200, "health", ""},
      {Verb::post, "/api/v1/events", "", 200, "events", ""},
      // A path that exists only for other methods is unmatched, not 405.
      {Verb::get, "/api/v1/events", "", 200, "console", ""},
      {Verb::head, "/health", "", 200, "console", ""},
      {Verb::unknown, "/health", "", 200, "console", ""},
      {Verb::get, "/api/v1/unknown", "", 200, "console", ""},
      {Verb::get, "/admin/api/nothing", "", 200, "console", ""},
      {Verb::get, "/Health", "", 200, "console", ""},
      {Verb::get, "/", "", 200, "console", ""},
      {Verb::get, "", "", 200, "console", ""},
      {Verb::get, "*", "", 200, "console", ""},
      {Verb::get, "/admin/api/admins", "", 200, "list admins", ""},
      {Verb::post, "/admin/api/admins", "", 200, "create admin", ""},
      {Verb::delete_, "/admin/api/admins/7", "", 200, "delete admin id=7", ""},
      {Verb::put, "/admin/api/admins/42/role", "", 200, "role id=42", ""},
      // A parameter is one non-empty segment.
      {Verb::delete_, "/admin/api/admins/", "", 200, "console", ""},
      {Verb::put, "/admin/api/admins//role", "", 200, "console", ""},
      {Verb::delete_, "/admin/api/admins/7/8", "", 200, "console", ""},
      // A literal segment wins over a parameter at the same place.
      {Verb::get, "/admin/api/feedbacks/latest", "", 200, "latest", ""},
      {Verb::get, "/admin/api/feedbacks/12", "", 200, "feedback id=12", ""},
      {Verb::get, "/admin/api/feedbacks/12/screenshot", "", 200, "screenshot id=12", ""},
      {Verb::get, "/admin/api/feedbacks/latest/screenshot", "", 200, "latest by id=screenshot", ""},
      {Verb::get, "/admin/api/feedbacks/latest/7", "", 200, "latest by id=7", ""},
      {Verb::get, "/files/", "", 200, "files", ""},
      // Trailing-slash twins: 301 for GET, 307 otherwise, query kept.
      {Verb::get, "/admin/api/admins/", "", 301, "", "/admin/api/admins"},
      {Verb::post, "/admin/api/admins/", "a=1&b=x%20y", 307, "", "/admin/api/admins?a=1&b=x%20y"},
      {Verb::get, "/health/", "full=1", 301, "", "/health?full=1"},
      {Verb::delete_, "/admin/api/admins/7/", "", 307, "", "/admin/api/admins/7"},
      {Verb::get, "/admin/api/feedbacks/12/screenshot/", "", 301, "", "/admin/api/feedbacks/12/screenshot"},
      {Verb::get, "/files", "", 301, "", "/files/"},
      // The redirect target is re-encoded from the decoded path.
      {Verb::get, "/admin/api/feedbacks/a b?#/", "", 301, "", "/admin/api/feedbacks/a%20b%3F%23"},
      // The twin must exist for the same method.
      {Verb::put, "/admin/api/admins/", "", 200, "console", ""},
      {Verb::get, "/health//", "", 200, "console", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(to_string(c.method)) + " " + c.path + "?" + c.query);
    const Answer a = Dispatch(router_, c.method, c.path, c.query);
    EXPECT_EQ(a.status, c.status);
    // Only the target is compared for redirects; their bodies have a test of their own. For the
    // other rows an empty Location shows that no redirect was sent.
    if (c.status == 301 || c.status == 307) {
      EXPECT_EQ(a.location, c.location);
    } else {
      EXPECT_EQ(a.body, c.body);
      EXPECT_EQ(a.location, "");
    }
  }
}

TEST_F(RouterTest, FindReportsKindParamsAndRedirectStatus) {
  // Find needs no Context, so its result can be checked without running a handler. Parameters come
  // as pairs of name and value.
  Match route = router_.Find(Verb::put, "/admin/api/admins/5/role");
  EXPECT_EQ(route.kind, Match::Kind::kRoute);
  ASSERT_EQ(route.params.size(), 1u);
  EXPECT_EQ(route.params[0].first, "id");
  EXPECT_EQ(route.params[0].second, "5");

  Match exact = router_.Find(Verb::get, "/health");
  EXPECT_EQ(exact.kind, Match::Kind::kRoute);
  EXPECT_TRUE(exact.params.empty());

  Match redirect = router_.Find(Verb::post, "/api/v1/events/");
  EXPECT_EQ(redirect.kind, Match::Kind::kRedirect);
  // 307 makes the client repeat the POST with its body, while after a 301 many clients switch to
  // GET.
  EXPECT_EQ(redirect.redirect_status, 307u);
  EXPECT_EQ(redirect.location, "/api/v1/events");

  Match fallback = router_.Find(Verb::get, "/dashboard");
  EXPECT_EQ(fallback.kind, Match::Kind::kFallback);
  // An unmatched path still yields something to run, so callers need not treat the fallback as a
  // null case.
  EXPECT_NE(fallback.chain, nullptr);
}

TEST_F(RouterTest, RedirectBodyIsALinkForGetAndEmptyOtherwise) {
  // The query goes into the href as sent, so it has to be escaped for HTML: q=<x> becomes
  // q=&lt;x&gt;. Without that the brackets would end up as markup in the page.
  const Answer get = Dispatch(router_, Verb::get, "/admin/api/admins/", "q=<x>");
  EXPECT_EQ(get.body, "<a href=\"/admin/api/admins?q=&lt;x&gt;\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(get.content_type, "text/html; charset=utf-8");

  const Answer post = Dispatch(router_, Verb::post, "/admin/api/admins/");
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(post.content_type, "");
}

TEST(RouterMiddleware, GlobalThenGroupThenHandlerAndNotForRedirects) {
  std::vector<std::string> trace;
  // Builds a step that records its name on the way in and "/name" once Next has returned, so a
  // trace reads like nested brackets. The name is copied into the step, but the trace is held by
  // reference and must outlive the router.
  auto step = [&trace](std::string name) {
    return [&trace, name](Context& ctx) {
      trace.push_back(name);
      ctx.Next();
      trace.push_back("/" + name);
    };
  };
  Router router;
  // Global steps are added before any route, because Use throws once a route exists.
  router.Use(step("recovery"));
  router.Use(step("logger"));
  Group admin = router.NewGroup("/admin/api", {step("auth")});
  // A subgroup extends both the prefix and the steps of its parent: the route below lives at
  // "/admin/api/dashboard/overview" and runs auth before role.
  Group dashboard = admin.SubGroup("/dashboard", {step("role")});
  dashboard.GET("/overview", [&trace](Context& ctx) {
    trace.push_back("overview");
    ctx.Status(200);
  });
  router.NoRoute([&trace](Context& ctx) {
    trace.push_back("console");
    ctx.Status(200);
  });

  struct Case {
    Verb method;
    std::string path;
    std::vector<std::string> want;
  };
  // Group steps belong to routes, not to path prefixes. "/admin/api/unknown" lies under the admin
  // prefix, yet auth does not run for it.
  const Case cases[] = {
      {Verb::get, "/admin/api/dashboard/overview",
       {"recovery", "logger", "auth", "role", "overview", "/role", "/auth", "/logger", "/recovery"}},
      // Unmatched requests get the global middleware only, then the fallback.
      {Verb::get, "/admin/api/unknown", {"recovery", "logger", "console", "/logger", "/recovery"}},
      {Verb::post, "/admin/api/dashboard/overview", {"recovery", "logger", "console", "/logger", "/recovery"}},
      // Redirects are answered by the router alone.
      {Verb::get, "/admin/api/dashboard/overview/", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The handlers share one trace across all rows, so it has to start empty for each request.
    trace.clear();
    Dispatch(router, c.method, c.path);
    EXPECT_EQ(trace, c.want);
  }
}

TEST(RouterMiddleware, AbortStopsTheRestOfTheChainButEarlierStepsFinish) {
  std::vector<std::string> trace;
  Router router;
  // Does its work only after Next, so it shows that control still comes back through the earlier
  // steps and that they see the final status, 401.
  router.Use([&trace](Context& ctx) {
    ctx.Next();
    trace.push_back("global after " + std::to_string(ctx.response().status()));
  });
  auto guard = [&trace](Context& ctx) {
    trace.push_back("guard");
    ctx.Data(401, "application/json", "{}");
    // Returning is not enough to stop a chain. The "limit" step in the head-run test below returns
    // without calling Next, and the steps after it still run; Abort is what keeps `second` and the
    // handler out.
    ctx.Abort();
  };
  auto second = [&trace](Context& ctx) {
    trace.push_back("second");
    ctx.Next();
  };
  // Handle takes the whole chain for the route, with the handler as its last entry.
  router.Root().Handle(Verb::get, "/secret", {guard, second, [&trace](Context& ctx) {
                                                trace.push_back("handler");
                                                ctx.Status(200);
                                              }});
  const Answer a = Dispatch(router, Verb::get, "/secret");
  EXPECT_EQ(a.status, 401u);
  EXPECT_EQ(trace, (std::vector<std::string>{"guard", "global after 401"}));
}

// A request can be served in two runs on one Context. ServeHead runs everything up to the handler
// and tells whether it may go on; ServeBody then runs the global steps again and the handler, but
// not the guards. This lets guards refuse a request before its body is there.
TEST(RouterMiddleware, HeadRunStopsBeforeTheHandlerAndTheBodyRunSkipsTheGuards) {
  std::vector<std::string> trace;
  Router router;
  // A wrapping global step, like the access log: its after-work belongs to the last run.
  router.Use([&](Context& ctx) {
    trace.push_back("wrap");
    ctx.Next();
    // Global steps run in both halves, so work that must happen once per request, such as logging
    // the status, has to ask Suspended() first.
    trace.push_back(ctx.Suspended() ? "wrap:suspended" : "wrap:done " + std::to_string(ctx.response().status()));
  });
  // Refuses by answering 401 and aborting, which makes ServeHead return false. On success it
  // leaves a value on the context, and the handler reads that value in the second run.
  const HandlerFunc key = [&](Context& ctx) {
    trace.push_back("key");
    if (ctx.Header("X-Key").empty()) {
      ctx.Data(401, "text/plain", "no key");
      ctx.Abort();
      return;
    }
    ctx.Set("who", std::string("k"));
    ctx.Next();
  };
  Group g = router.NewGroup("/g", {key});
  // The handler's entry joins what must survive from the head run with what arrives later. On
  // "/g/up" there is no parameter x, the body is "body" and who is "k", which gives "handler body
  // k".
  g.Handle(Verb::post, "/up", {[&](Context&) { trace.push_back("limit"); }, [&](Context& ctx) {
             trace.push_back("handler " + std::string(ctx.Param("x")) + ctx.request().body + " " +
                             *ctx.GetAs<std::string>("who"));
             ctx.Data(200, "text/plain", "stored");
           }});
  // The parameter is matched before the head run and read only in the body run, so "handler 7"
  // shows that it was kept in between.
  g.POST("/p/:x", [&](Context& ctx) {
    trace.push_back("handler " + std::string(ctx.Param("x")));
    ctx.Status(200);
  });
  // Has no steps besides the global one, for the HasGuards check at the end.
  router.Root().POST("/plain", [&](Context& ctx) { ctx.Status(200); });

  struct Case {
    const char* what;
    std::string path;
    bool key;
    bool passes;
    std::vector<std::string> head;
    std::vector<std::string> body;  // after ServeBody, when the head run passed
    std::string substitute;         // non-empty: ServeBody gets an answer in the handler's place
  };
  // In the row answered instead, the guards pass as usual but the substitute runs in the handler's
  // place, so the trace has "busy" where "handler" would be. The refused row ends as done with 401
  // and not as suspended, since the guard has answered. For the redirect even the global step
  // stays silent.
  const Case cases[] = {
      {"passes", "/g/up", true, true, {"wrap", "key", "limit", "wrap:suspended"},
       {"wrap", "handler body k", "wrap:done 200"}, ""},
      {"refused by the guard", "/g/up", false, false, {"wrap", "key", "wrap:done 401"}, {}, ""},
      {"parameters survive", "/g/p/7", true, true, {"wrap", "key", "wrap:suspended"},
       {"wrap", "handler 7", "wrap:done 200"}, ""},
      {"answered instead", "/g/up", true, true, {"wrap", "key", "limit", "wrap:suspended"},
       {"wrap", "busy", "wrap:done 503"}, "busy"},
      {"redirect", "/g/up/", true, false, {}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trace.clear();
    Request req;
    req.method = Verb::post;
    req.path = c.path;
    if (c.key) req.headers.set("X-Key", "1");
    Context ctx(std::move(req));
    Match m = router.Find(Verb::post, ctx.path());
    // Each route under "/g" inherits the key guard, so here having guards is the same as being a
    // route; the redirect row has none.
    EXPECT_EQ(router.HasGuards(m), m.kind == Match::Kind::kRoute);
    EXPECT_EQ(router.ServeHead(ctx, m), c.passes);
    EXPECT_EQ(trace, c.head);
    // When ServeHead returns false the request is finished, and ServeBody must not be called.
    if (!c.passes) continue;
    trace.clear();
    // Filled in only between the two runs, as for a body that is read after the guards have
    // passed.
    ctx.request().body = "body";
    // Left empty, it makes ServeBody run the route's own handler.
    HandlerFunc instead;
    if (!c.substitute.empty()) {
      instead = [&](Context& x) {
        trace.push_back(c.substitute);
        x.Status(503);
      };
    }
    router.ServeBody(ctx, instead);
    // Stays true after the body run, so a caller can tell later that the second half took place.
    EXPECT_TRUE(ctx.Resumed());
    EXPECT_EQ(trace, c.body);
  }
  Match plain = router.Find(Verb::post, "/plain");
  // Global steps do not count as guards.
  EXPECT_FALSE(router.HasGuards(plain));
}

TEST(RouterFallback, DefaultsToPlainNotFound) {
  Router router;
  // Without NoRoute the router has an answer of its own.
  const Answer a = Dispatch(router, Verb::get, "/anything");
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body, "404 page not found");
}

TEST(RouterLimits, MaxBodyLimitCoversRoutesAndFallback) {
  Router router;
  // The maximum starts at the default even with no routes. 256 * 1024 = 262144 does not lower it,
  // 6 << 20 = 6291456 raises it, and the fallback's 8 << 20 = 8388608 raises it again, so the
  // fallback counts as well.
  EXPECT_EQ(router.MaxBodyLimit(), kDefaultBodyLimit);
  router.Root().POST("/api/v1/events", Named("events"), {.body_limit = 256 * 1024});
  EXPECT_EQ(router.MaxBodyLimit(), kDefaultBodyLimit);
  router.Root().POST("/api/v1/feedback", Named("feedback"), {.body_limit = 6 << 20});
  EXPECT_EQ(router.MaxBodyLimit(), std::size_t{6} << 20);
  router.NoRoute(Named("console"), {.body_limit = 8 << 20, .blocking = false});
  EXPECT_EQ(router.MaxBodyLimit(), std::size_t{8} << 20);

  // A match carries the limit of its own route and not the router-wide maximum.
  EXPECT_EQ(router.Find(Verb::post, "/api/v1/events").options.body_limit, 256u * 1024);
  const Match fallback = router.Find(Verb::get, "/");
  EXPECT_EQ(fallback.options.body_limit, std::size_t{8} << 20);
  EXPECT_FALSE(fallback.options.blocking);
  // A redirect answers at once, with the body limit of the route it points to.
  const Match redirect = router.Find(Verb::post, "/api/v1/events/");
  EXPECT_EQ(redirect.options.body_limit, 256u * 1024);
  EXPECT_FALSE(redirect.options.blocking);
}

TEST(RouterRegistration, RefusesAmbiguousOrMalformedRoutes) {
  struct Case {
    std::string first;
    std::string second;
  };
  // The first three rows clash because parameter names do not count: "/a/:id" and "/a/:name" match
  // the same paths. The others are malformed in themselves: a colon inside a segment, a parameter
  // without a name, the same name twice, no leading slash, and an empty path.
  const Case cases[] = {
      {"/a", "/a"},
      {"/a/:id", "/a/:name"},
      {"/a/:id/", "/a/:x/"},
      {"/a", "/b/x:y"},
      {"/a", "/b/:"},
      {"/a", "/b/:id/:id"},
      {"/a", "relative"},
      {"/a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.second);
    // A new router for each row, so a refusal comes from this pair and not from routes left by an
    // earlier one.
    Router router;
    router.Root().GET(c.first, Named("first"));
    EXPECT_THROW(router.Root().GET(c.second, Named("second")), std::logic_error);
  }
  Router router;
  router.Root().GET("/a", Named("a"));
  // Refused because a route is already registered; global steps have to come first.
  EXPECT_THROW(router.Use(Named("late")), std::logic_error);
  // Verb::unknown stands for whatever method the parser did not recognise, so no route may claim
  // it.
  EXPECT_THROW(router.Root().Handle(Verb::unknown, "/b", {Named("b")}), std::logic_error);
  // Same shape with and without a trailing slash are two routes.
  router.Root().GET("/p/:id", Named("p"));
  EXPECT_NO_THROW(router.Root().GET("/p/:id/", Named("p/")));
}

}  // namespace
}  // namespace vardelle::http
