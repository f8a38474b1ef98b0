/*
 * Tests serving of static content from the bottom up. Type lookup, path rules and HTTP dates are
 * checked as plain functions; then ServeContent is checked for ranges, conditional headers and
 * HEAD; last come the two ways in, an embedded tree and a directory on disk. Each serving test
 * builds a Context by hand, calls one function and reads the response back, with no router
 * involved. Validators go in two ways: the modification time as an argument, the ETag as a header
 * already set on the response.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace vardelle::http {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// 1994-11-06 08:49:37 UTC
constexpr std::int64_t kModUnix = 784111777;
// The same instant as kModUnix, written the way HTTP sends it.
constexpr std::string_view kModText = "Sun, 06 Nov 1994 08:49:37 GMT";

// `extra` adds the fraction of a second that files have and HTTP dates cannot express, so tests
// can check that it is ignored.
SysTime At(std::int64_t unix_seconds, std::chrono::milliseconds extra = {}) {
  return SysTime(std::chrono::seconds(unix_seconds)) + extra;
}

// Headers are inserted rather than set, so a name given twice would stay in the request twice.
Context MakeContext(Verb method, std::string path, const Headers& headers = {}, std::string query = "") {
  Request req;
  req.method = method;
  req.path = std::move(path);
  req.raw_query = std::move(query);
  for (const auto& [k, v] : headers) req.headers.insert(k, v);
  return Context(std::move(req));
}

std::string Header(const Context& ctx, std::string_view name) {
  const auto& h = ctx.response().headers();
  auto it = h.find(boost::beast::string_view(name.data(), name.size()));
  return it == h.end() ? std::string("<none>") : std::string(it->value());
}

// Each digit equals its own offset, so an expected body can be read straight from the range: bytes
// 5-9 are "56789".
constexpr std::string_view kDigits = "0123456789";

TEST(ContentTypeFor, MapsExtensionsIgnoringCase) {
  // What follows the last dot of the last segment decides. "app.js.map" is therefore JSON and not
  // a script, and "dir.js/file" has no extension at all. Unknown or missing extensions fall back
  // to application/octet-stream.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"assets/index-3f2a.js", "text/javascript; charset=utf-8"},
      {"assets/index-3f2a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json"},
      {"logo.svg", "image/svg+xml"},
      {"fb_0123.png", "image/png"},
      {"fb_0123.jpg", "image/jpeg"},
      {"photo.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"favicon.ico", "image/x-icon"},
      {"a.webp", "image/webp"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"robots.txt", "text/plain; charset=utf-8"},
      {"app.js.map", "application/json"},
      {"m.wasm", "application/wasm"},
      {"README", "application/octet-stream"},
      {"archive.tar.zst", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(ContentTypeFor(name), type) << name;
}

TEST(PathRules, CleanAndBareNames) {
  struct Case {
    std::string_view path;
    bool clean;
    bool bare;
  };
  // A clean path is relative and has no empty, "." or ".." segment; a bare name is stricter, being
  // one such segment without a backslash or NUL. "..." is an ordinary name, so only exactly one or
  // two dots are special. The NUL row gives its length, 3, because a plain literal would end at
  // the NUL and test just "a".
  const Case cases[] = {
      {"index.html", true, true},
      {"assets/app.js", true, false},
      {"", false, false},
      {"/index.html", false, false},
      {"assets/", false, false},
      {"assets//app.js", false, false},
      {"./index.html", false, false},
      {"assets/./app.js", false, false},
      {"../index.html", false, false},
      {"assets/..", false, false},
      {".", false, false},
      {"..", false, false},
      {"...", true, true},
      {"a\\b", true, false},
      {std::string_view("a\0b", 3), true, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCleanPath(c.path), c.clean) << c.path;
    EXPECT_EQ(IsBareName(c.path), c.bare) << c.path;
  }
}

TEST(HttpDate, ReadsAllThreeFormsAndWritesImfFixdate) {
  // The fraction is cut off and not rounded: 999 ms past :37 still prints :37.
  EXPECT_EQ(FormatHttpDate(At(kModUnix, std::chrono::milliseconds(999))), kModText);
  EXPECT_EQ(FormatHttpDate(At(0)), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The first three rows are one instant in the three forms HTTP has used. The second has a
  // two-digit year, 94, read as 1994, and the third pads the day with a space. 1709251199 is the
  // last second of a leap day, which the parser must accept while it refuses 31 February. Trailing
  // text, a one-digit day and a zone other than GMT are refused as well.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kModUnix},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kModUnix},
      {"Sun Nov  6 08:49:37 1994", kModUnix},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT junk", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"Sun,", std::nullopt},
      {"1994-11-06T08:49:37Z", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseHttpDate(text), want) << text;
}

TEST(ServeContent, RangesPerRequestHeader) {
  struct Case {
    std::string range;
    unsigned status;
    std::string body;
    std::string content_range;
  };
  // Both ends of a range are inclusive, and the content has 10 bytes. "-3" means the last three,
  // so it starts at 10 - 3 = 7; "-20" is longer than the content and starts at 0. An end past the
  // last byte is cut to 9. Numbers too big for 64 bits follow the same rules instead of being
  // errors of form: as an end they are cut, as a start they lie past the content. The two 416
  // texts tell a range that cannot be read from one that overlaps nothing.
  const Case cases[] = {
      {"bytes=0-4", 206, "01234", "bytes 0-4/10"},
      {"bytes=5-", 206, "56789", "bytes 5-9/10"},
      {"bytes=-3", 206, "789", "bytes 7-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"bytes=0-99999999999999999999999", 206, "0123456789", "bytes 0-9/10"},
      {"BYTES= 2-3 ", 206, "23", "bytes 2-3/10"},
      // An unsatisfiable part is dropped when another one is satisfiable.
      {"bytes=0-4, 20-30", 206, "01234", "bytes 0-4/10"},
      {"bytes=10-", 416, "invalid range: failed to overlap", "bytes */10"},
      {"bytes=99999999999999999999999-", 416, "invalid range: failed to overlap", "bytes */10"},
      {"bytes=-0", 416, "invalid range: failed to overlap", "bytes */10"},
      {"bytes=abc", 416, "invalid range", "bytes */10"},
      {"bytes=5-2", 416, "invalid range", "bytes */10"},
      {"bytes=-+3", 416, "invalid range", "bytes */10"},
      {"bytes=1-2-3", 416, "invalid range", "bytes */10"},
      // Other units are not ours; an empty set asks for nothing.
      {"items=0-1", 200, "0123456789", "<none>"},
      {"0-1", 200, "0123456789", "<none>"},
      {"bytes=", 200, "0123456789", "<none>"},
      // Overlapping ranges adding up to more than the whole get the whole.
      {"bytes=0-9,0-9", 200, "0123456789", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    Context ctx = MakeContext(Verb::get, "/d.txt", {{"Range", c.range}});
    // Without a modification time there is no date to compare, so the Range header alone decides
    // the answer.
    ServeContent(ctx, "d.txt", Content::View(kDigits), std::nullopt);
    EXPECT_EQ(ctx.response().status(), c.status);
    EXPECT_EQ(ctx.response().body(), c.body);
    EXPECT_EQ(Header(ctx, "Content-Range"), c.content_range);
    EXPECT_TRUE(ctx.response().written());
    // A 416 carries an error text in place of the content, so the content's own headers are not
    // expected there.
    if (c.status != 416) {
      EXPECT_EQ(Header(ctx, "Accept-Ranges"), "bytes");
      EXPECT_EQ(Header(ctx, "Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(ServeContent, EmptyContentHasNoSatisfiableRange) {
  // Offset 0 is already past the end of an empty body, so even a range that asks for everything
  // cannot be met.
  Context ctx = MakeContext(Verb::get, "/e.txt", {{"Range", "bytes=0-"}});
  ServeContent(ctx, "e.txt", Content::View(""), std::nullopt);
  EXPECT_EQ(ctx.response().status(), 416u);
  EXPECT_EQ(Header(ctx, "Content-Range"), "bytes */0");
}

TEST(ServeContent, SeveralRangesAreMultipartByteranges) {
  // The second range is a suffix: the last 2 of 10 bytes are 8-9.
  Context ctx = MakeContext(Verb::get, "/d.js", {{"Range", "bytes=0-1,-2"}});
  ServeContent(ctx, "d.js", Content::Owned(std::string(kDigits)), std::nullopt);
  ASSERT_EQ(ctx.response().status(), 206u);
  const std::string type = Header(ctx, "Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.substr(0, prefix.size()), prefix);
  // The boundary is not known in advance, so it is taken from the header and the expected body is
  // built around it.
  const std::string b = type.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  // The line break before each later delimiter belongs to the delimiter and not to the part's
  // data, and the final one ends in two extra dashes. Each part names its own range and type,
  // which is why the response itself has no Content-Range.
  const std::string want = "--" + b +
                           "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n01"
                           "\r\n--" + b +
                           "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n89"
                           "\r\n--" + b + "--\r\n";
  EXPECT_EQ(ctx.response().body(), want);
  EXPECT_EQ(Header(ctx, "Content-Range"), "<none>");
}

TEST(ServeContent, RangeOnlyForGet) {
  for (Verb method : {Verb::head, Verb::post}) {
    SCOPED_TRACE(std::string(to_string(method)));
    // The same header gives a 206 for GET; for other methods it is ignored, not refused.
    Context ctx = MakeContext(method, "/d.txt", {{"Range", "bytes=0-1"}});
    ServeContent(ctx, "d.txt", Content::View(kDigits), std::nullopt);
    EXPECT_EQ(ctx.response().status(), 200u);
    EXPECT_EQ(ctx.response().body(), kDigits);
  }
}

TEST(ServeContent, IfRangeDecidesBetweenPartAndWhole) {
  struct Case {
    std::string if_range;
    bool with_etag;
    unsigned status;
  };
  // A range is honoured only if the client's copy is still current; otherwise it gets the whole
  // content, so that it never joins pieces of two versions. A value that is no date, or a tag when
  // the response has none, counts as not current.
  const Case cases[] = {
      {std::string(kModText), false, 206},
      {"Sat, 05 Nov 1994 08:49:37 GMT", false, 200},
      {"not a date", false, 200},
      {"\"v1\"", true, 206},
      {"\"v2\"", true, 200},
      // A weak tag never satisfies If-Range.
      {"W/\"v1\"", true, 200},
      {"\"v1\"", false, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.if_range);
    Context ctx = MakeContext(Verb::get, "/d.txt", {{"Range", "bytes=0-1"}, {"If-Range", c.if_range}});
    // ServeContent takes the tag from the response headers, so a caller has to set it before the
    // call.
    if (c.with_etag) ctx.response().headers().set("ETag", "\"v1\"");
    // The extra 500 ms must not count, or the row with the equal date would answer 200.
    ServeContent(ctx, "d.txt", Content::View(kDigits), At(kModUnix, std::chrono::milliseconds(500)));
    EXPECT_EQ(ctx.response().status(), c.status);
    EXPECT_EQ(ctx.response().body(), c.status == 206 ? "01" : kDigits);
  }
}

TEST(ServeContent, ConditionalRequestsPerRfc9110) {
  struct Case {
    std::string name;
    Verb method;
    Headers headers;
    bool with_etag;
    unsigned status;
  };
  const std::string before = "Sat, 05 Nov 1994 08:49:37 GMT";
  const std::string after = "Mon, 07 Nov 1994 08:49:37 GMT";
  // A failed If-Match or If-Unmodified-Since gives 412. A matching If-None-Match gives 304 for GET
  // and HEAD but 412 for PUT, as 304 makes sense only for reads. Tags win over dates within each
  // pair. If-None-Match compares weakly, so W/"v1" matches "v1", while If-Match needs a strong tag
  // and refuses it. A star matches any existing content, even without a tag.
  const Case cases[] = {
      {"IMS equal at second resolution", Verb::get, {{"If-Modified-Since", std::string(kModText)}}, false, 304},
      {"IMS later", Verb::get, {{"If-Modified-Since", after}}, false, 304},
      {"IMS earlier", Verb::get, {{"If-Modified-Since", before}}, false, 200},
      {"IMS malformed", Verb::get, {{"If-Modified-Since", "yesterday"}}, false, 200},
      {"IMS on HEAD", Verb::head, {{"If-Modified-Since", std::string(kModText)}}, false, 304},
      {"IMS ignored for POST", Verb::post, {{"If-Modified-Since", std::string(kModText)}}, false, 200},
      {"IUS earlier", Verb::get, {{"If-Unmodified-Since", before}}, false, 412},
      {"IUS equal", Verb::get, {{"If-Unmodified-Since", std::string(kModText)}}, false, 200},
      {"IUS malformed", Verb::get, {{"If-Unmodified-Since", "x"}}, false, 200},
      {"INM match", Verb::get, {{"If-None-Match", "\"v0\", \"v1\""}}, true, 304},
      {"INM weak match", Verb::get, {{"If-None-Match", "W/\"v1\""}}, true, 304},
      {"INM star", Verb::get, {{"If-None-Match", "*"}}, false, 304},
      {"INM mismatch", Verb::get, {{"If-None-Match", "\"v2\""}}, true, 200},
      {"INM match on PUT", Verb::put, {{"If-None-Match", "\"v1\""}}, true, 412},
      {"INM wins over IMS", Verb::get, {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", after}}, true, 200},
      {"INM garbage", Verb::get, {{"If-None-Match", "v1"}}, true, 200},
      {"IM match", Verb::get, {{"If-Match", "\"v1\""}}, true, 200},
      {"IM weak tag", Verb::get, {{"If-Match", "W/\"v1\""}}, true, 412},
      {"IM mismatch", Verb::get, {{"If-Match", "\"v2\""}}, true, 412},
      {"IM without our tag", Verb::get, {{"If-Match", "\"v1\""}}, false, 412},
      {"IM star", Verb::get, {{"If-Match", "*"}}, false, 200},
      {"IM wins over IUS", Verb::get, {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", before}}, true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Context ctx = MakeContext(c.method, "/d.txt", c.headers);
    if (c.with_etag) ctx.response().headers().set("ETag", "\"v1\"");
    // The time lies 700 ms past the header's second. Comparing at full precision would make the
    // content look newer and break the rows where the dates are equal.
    ServeContent(ctx, "d.txt", Content::View(kDigits), At(kModUnix, std::chrono::milliseconds(700)));
    EXPECT_EQ(ctx.response().status(), c.status);
    // Both answers go out without content, so the type that would describe it is left out too.
    if (c.status == 304 || c.status == 412) {
      EXPECT_EQ(ctx.response().body(), "");
      EXPECT_EQ(Header(ctx, "Content-Type"), "<none>");
    } else {
      EXPECT_EQ(ctx.response().body(), kDigits);
    }
    if (c.status == 304) {
      // With a tag the date is left out of a 304.
      EXPECT_EQ(Header(ctx, "Last-Modified"), c.with_etag ? "<none>" : std::string(kModText));
    }
  }
}

TEST(ServeContent, FullAnswerHeadersAndZeroCopyView) {
  Context ctx = MakeContext(Verb::get, "/logo.svg");
  ServeContent(ctx, "logo.svg", Content::View(kDigits), At(kModUnix));
  EXPECT_EQ(ctx.response().status(), 200u);
  EXPECT_EQ(Header(ctx, "Content-Type"), "image/svg+xml");
  EXPECT_EQ(Header(ctx, "Last-Modified"), kModText);
  EXPECT_EQ(Header(ctx, "Accept-Ranges"), "bytes");
  EXPECT_TRUE(ctx.response().has_static_body());
  // Equal pointers show that nothing was copied. The response refers to the caller's bytes, so
  // those must outlive it; kDigits is a constant and does.
  EXPECT_EQ(ctx.response().body().data(), kDigits.data());
  EXPECT_FALSE(ctx.response().head_only);

  // A single range of a view is still a view of the same bytes.
  Context part = MakeContext(Verb::get, "/logo.svg", {{"Range", "bytes=3-4"}});
  ServeContent(part, "logo.svg", Content::View(kDigits), std::nullopt);
  // The range starts at offset 3, so the view is moved and not copied.
  EXPECT_EQ(part.response().body().data(), kDigits.data() + 3);
  EXPECT_EQ(Header(part, "Last-Modified"), "<none>");

  // The caller's own Content-Type is kept.
  Context typed = MakeContext(Verb::get, "/x");
  typed.response().headers().set("Content-Type", "image/png");
  // Owned content moves into the response, so it is not a static body and needs nothing from the
  // caller afterwards.
  ServeContent(typed, "x.bin", Content::Owned("png"), std::nullopt);
  EXPECT_EQ(Header(typed, "Content-Type"), "image/png");
  EXPECT_FALSE(typed.response().has_static_body());
  EXPECT_EQ(typed.response().body(), "png");
}

TEST(ServeContent, HeadSendsHeadOnlyWithTheFullBodyForItsLength) {
  Context ctx = MakeContext(Verb::head, "/index.html");
  ServeContent(ctx, "index.html", Content::View(kDigits), std::nullopt);
  EXPECT_EQ(ctx.response().status(), 200u);
  // The body stays in the response at its full size of 10, so whoever sends it has to look at this
  // flag to leave the bytes out.
  EXPECT_TRUE(ctx.response().head_only);
  EXPECT_EQ(ctx.response().body().size(), kDigits.size());
  EXPECT_EQ(Header(ctx, "Content-Type"), "text/html; charset=utf-8");
}

TEST(ServeContent, NeverFailsOnHostileHeaderValues) {
  // Broken input of several kinds: unfinished tags, empty list entries, control bytes and NULs,
  // very long values, and dates with impossible fields. 18446744073709551615 is the largest 64-bit
  // number and 18446744073709551616 is one more, so adding 1 to the first or parsing the second
  // carelessly would wrap around.
  const std::string values[] = {
      "", ",", ",,,", "*", "W/", "W/\"", "\"", "\"\"", "\"\x01\"", "bytes", "bytes=", "bytes=-",
      "bytes=--1", "bytes=,,,-1,,", "bytes=18446744073709551615-18446744073709551615",
      "bytes=-18446744073709551616", "bytes=0-0," + std::string(2000, ','),
      std::string("\0\0\0", 3), std::string(4096, 'x'), "Sun, 99 Nov 1994 99:99:99 GMT",
      "Sun Nov 66 08:49:37 1994", "Sunday, 06-Nov-xx 08:49:37 GMT", "\xff\xfe\"x\"",
  };
  // Each value is tried in each header, so date text also reaches the range parser and range text
  // the tag parser.
  const std::string names[] = {"Range", "If-Range", "If-Match", "If-None-Match", "If-Modified-Since",
                               "If-Unmodified-Since"};
  for (const std::string& name : names) {
    for (const std::string& value : values) {
      for (Verb method : {Verb::get, Verb::head}) {
        Context ctx = MakeContext(method, "/d.txt", {{name, value}});
        ctx.response().headers().set("ETag", "\"v1\"");
        ServeContent(ctx, "d.txt", Content::View(kDigits), At(kModUnix));
        const unsigned s = ctx.response().status();
        // Which answer a broken value gets is left open here; what matters is that it is one of
        // the regular ones and not a crash or a server error.
        EXPECT_TRUE(s == 200 || s == 206 || s == 304 || s == 412 || s == 416) << name << ": " << s;
        // The content is 10 bytes, so this bound would catch an answer that grew with the 2000
        // commas of the longest list.
        EXPECT_LE(ctx.response().body().size(), 4096u);
      }
    }
  }
}

// A small built-in tree; sorted by path like the real ones.
constexpr common::EmbeddedFile kFiles[] = {
    {"assets/app-1a2b.css", "body{}"},
    {"assets/app-1a2b.js", "console.log(1)"},
    {"docs/guide.txt", "guide"},
    {"index.html", "<html>start</html>"},
    {"nested/index.html", "<p>nested</p>"},
};
// Directories exist only as prefixes of these paths. "nested" and the root have an index.html,
// "assets" and "docs" have none, and the rows below rely on that difference.
constexpr common::EmbeddedTree kTree{kFiles};

TEST(ServeEmbedded, FileServerRules) {
  struct Case {
    std::string path;
    std::string query;
    unsigned status;
    std::string body;      // for 200
    std::string location;  // for 301
    std::string type;
  };
  // Locations are relative, so each is checked as a browser would resolve it.
  // "/assets/app-1a2b.js/" counts as a directory, so "../app-1a2b.js" leads to
  // "/assets/app-1a2b.js". With two slashes the empty segment is one more level: three steps up
  // reach the root, and the full path follows. For "/a//../nested" the browser drops only the
  // empty segment and stands in "/a/", so "../nested/" reaches "/nested/". The query is carried
  // along in each redirect.
  const Case cases[] = {
      {"/", "", 200, "<html>start</html>", "", "text/html; charset=utf-8"},
      {"", "", 200, "<html>start</html>", "", "text/html; charset=utf-8"},
      {"/assets/app-1a2b.js", "", 200, "console.log(1)", "", "text/javascript; charset=utf-8"},
      {"/assets/app-1a2b.css", "", 200, "body{}", "", "text/css; charset=utf-8"},
      {"/nested/", "", 200, "<p>nested</p>", "", "text/html; charset=utf-8"},
      {"/index.html", "", 301, "", "./", ""},
      {"/nested/index.html", "v=2", 301, "", "./?v=2", ""},
      {"/../index.html", "", 301, "", "./", ""},
      {"/assets", "", 301, "", "assets/", ""},
      {"/nested", "a=b", 301, "", "nested/?a=b", ""},
      {"/assets/app-1a2b.js/", "", 301, "", "../app-1a2b.js", ""},
      // Where the usual relative location would resolve elsewhere in a browser (empty segments,
      // which the cleaning drops, or a dot segment last), it goes the way from the root: the
      // browser lands on what the cleaned path names, not on a 404 or another page.
      {"/assets/app-1a2b.js//", "", 301, "", "../../../assets/app-1a2b.js", ""},
      {"/assets/app-1a2b.js/./", "q=1", 301, "", "../../assets/app-1a2b.js?q=1", ""},
      {"/docs/guide.txt/../guide.txt/.//", "", 301, "", "../../../docs/guide.txt", ""},
      {"/../index.html//..", "", 301, "", "../../", ""},
      {"/a//../nested", "", 301, "", "../nested/", ""},
      {"/nested//../index.html", "", 301, "", "../", ""},
      // No listing: a directory without index.html is not found.
      {"/assets/", "", 404, "404 page not found", "", "text/plain; charset=utf-8"},
      {"/docs/", "", 404, "404 page not found", "", "text/plain; charset=utf-8"},
      {"/missing.js", "", 404, "404 page not found", "", "text/plain; charset=utf-8"},
      {"/assets/app", "", 404, "404 page not found", "", "text/plain; charset=utf-8"},
      // ".." is resolved inside the tree, never above its root.
      {"/../../etc/passwd", "", 404, "404 page not found", "", "text/plain; charset=utf-8"},
      {"/../assets/app-1a2b.css", "", 200, "body{}", "", "text/css; charset=utf-8"},
      {"/docs/../assets//app-1a2b.css", "", 200, "body{}", "", "text/css; charset=utf-8"},
      {"/docs/guide.txt", "", 200, "guide", "", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Context ctx = MakeContext(Verb::get, c.path, {}, c.query);
    ServeEmbedded(ctx, kTree, c.path);
    EXPECT_EQ(ctx.response().status(), c.status);
    EXPECT_TRUE(ctx.response().written());
    // Embedded files have no modification time, so no answer may claim one.
    EXPECT_EQ(Header(ctx, "Last-Modified"), "<none>");
    if (c.status == 301) {
      EXPECT_EQ(Header(ctx, "Location"), c.location);
      // Unlike the router's own GET redirects, these have no body.
      EXPECT_EQ(ctx.response().body(), "");
    } else {
      EXPECT_EQ(ctx.response().body(), c.body);
      EXPECT_EQ(Header(ctx, "Content-Type"), c.type);
    }
  }
}

TEST(ServeEmbedded, HonoursHeadAndRanges) {
  Context head = MakeContext(Verb::head, "/assets/app-1a2b.js");
  ServeEmbedded(head, kTree, "/assets/app-1a2b.js");
  EXPECT_EQ(head.response().status(), 200u);
  EXPECT_TRUE(head.response().head_only);

  Context part = MakeContext(Verb::get, "/assets/app-1a2b.js", {{"Range", "bytes=0-6"}});
  ServeEmbedded(part, kTree, "/assets/app-1a2b.js");
  EXPECT_EQ(part.response().status(), 206u);
  EXPECT_EQ(part.response().body(), "console");
  // kFiles[1] is the script that was asked for, and the range starts at 0, so the body points at
  // the embedded bytes themselves.
  EXPECT_EQ(part.response().body().data(), kFiles[1].data.data());
}

class ServeFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/vardelle-static-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The stream is a temporary and closes at the end of this statement. The file is therefore
    // complete before its time is set; a later write would change the time again.
    std::ofstream(dir_ + "/fb_0123.png", std::ios::binary) << "\x89PNG-bytes";
    // The first entry is the access time, the second the modification time. The 250 ms put the
    // file slightly past kModUnix, so the tests see that the fraction is dropped.
    const timespec times[2] = {{kModUnix, 250000000}, {kModUnix, 250000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ + "/fb_0123.png").c_str(), times, 0), 0);
    std::filesystem::create_directory(dir_ + "/sub");
  }
  // Removing a symbolic link removes the link and not its target, so the link to "/etc" that one
  // test creates does no harm here.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
};

TEST_F(ServeFileTest, ServesTheFileWithItsModificationTime) {
  Context ctx = MakeContext(Verb::get, "/admin/api/feedbacks/1/screenshot");
  // An ok Status means that an answer was written, whatever its code; a missing file is also ok,
  // with a 404 in the response.
  ASSERT_TRUE(ServeFile(ctx, dir_, "fb_0123.png").ok());
  EXPECT_EQ(ctx.response().status(), 200u);
  EXPECT_EQ(ctx.response().body(), "\x89PNG-bytes");
  EXPECT_EQ(Header(ctx, "Content-Type"), "image/png");
  EXPECT_EQ(Header(ctx, "Last-Modified"), kModText);

  // Sends back the date from the first answer. The file is 250 ms newer than that, yet it must
  // count as unchanged.
  Context again = MakeContext(Verb::get, "/s", {{"If-Modified-Since", std::string(kModText)}});
  ASSERT_TRUE(ServeFile(again, dir_, "fb_0123.png").ok());
  EXPECT_EQ(again.response().status(), 304u);
  EXPECT_EQ(again.response().body(), "");
}

TEST_F(ServeFileTest, MissingOrNotRegularIsNotFound) {
  // Whatever was planted in the upload directory: links are not followed, only regular files
  // are served.
  const std::string outside = dir_ + "-outside.png";
  // Lies beside the test directory and not in it, so TearDown does not reach it and the test
  // removes it itself.
  std::ofstream(outside, std::ios::binary) << "secret";
  std::filesystem::create_symlink(outside, dir_ + "/fb_out.png");
  // Points at a file in the same directory that is served under its own name, so a 404 here shows
  // that the link itself is refused, wherever it leads.
  std::filesystem::create_symlink(dir_ + "/fb_0123.png", dir_ + "/fb_in.png");
  std::filesystem::create_symlink(dir_ + "/gone.png", dir_ + "/fb_dangling.png");
  std::filesystem::create_directory_symlink("/etc", dir_ + "/fb_etc");
  // Opening a FIFO for reading normally waits for a writer, so code that opened it that way before
  // checking the file type would hang here.
  ASSERT_EQ(::mkfifo((dir_ + "/fb_fifo.png").c_str(), 0644), 0);
  for (std::string_view name :
       {"fb_none.png", "sub", "fb_out.png", "fb_in.png", "fb_dangling.png", "fb_etc", "fb_fifo.png"}) {
    SCOPED_TRACE(name);
    Context ctx = MakeContext(Verb::get, "/s");
    ASSERT_TRUE(ServeFile(ctx, dir_, name).ok());
    EXPECT_EQ(ctx.response().status(), 404u);
    EXPECT_EQ(ctx.response().body(), "404 page not found");
    EXPECT_EQ(Header(ctx, "Content-Type"), "text/plain; charset=utf-8");
  }
  std::filesystem::remove(outside);
}

TEST_F(ServeFileTest, UnreadableIsForbidden) {
  // mkdtemp makes the directory private to its owner. Without this the child, under another user,
  // could not even reach the file, and the test would not be about the file's own mode.
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  // With no permission bits even the owner cannot read the file. The child reports by exit code: 0
  // for the expected 403, 1 for any other outcome, 2 if it could not give up root.
  ASSERT_EQ(::chmod((dir_ + "/fb_0123.png").c_str(), 0), 0);
  // Root reads any file, so the check runs in a child that gives up root first.
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setuid(65534) != 0) std::_Exit(2);
        Context ctx = MakeContext(Verb::get, "/s");
        const bool ok = ServeFile(ctx, dir_, "fb_0123.png").ok();
        std::_Exit(ok && ctx.response().status() == 403 && ctx.response().body() == "403 Forbidden" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ServeFileTest, RefusesAnythingButABareName) {
  // These names fail before any file is looked up by the caller's rules: "../fb_0123.png" is
  // refused for its form, not for being absent.
  for (std::string_view name : {"", ".", "..", "../fb_0123.png", "sub/x", "/etc/passwd", "a\\b"}) {
    SCOPED_TRACE(name);
    Context ctx = MakeContext(Verb::get, "/s");
    const Status st = ServeFile(ctx, dir_, name);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is(kErrNotBareName));
    // A refused name is reported as an error and not as a 404, and the response is left untouched,
    // so the caller can still write its own answer.
    EXPECT_FALSE(ctx.response().written());
  }
}

}  // namespace
}  // namespace vardelle::http
