/*
 * Checks how the embedded web console answers GET requests, using a fixed tree of three small
 * files. Each test asks Get for a path; it runs the Console handler in a fresh request context and
 * returns a copied status, body and headers. Paths that match no file get the start page, asset
 * files get long-lived caching, and two special paths get redirects.
 */
#include "api/console.h"

#include <gtest/gtest.h>

#include <string>

#include "http/context.h"

namespace vardelle::api {
namespace {

const common::EmbeddedFile kFiles[] = {
    {"assets/app-1a2b.css", "body{}"},
    {"assets/index-9f8e.js", "console.log(1)"},
    {"index.html", "<!doctype html><title>start</title>"},
};
const common::EmbeddedTree kTree{kFiles};

struct Answer {
  unsigned status;
  std::string body;
  std::string cache_control;
  std::string content_type;
  std::string location;
};

Answer Get(std::string path) {
  http::Request req;
  req.method = http::Verb::get;
  req.method_text = "GET";
  req.path = path;
  req.target = path;
  http::Context ctx(std::move(req));
  // Built on the first call and then reused; static storage also keeps the chain alive while the
  // context holds a pointer to it.
  static const http::HandlersChain chain = {Console(kTree)};
  ctx.Start(&chain, {});
  ctx.Next();
  const auto& h = ctx.response().headers();
  // Copies the values into owned strings, because the context and its response die when this
  // function returns.
  return {ctx.response().status(), std::string(ctx.response().body()),
          std::string(h["Cache-Control"]), std::string(h["Content-Type"]), std::string(h["Location"])};
}

TEST(ConsoleTest, UnknownPathsGetTheStartPageRevalidated) {
  // A missing asset such as /assets/old-123.js also gets 200 with the page, not a 404.
  for (const char* path : {"/", "/dashboard", "/admin/api/nothing", "/assets/", "/assets/old-123.js",
                           "/../index.html", "/assets/../index.html", "//index.html", "/a//b"}) {
    SCOPED_TRACE(path);
    Answer a = Get(path);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.body, "<!doctype html><title>start</title>");
    EXPECT_EQ(a.cache_control, "no-cache");
    EXPECT_EQ(a.content_type, "text/html; charset=utf-8");
  }
}

TEST(ConsoleTest, AssetsAreCachedForAYear) {
  Answer css = Get("/assets/app-1a2b.css");
  EXPECT_EQ(css.status, 200u);
  EXPECT_EQ(css.body, "body{}");
  EXPECT_EQ(css.content_type, "text/css; charset=utf-8");
  // 31536000 seconds is 365 * 86400.
  EXPECT_EQ(css.cache_control, "public, max-age=31536000, immutable");

  Answer js = Get("/assets/index-9f8e.js");
  EXPECT_EQ(js.content_type, "text/javascript; charset=utf-8");
}

TEST(ConsoleTest, IndexAndDirectoryRedirects) {
  Answer index = Get("/index.html");
  EXPECT_EQ(index.status, 301u);
  // The targets are relative: "./" seen from /index.html leads to "/", and "assets/" seen from
  // /assets leads to "/assets/".
  EXPECT_EQ(index.location, "./");

  Answer dir = Get("/assets");
  EXPECT_EQ(dir.status, 301u);
  EXPECT_EQ(dir.location, "assets/");
}

}  // namespace
}  // namespace vardelle::api
