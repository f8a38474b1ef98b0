/*
 * Runs the gzip compression step against a small handler, one request at a time, and checks the
 * response that is left afterwards. An exchange puts the step and the handler in one chain and
 * runs it inside its constructor, so the answer is final once the object exists. Compressed bodies
 * are decoded again with zlib and compared with the original text. The later tests share one
 * compressor between exchanges to watch its counter and cache, put it under several threads, and
 * call the plain compression function directly at each level it accepts and at some it refuses.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/static_files.h"

namespace vardelle::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The bytes of a gzip stream decoded; fails the test on a malformed stream.
std::string Gunzip(std::string_view in) {
  // Window bits of 15 + 16 make zlib accept a gzip wrapper only, so a zlib or raw deflate body
  // would fail here rather than decode by luck.
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out;
  char buf[16384];
  // The cast is needed because zlib's input pointer is non-const by default; inflate only reads
  // through it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int ret = Z_OK;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    ret = inflate(&z, Z_NO_FLUSH);
    // A stream that is cut short ends here: with no input left and no progress possible, inflate
    // returns Z_BUF_ERROR, so the loop cannot spin forever.
    if (ret != Z_OK && ret != Z_STREAM_END) break;
    // The bytes are appended before the loop condition is tested, so the last, partly filled
    // buffer is kept. With 20000 bytes of text the first round adds 16384 and the second 3616.
    out.append(buf, sizeof buf - z.avail_out);
  } while (ret != Z_STREAM_END);
  EXPECT_EQ(ret, Z_STREAM_END);
  // Decoding stops at the end of the first gzip member, so leftover input means that something was
  // written after it.
  EXPECT_EQ(z.avail_in, 0u) << "trailing bytes after the gzip stream";
  inflateEnd(&z);
  return out;
}

// Builds exactly n bytes of repetitive but not constant text. The numbers run 0, 919, 838 and so
// on, and since 7919 shares no factor with 1000 they repeat only after 1000 lines. The final
// resize cuts the last line wherever n falls.
std::string Text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 7919 % 1000) + " of the body\n";
  s.resize(n);
  return s;
}

// Runs [compression step, handler] on one request, as the router would.
struct Exchange {
  // The context gets the address of the chain, so the chain has to be a member that lives as long
  // as the context does; a copied or moved exchange could leave the context pointing at the old
  // one. It is declared before the context and is therefore also built first.
  Exchange(const HandlerFunc& gzip, Verb method, std::string path, const Headers& headers,
           HandlerFunc handler)
      : chain{gzip, std::move(handler)}, ctx(MakeRequest(method, std::move(path), headers)) {
    ctx.Start(&chain, {});
    ctx.Next();
  }
  static Request MakeRequest(Verb method, std::string path, const Headers& headers) {
    Request req;
    req.method = method;
    req.path = std::move(path);
    // Inserting, unlike setting, keeps repeated names as separate fields.
    for (const auto& [k, v] : headers) req.headers.insert(k, v);
    return req;
  }
  std::string Header(std::string_view name) const {
    const auto& h = ctx.response().headers();
    auto it = h.find(boost::beast::string_view(name.data(), name.size()));
    return it == h.end() ? std::string("<none>") : std::string(it->value());
  }
  bool Compressed() const { return Header("Content-Encoding") == "gzip"; }

  HandlersChain chain;
  Context ctx;
};

// Makes a handler that owns its body and headers, so it may outlive the arguments. The extra
// headers are inserted, so two Vary entries really become two fields.
HandlerFunc Writes(unsigned status, std::string body, Headers extra = {}) {
  return [status, body = std::move(body), extra = std::move(extra)](Context& ctx) {
    for (const auto& [k, v] : extra) ctx.response().headers().insert(k, v);
    ctx.Data(status, "application/json", body);
  };
}

TEST(GzipStep, RequestHeadersAndPathDecideForATextBody) {
  struct Case {
    std::string path;
    Headers headers;
    bool compressed;
  };
  const Case cases[] = {
      {"/assets/index-9f.js", {{"Accept-Encoding", "deflate, gzip;q=1.0, br"}}, true},
      {"/admin/api/dashboard/overview", {{"Accept-Encoding", "gzip"}}, true},
      {"/", {{"Accept-Encoding", "x-gzip"}}, true},
      {"/", {{"Accept-Encoding", "deflate, br"}}, false},
      {"/", {{"Accept-Encoding", "GZIP"}}, false},
      {"/", {}, false},
      {"/", {{"Accept-Encoding", "gzip"}, {"Connection", "Upgrade"}}, false},
      {"/", {{"Accept-Encoding", "gzip"}, {"Connection", "keep-alive, Upgrade"}}, false},
      {"/", {{"Accept-Encoding", "gzip"}, {"Connection", "keep-alive"}}, true},
      {"/shot.png", {{"Accept-Encoding", "gzip"}}, false},
      {"/a/b.gif", {{"Accept-Encoding", "gzip"}}, false},
      {"/a/b.jpeg", {{"Accept-Encoding", "gzip"}}, false},
      {"/a/b.jpg", {{"Accept-Encoding", "gzip"}}, false},
      // Extensions compare exactly, in lower case, on the last segment only.
      {"/a/b.PNG", {{"Accept-Encoding", "gzip"}}, true},
      {"/a/b.pngx", {{"Accept-Encoding", "gzip"}}, true},
      {"/a.png/b", {{"Accept-Encoding", "gzip"}}, true},
      {"/a/b.webp", {{"Accept-Encoding", "gzip"}}, true},
      // A path without an image extension leaves the decision to the answer's type.
      {"/admin/api/feedbacks/3/screenshot", {{"Accept-Encoding", "gzip"}}, true},
  };
  // One handler serves all the cases, so state leaking from one request into the next would show
  // up as a wrong result in a later case.
  const HandlerFunc gzip = Gzip();
  const std::string body = Text(2000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The handler borrows the body by reference, which is fine because it runs and finishes inside
    // the constructor.
    Exchange ex(gzip, Verb::get, c.path, c.headers,
                [&body](Context& ctx) { ctx.Data(200, "text/javascript; charset=utf-8", body); });
    EXPECT_EQ(ex.Compressed(), c.compressed);
    // When the request itself rules gzip out, the step is expected to leave no trace: no Vary
    // field and the handler's exact bytes.
    if (c.compressed) {
      EXPECT_EQ(ex.Header("Vary"), "Accept-Encoding");
      EXPECT_EQ(Gunzip(ex.ctx.response().body()), body);
    } else {
      EXPECT_EQ(ex.Header("Vary"), "<none>");
      EXPECT_EQ(ex.ctx.response().body(), body);
    }
  }
}

TEST(GzipStep, OnlyTextLikeContentTypesAreCompressed) {
  struct Case {
    std::string content_type;  // empty: none set
    bool compressed;
  };
  // The type is compared without regard to case, surrounding spaces or parameters: "
  // application/json ; charset=utf-8" counts as application/json. Structured suffixes such as
  // +json and +xml qualify as well, while a bare "text" without a subtype does not.
  const Case cases[] = {
      {"text/html; charset=utf-8", true},
      {"text/css", true},
      {"TEXT/Plain", true},
      {"application/json; charset=utf-8", true},
      {"application/javascript", true},
      {"application/problem+json", true},
      {"image/svg+xml", true},
      {"application/xml", true},
      {" application/json ; charset=utf-8", true},
      // Already compressed: gzip would only cost time (feedback screenshots are PNG or JPEG).
      {"image/png", false},
      {"image/jpeg", false},
      {"image/webp", false},
      {"font/woff2", false},
      {"application/zip", false},
      {"application/gzip", false},
      {"application/octet-stream", false},
      {"text", false},
      {"", false},
  };
  const HandlerFunc gzip = Gzip();
  const std::string body = Text(3000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    Exchange ex(gzip, Verb::get, "/admin/api/feedbacks/3/screenshot", {{"Accept-Encoding", "gzip"}},
                [&](Context& ctx) {
                  // The body is set directly and marked as written, because Data takes a content
                  // type and the empty case needs an answer that has none.
                  if (!c.content_type.empty()) ctx.response().headers().set("Content-Type", c.content_type);
                  ctx.response().SetBody(body);
                  ctx.response().MarkWritten();
                });
    EXPECT_EQ(ex.Compressed(), c.compressed);
    if (c.compressed) {
      EXPECT_EQ(Gunzip(ex.ctx.response().body()), body);
    } else {
      EXPECT_EQ(ex.ctx.response().body(), body);
      // An answer refused for its type gets no Vary, unlike the partial and bodiless answers of
      // the next test, which do.
      EXPECT_EQ(ex.Header("Vary"), "<none>");
    }
  }
}

TEST(GzipStep, PartialAndBodilessAnswersAreNeverCompressed) {
  struct Case {
    const char* what;
    Verb method;
    unsigned status;
    std::string vary;
  };
  // These requests and types would qualify for gzip, so the status alone holds compression back.
  // Vary is still expected, since the same URL can give an encoded answer to another request.
  const Case cases[] = {
      // Content-Range counts raw bytes: a compressed part would corrupt a resumed download.
      {"206", Verb::get, 206, "Accept-Encoding"},
      {"304", Verb::get, 304, "Accept-Encoding"},
      {"204", Verb::get, 204, "Accept-Encoding"},
      {"HEAD 206", Verb::head, 206, "Accept-Encoding"},
  };
  const HandlerFunc gzip = Gzip();
  const std::string body = Text(5000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Exchange ex(gzip, c.method, "/assets/index-9f.js", {{"Accept-Encoding", "gzip"}}, [&](Context& ctx) {
      // The handler states a length of 5000, and it must survive: dropping it is right only when
      // the body has been replaced by a compressed one.
      ctx.response().headers().set("Content-Length", std::to_string(body.size()));
      if (c.status == 206) ctx.response().headers().set("Content-Range", "bytes 0-4999/20000");
      ctx.Data(c.status, "text/javascript; charset=utf-8", body);
    });
    EXPECT_EQ(ex.Header("Content-Encoding"), "<none>");
    EXPECT_EQ(ex.ctx.response().body(), body);
    EXPECT_EQ(ex.Header("Content-Length"), std::to_string(body.size()));
    EXPECT_EQ(ex.Header("Vary"), c.vary);
  }
}

TEST(GzipStep, AnswersOfStatus400AndAboveGoOutPlainWithoutEncodingHeaders) {
  const HandlerFunc gzip = Gzip();
  // The handler itself claims a gzip encoding, a tag and a Vary value. On an error status all
  // three must be gone afterwards, including the Vary: Origin that the step did not add, while the
  // body and status stay as written.
  const Headers extra = {{"ETag", "\"v1\""}, {"Vary", "Origin"}, {"Content-Encoding", "gzip"}};
  for (unsigned status : {400u, 401u, 404u, 500u}) {
    SCOPED_TRACE(status);
    Exchange ex(gzip, Verb::post, "/api/v1/events", {{"Accept-Encoding", "gzip"}},
                Writes(status, R"({"code":400001,"message":"invalid JSON"})", extra));
    EXPECT_EQ(ex.ctx.response().status(), status);
    EXPECT_EQ(ex.ctx.response().body(), R"({"code":400001,"message":"invalid JSON"})");
    EXPECT_EQ(ex.Header("Content-Encoding"), "<none>");
    EXPECT_EQ(ex.Header("Vary"), "<none>");
    EXPECT_EQ(ex.Header("ETag"), "<none>");
  }
  // Just below the line the answer is compressed and keeps its tag.
  Exchange ok(gzip, Verb::get, "/x", {{"Accept-Encoding", "gzip"}}, Writes(399, "body", {{"ETag", "\"v1\""}}));
  // Status 399 is the highest that still compresses, which pins the limit at exactly 400.
  EXPECT_TRUE(ok.Compressed());
  EXPECT_EQ(ok.Header("ETag"), "\"v1\"");
}

// Even an empty input makes a gzip stream of at least 18 bytes, so compressing an absent body
// would turn a bodiless 204 or 304 into one with content. Vary is added all the same.
TEST(GzipStep, NoBodyMeansNoGzipStream) {
  const HandlerFunc gzip = Gzip();
  for (unsigned status : {200u, 204u, 304u}) {
    SCOPED_TRACE(status);
    Exchange ex(gzip, Verb::get, "/", {{"Accept-Encoding", "gzip"}}, [status](Context& ctx) { ctx.Status(status); });
    EXPECT_EQ(ex.ctx.response().body(), "");
    EXPECT_EQ(ex.Header("Vary"), "Accept-Encoding");
  }
}

TEST(GzipStep, VaryGainsAcceptEncodingOnceAndContentLengthIsDropped) {
  struct Case {
    Headers set;
    std::string vary;
  };
  // Several Vary fields are folded into one: Origin and Cookie become "Origin, Cookie,
  // Accept-Encoding". A token already present in another case is not added twice, and "*" stays
  // alone because it covers every header.
  const Case cases[] = {
      {{}, "Accept-Encoding"},
      {{{"Vary", "Origin"}}, "Origin, Accept-Encoding"},
      {{{"Vary", "Origin"}, {"Vary", "Cookie"}}, "Origin, Cookie, Accept-Encoding"},
      {{{"Vary", "origin, accept-encoding"}}, "origin, accept-encoding"},
      {{{"Vary", "*"}}, "*"},
  };
  const HandlerFunc gzip = Gzip();
  for (const Case& c : cases) {
    Headers extra = c.set;
    // A length of 4 is right for "body" but not for its gzip stream, so a client would cut the
    // answer short if the field survived.
    extra.emplace_back("Content-Length", "4");
    Exchange ex(gzip, Verb::get, "/", {{"Accept-Encoding", "gzip"}}, Writes(200, "body", extra));
    EXPECT_EQ(ex.Header("Vary"), c.vary);
    EXPECT_EQ(ex.Header("Content-Length"), "<none>");
    EXPECT_EQ(Gunzip(ex.ctx.response().body()), "body");
  }
}

TEST(GzipStep, BuiltInBodiesAreCompressedOnceAndServedFromTheCache) {
  // Static storage makes both bodies outlive the local compressor and the exchanges that refer to
  // them.
  static const std::string kAsset = Text(50000);
  static const std::string kOther = Text(3000);
  // The test keeps its own share of the compressor so that it can read the counter after handing
  // it to the step.
  auto compressor = std::make_shared<GzipCompressor>();
  const HandlerFunc gzip = Gzip(compressor);
  auto serve = [](const std::string& bytes) {
    return [&bytes](Context& ctx) { ServeContent(ctx, "app.js", Content::View(bytes), std::nullopt); };
  };
  Exchange first(gzip, Verb::get, "/assets/app.js", {{"Accept-Encoding", "gzip"}}, serve(kAsset));
  Exchange second(gzip, Verb::get, "/assets/app.js", {{"Accept-Encoding", "gzip"}}, serve(kAsset));
  Exchange head(gzip, Verb::head, "/assets/app.js", {{"Accept-Encoding", "gzip"}}, serve(kAsset));
  // Three requests, one of them HEAD, cost one compression: the first fills the cache and the
  // other two read it.
  EXPECT_EQ(compressor->compressions(), 1u);
  Exchange other(gzip, Verb::get, "/assets/other.js", {{"Accept-Encoding", "gzip"}}, serve(kOther));
  EXPECT_EQ(compressor->compressions(), 2u);
  ASSERT_TRUE(first.Compressed());
  EXPECT_TRUE(first.ctx.response().has_static_body());
  // Equal pointers, not just equal text, show that both answers point into the same cached buffer.
  EXPECT_EQ(first.ctx.response().body().data(), second.ctx.response().body().data());
  EXPECT_NE(first.ctx.response().body().data(), other.ctx.response().body().data());
  EXPECT_EQ(Gunzip(second.ctx.response().body()), kAsset);
  EXPECT_EQ(Gunzip(other.ctx.response().body()), kOther);
  // HEAD carries the same head as GET, so the same compressed length.
  EXPECT_TRUE(head.ctx.response().head_only);
  EXPECT_EQ(head.ctx.response().body().size(), first.ctx.response().body().size());

  // A slice of a built-in body (a range) goes out as the raw bytes that Content-Range counts.
  for (int i = 0; i < 2; ++i) {
    // Range ends are inclusive, so bytes 10-99 are 90 bytes, matching substr(10, 90). Asking twice
    // shows that a repeated slice is not compressed either, so the counter stays at 2.
    Exchange part(gzip, Verb::get, "/assets/app.js", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-99"}},
                  serve(kAsset));
    EXPECT_EQ(part.ctx.response().status(), 206u);
    EXPECT_FALSE(part.Compressed());
    EXPECT_EQ(part.Header("Content-Range"), "bytes 10-99/50000");
    EXPECT_EQ(part.ctx.response().body(), kAsset.substr(10, 90));
  }
  EXPECT_EQ(compressor->compressions(), 2u);

  // Owned bodies are compressed every time.
  for (int i = 0; i < 2; ++i) {
    // The text equals one that is already cached, but the handler holds its own copy of it. Both
    // rounds therefore compress again and take the counter from 2 to 4.
    Exchange owned(gzip, Verb::get, "/api", {{"Accept-Encoding", "gzip"}}, Writes(200, kOther));
    EXPECT_EQ(Gunzip(owned.ctx.response().body()), kOther);
  }
  EXPECT_EQ(compressor->compressions(), 4u);
}

TEST(GzipStep, ConcurrentRequestsShareCompressorsAndCacheSafely) {
  static const std::string kAssets[] = {Text(40000), Text(7000), Text(123)};
  // Eight threads share a pool of two, so there can be more requests at once than pooled
  // compressors.
  const HandlerFunc gzip = Gzip({.level = kGzipDefaultLevel, .pool_size = 2});
  std::vector<std::thread> threads;
  // Sized up front and written by slot, so no two threads touch the same element and no lock is
  // needed.
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes it while threads are
    // running; the rest is borrowed, which the join below makes valid.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // Threads start at different assets and rotate: thread 0 takes 0, 1, 2 and thread 1 takes
        // 1, 2, 0. With eight threads over three assets, several can ask for the same uncached one
        // together.
        const std::string& asset = kAssets[(t + i) % 3];
        const std::string owned = asset + std::to_string(i);
        Exchange a(gzip, Verb::get, "/a.js", {{"Accept-Encoding", "gzip"}},
                   [&asset](Context& ctx) { ServeContent(ctx, "a.js", Content::View(asset), std::nullopt); });
        Exchange b(gzip, Verb::get, "/b", {{"Accept-Encoding", "gzip"}}, Writes(200, owned));
        if (Gunzip(a.ctx.response().body()) != asset) ++failures[t];
        if (Gunzip(b.ctx.response().body()) != owned) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

TEST(GzipCompress, RoundTripsAtEveryLevel) {
  // Covers nothing at all, a single byte, ordinary text, and a long run of zeros that is larger
  // than one stored deflate block can hold.
  const std::string inputs[] = {"", "a", Text(100000), std::string(300000, '\0')};
  // Level -1 is zlib's own default and 0 stores without compressing, so only the round trip is
  // checked here; the size is checked once below, at level 6.
  for (int level = -1; level <= 9; ++level) {
    for (const std::string& in : inputs) {
      SCOPED_TRACE(std::to_string(level) + "/" + std::to_string(in.size()));
      Result<std::string> out = GzipCompress(in, level);
      ASSERT_TRUE(out.ok());
      ASSERT_GE(out->size(), 18u);  // header and trailer at least
      EXPECT_EQ(static_cast<unsigned char>((*out)[0]), 0x1f);
      EXPECT_EQ(static_cast<unsigned char>((*out)[1]), 0x8b);
      EXPECT_EQ(Gunzip(*out), in);
    }
  }
  EXPECT_LT(GzipCompress(Text(100000), 6)->size(), 100000u / 4);
}

// The values -2 and 10 sit just outside the accepted range of -1 to 9. The function reports a bad
// level as an error result, while building the step or the compressor throws, so a wrong setting
// surfaces before any request is handled.
TEST(GzipCompress, RefusesLevelsOutsideTheScale) {
  for (int level : {-2, 10, 100}) {
    Result<std::string> out = GzipCompress("x", level);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().Is(kErrGzipLevel));
    EXPECT_THROW(Gzip({.level = level}), std::invalid_argument);
    EXPECT_THROW(GzipCompressor({.level = level}), std::invalid_argument);
  }
}

}  // namespace
}  // namespace vardelle::http
