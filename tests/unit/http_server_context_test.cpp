/*
 * Checks the per-request context without a server or a router: requests are built by hand and
 * passed straight to it. The first tests read data out of the request, namely query values,
 * unescaped text, headers and route parameters. The chain test starts a context on a list of
 * handlers and follows the order in which they run, and the last ones cover the stored values and
 * the calls that write a response.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "http/context.h"

namespace vardelle::http {
namespace {

// Only the raw query is filled in; the context takes over the request, so the result can be used
// as a temporary.
Context WithQuery(std::string raw_query) {
  Request req;
  req.raw_query = std::move(raw_query);
  return Context(std::move(req));
}

TEST(HttpContextTest, QueryTakesTheFirstWellFormedValue) {
  struct Case {
    std::string raw;
    std::string key;
    std::optional<std::string> want;
  };
  // A pair with a broken escape or a semicolon is skipped as a whole, and the search goes on:
  // "a=%zz&a=ok" gives "ok". Only the first equals sign splits a pair, so "a=1=2" gives "1=2". A
  // key without a value gives an empty string, which differs from the nullopt of an absent key.
  const Case cases[] = {
      {"a=1&b=2", "b", "2"},
      {"a=1&a=2", "a", "1"},
      {"a=x+y%20z", "a", "x y z"},
      {"a%20b=1", "a b", "1"},
      {"a", "a", ""},
      {"a=", "a", ""},
      {"&&a=1&", "a", "1"},
      {"a=1=2", "a", "1=2"},
      {"b=1", "a", std::nullopt},
      {"", "a", std::nullopt},
      {"a=%zz&a=ok", "a", "ok"},
      {"a=%2&a=ok", "a", "ok"},
      {"%zz=1&a=2", "a", "2"},
      {"a=1;b=2", "a", std::nullopt},
      {"x=1;y&a=3", "a", "3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw + " / " + c.key);
    EXPECT_EQ(WithQuery(c.raw).Query(c.key), c.want);
  }
}

TEST(HttpContextTest, UnescapeKeepsPlusInPathsOnly) {
  struct Case {
    std::string in;
    Decoding mode;
    std::optional<std::string> want;
  };
  // Plus turns into a space in query mode only, and hex digits may be in either case. An
  // incomplete or invalid escape fails the whole text instead of being copied through. The zero
  // byte is built with an explicit length because a plain literal would end before it.
  const Case cases[] = {
      {"/a+b%2Fc", Decoding::kPath, "/a+b/c"},
      {"a+b%2fc", Decoding::kQuery, "a b/c"},
      {"%41%62", Decoding::kPath, "Ab"},
      {"%00", Decoding::kPath, std::string(1, '\0')},
      {"100%", Decoding::kQuery, std::nullopt},
      {"%4", Decoding::kPath, std::nullopt},
      {"%g1", Decoding::kPath, std::nullopt},
      {"", Decoding::kPath, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Unescape(c.in, c.mode), c.want);
  }
}

TEST(HttpContextTest, HeaderIsCaseInsensitiveAndFirst) {
  Request req;
  req.headers.insert("X-Key", "one");
  req.headers.insert("x-key", "two");
  const Context ctx(std::move(req));
  EXPECT_EQ(ctx.Header("x-KEY"), "one");
  // A missing header reads as an empty string, so callers cannot tell it from one sent empty.
  EXPECT_EQ(ctx.Header("Missing"), "");
}

TEST(HttpContextTest, ParamNamesARouteSegment) {
  Context ctx{Request{}};
  // An empty chain is enough, because Start alone makes the parameters readable and Next is not
  // called.
  const HandlersChain chain;
  ctx.Start(&chain, {{"id", "42"}, {"name", "x"}});
  EXPECT_EQ(ctx.Param("id"), "42");
  EXPECT_EQ(ctx.Param("name"), "x");
  EXPECT_EQ(ctx.Param("other"), "");
}

// How one step of a test chain behaves.
enum class Step {
  kPlain,      // records its name
  kWrap,       // records its name, calls Next, records its name again with '
  kAbort,      // records its name and aborts
  kWrapAbort,  // calls Next, then aborts
};

TEST(HttpContextTest, NextAndAbortFollowTheChainIndex) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string trace;
    bool aborted;
  };
  // Plain steps do not call Next, yet the ones after them run, so Next itself walks the rest of
  // the chain. A wrapper's second mark comes after everything its own Next call ran, which makes
  // nested wrappers close in reverse order: 0 1 2 1' 0'.
  const Case cases[] = {
      {"plain steps all run", {Step::kPlain, Step::kPlain, Step::kPlain}, "0 1 2", false},
      {"wrapper sees the rest first", {Step::kWrap, Step::kPlain, Step::kPlain}, "0 1 2 0'", false},
      {"nested wrappers", {Step::kWrap, Step::kWrap, Step::kPlain}, "0 1 2 1' 0'", false},
      {"abort stops after the step", {Step::kAbort, Step::kPlain, Step::kPlain}, "0", true},
      {"abort inside a wrapper", {Step::kWrap, Step::kAbort, Step::kPlain}, "0 1 0'", true},
      {"abort after the rest ran", {Step::kWrapAbort, Step::kPlain}, "0 1 0'", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string trace;
    // Holds the trace by reference, so the copies captured by the steps below all append to the
    // same string.
    auto record = [&trace](std::string s) {
      if (!trace.empty()) trace += ' ';
      trace += s;
    };
    HandlersChain chain;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const std::string name = std::to_string(i);
      switch (c.steps[i]) {
        case Step::kPlain:
          chain.push_back([=](Context&) { record(name); });
          break;
        case Step::kWrap:
          chain.push_back([=](Context& ctx) {
            record(name);
            ctx.Next();
            record(name + "'");
          });
          break;
        case Step::kAbort:
          chain.push_back([=](Context& ctx) {
            record(name);
            ctx.Abort();
          });
          break;
        case Step::kWrapAbort:
          // Aborting this late cannot undo steps that have already run; it only leaves the context
          // marked as aborted.
          chain.push_back([=](Context& ctx) {
            record(name);
            ctx.Next();
            record(name + "'");
            ctx.Abort();
          });
          break;
      }
    }
    Context ctx{Request{}};
    ctx.Start(&chain, {});
    ctx.Next();
    EXPECT_EQ(trace, c.trace);
    EXPECT_EQ(ctx.IsAborted(), c.aborted);
  }
}

// Setting a name again replaces its value. A typed read needs the exact stored type and gives a
// null pointer on a mismatch, just as an untyped read does for an unknown name.
TEST(HttpContextTest, ValuesAreReplacedAndTyped) {
  Context ctx{Request{}};
  ctx.Set("adminID", std::uint64_t{7});
  ctx.Set("role", std::string("operator"));
  ctx.Set("adminID", std::uint64_t{9});
  ASSERT_NE(ctx.GetAs<std::uint64_t>("adminID"), nullptr);
  EXPECT_EQ(*ctx.GetAs<std::uint64_t>("adminID"), 9u);
  EXPECT_EQ(*ctx.GetAs<std::string>("role"), "operator");
  EXPECT_EQ(ctx.GetAs<int>("role"), nullptr);
  EXPECT_EQ(ctx.Get("missing"), nullptr);
}

TEST(HttpContextTest, WritersSetStatusTypeAndBody) {
  Context json{Request{}};
  boost::json::object o;
  o["status"] = "ok";
  json.JSON(201, o);
  EXPECT_EQ(json.response().status(), 201u);
  EXPECT_EQ(json.response().headers()["Content-Type"], "application/json; charset=utf-8");
  EXPECT_EQ(json.response().body(), R"({"status":"ok"})");
  EXPECT_TRUE(json.response().written());

  Context data{Request{}};
  data.Data(202, "text/plain", "x");
  EXPECT_EQ(data.response().headers()["Content-Type"], "text/plain");
  EXPECT_EQ(data.response().body(), "x");
  EXPECT_TRUE(data.response().written());

  Context status{Request{}};
  // The earlier body shows that Status clears what was set before, so a 204 does not go out with
  // leftover content.
  status.response().SetBody("stale");
  status.Status(204);
  EXPECT_EQ(status.response().status(), 204u);
  EXPECT_EQ(status.response().body(), "");
  EXPECT_TRUE(status.response().written());
}

}  // namespace
}  // namespace vardelle::http
