// Compressed request bodies through the server: inflated as they arrive on the routes that ask
// for it, the body limit and the memory budget counted in inflated bytes, inflating stopped at
// the limit, and bodies that cannot be inflated refused through the route.
#include "http/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/inflate.h"
#include "http/router.h"
#include "support/compress.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace vardelle::http {
namespace {

using namespace std::chrono_literals;
using vardelle::testing::Chunked;
using vardelle::testing::Compress;
using vardelle::testing::HttpClient;
using vardelle::testing::HttpHeaders;
using vardelle::testing::HttpResponse;
using vardelle::testing::ParseResponses;
using vardelle::testing::RawConnection;
using vardelle::testing::TestServer;
using vardelle::testing::Wrapper;

// Each test starts a real server on the loopback address over one shared set of routes, which
// differ in body limit, sink, guard and how a refusal is answered. Handlers reply with the size
// and hash of the body they saw, so comparing that reply with the summary of the original text
// shows whether the bytes were inflated intact. The server's running count of inflated bytes and
// the fixture's count of handler runs show how far a refused request got. A test must call Start
// before it posts or reads the inflated count, because the server and client do not exist until
// then.
constexpr std::size_t kLimit = 1000;
// 4194304 bytes, well above the largest text posted here (1572864), so a refusal on a route with
// this limit comes from something other than its size limit.
constexpr std::size_t kLargeLimit = 4 << 20;

// What a handler says about the body it was given.
std::string Summary(std::string_view body) {
  // The hash stands in for the body in replies and failure messages. std::hash need only agree
  // within one run of a program, which is enough because handlers and tests share this process.
  return std::to_string(body.size()) + " " + std::to_string(std::hash<std::string_view>{}(body));
}

// Builds repeatable text of exactly n bytes that is less uniform than a run of one character. With
// a 64-bit size_t, Text(10) collects "0,", "35761," and "71522,", then is cut to "0,35761,71". A
// shorter text is a prefix of a longer one.
std::string Text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += std::to_string(i * 2654435761u % 100000) + ",";
  s.resize(n);
  return s;
}

// Keeps what it is given.
struct SinkLog {
  // Guards both fields below: server threads write them while a handler or the test reads them.
  std::mutex mu;
  std::string bytes;
  int finished = 0;
};

// Appends to a log owned by the fixture, so the bytes can still be read after the server has
// dropped the sink. The log is not cleared between requests: a second upload in the same test
// would add to the first.
class RecordingSink : public BodySink {
 public:
  explicit RecordingSink(SinkLog& log) : log_(log) {}
  bool Write(std::string_view bytes) override {
    std::lock_guard lock(log_.mu);
    log_.bytes.append(bytes);
    return true;
  }
  void Finish() override {
    std::lock_guard lock(log_.mu);
    ++log_.finished;
  }

 private:
  SinkLog& log_;
};

class HttpServerInflateTest : public ::testing::Test {
 protected:
  HttpServerInflateTest() {
    const HandlerFunc summary = [this](Context& c) {
      // Counted before answering, so an unchanged count proves that a refusal did not reach the
      // handler.
      ++handler_runs_;
      c.Data(200, "text/plain", Summary(c.request().body) + (c.request().body_exceeded ? " exceeded" : ""));
    };
    // Turns the decoding error into a status, testing the unknown coding first, then the size
    // category; what remains, damaged or truncated data, becomes 400. The message goes into the
    // body so tests can tell two 400 answers apart.
    const auto refuse = [](Context& c, const Error& e) {
      const unsigned status = e.Is(kErrUnsupportedEncoding)              ? 415
                              : e.category() == ErrorCategory::kTooLarge ? 413
                                                                         : 400;
      c.Data(status, "text/plain", "refused: " + e.message());
    };
    const BodyDecoding inflate{.inflate = true, .refuse = refuse};
    router_.Root().POST("/small", summary, {.body_limit = kLimit, .blocking = false, .decode_body = inflate});
    router_.Root().POST("/large", summary, {.body_limit = kLargeLimit, .decode_body = inflate});
    router_.Root().POST("/plain", summary, {.body_limit = kLimit});
    // Same limit as /small but no refuse callback, to show the answer the server gives by itself.
    router_.Root().POST("/bare", summary, {.body_limit = kLimit, .decode_body = {.inflate = true}});
    // Reports from the log, not from the request body, since this route's bytes go to the sink.
    router_.Root().POST("/sink", [this](Context& c) {
      std::lock_guard lock(sink_.mu);
      c.Data(200, "text/plain", Summary(sink_.bytes) + " finished " + std::to_string(sink_.finished));
    }, {.body_limit = kLargeLimit, .body_sink = [this](const Context&) -> std::unique_ptr<BodySink> {
          return std::make_unique<RecordingSink>(sink_);
        }, .decode_body = inflate});
    // Needs only the request head. Without the right key it answers, aborts and returns without
    // calling Next, so the handler behind it does not run.
    const HandlerFunc key = [](Context& c) {
      if (c.Header("X-Key") != "k") {
        c.Data(401, "text/plain", "no key");
        c.Abort();
        return;
      }
      c.Next();
    };
    router_.NewGroup("/g", {key}).POST("/small", summary, {.body_limit = kLimit, .decode_body = inflate});
  }

  // Overrides the host and thread counts whatever the caller passed; other options, such as the
  // memory budget, are kept. The client comes second because it needs the port of the running
  // server.
  TestServer& Start(ServerOptions options = {}) {
    options.host = "127.0.0.1";
    options.io_threads = 2;
    options.worker_threads = 4;
    server_ = std::make_unique<TestServer>(router_, std::move(options));
    client_ = std::make_unique<HttpClient>("127.0.0.1", server_->port());
    return *server_;
  }

  // An empty coding sends no Content-Encoding header at all, which differs from naming "identity".
  HttpResponse Post(std::string_view path, std::string_view body, std::string_view coding) {
    HttpHeaders h;
    if (!coding.empty()) h.emplace_back("Content-Encoding", std::string(coding));
    return client_->Request("POST", path, body, h);
  }

  // A total since the server started, so a test that has already inflated something must compare
  // two readings.
  std::uint64_t inflated() { return server_->server().inflated_bytes(); }

  Router router_;
  std::atomic<int> handler_runs_{0};
  SinkLog sink_;
  // Declared after the router, counter and log, so it is destroyed before them: handlers and sinks
  // on its threads use those members.
  std::unique_ptr<TestServer> server_;
  std::unique_ptr<HttpClient> client_;
};

TEST_F(HttpServerInflateTest, CompressedBodiesReachTheHandlerInflated) {
  Start();
  const std::string text = Text(300000);
  struct Case {
    const char* coding;
    std::string body;
  };
  // "deflate" appears twice because clients send it both with the zlib wrapper and as a raw
  // stream; both must be accepted. "identity" adds no layer, so it may stand beside gzip.
  const Case cases[] = {
      {"gzip", Compress(text, Wrapper::kGzip)},
      {"x-gzip", Compress(text, Wrapper::kGzip)},
      {"deflate", Compress(text, Wrapper::kZlib)},
      {"deflate", Compress(text, Wrapper::kRaw)},
      {"identity, gzip", Compress(text, Wrapper::kGzip)},
      {"identity", text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.coding);
    HttpResponse r = Post("/large", c.body, c.coding);
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, Summary(text));
  }
  // All of them on one kept-alive connection.
  EXPECT_EQ(client_->connections_opened(), 1);

  // Chunked on the wire, in small pieces, and followed by another request on the connection.
  RawConnection raw("127.0.0.1", server_->port());
  // Pieces of 100 bytes split the gzip stream at arbitrary points, so inflating must carry its
  // state across chunks. The second request follows in the same send and is read correctly only if
  // the first body ends exactly at its last chunk.
  ASSERT_TRUE(raw.Send("POST /large HTTP/1.1\r\nHost: t\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
                       Chunked(Compress(text, Wrapper::kGzip), 100) +
                       "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"));
  std::vector<HttpResponse> answers = ParseResponses(raw.ReadAll(20s));
  ASSERT_EQ(answers.size(), 2u) << raw.received().substr(0, 300);
  EXPECT_EQ(answers[0].body, Summary(text));
  EXPECT_EQ(answers[1].body, Summary("abc"));

  // A sink is given the inflated bytes, and learns that they are complete.
  HttpResponse r = Post("/sink", Compress(text, Wrapper::kGzip), "gzip");
  EXPECT_EQ(r.body, Summary(text) + " finished 1");
}

TEST_F(HttpServerInflateTest, LimitCountsInflatedBytesAndInflatingStopsJustPastIt) {
  Start();
  // Exactly the limit is whole.
  const std::string fits = Text(kLimit);
  HttpResponse r = Post("/small", Compress(fits, Wrapper::kGzip), "gzip");
  EXPECT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, Summary(fits));

  // One byte more, and a bomb of 10 MB in 10 KB: refused once the limit is passed.
  struct Case {
    const char* name;
    const char* coding;
    std::string body;
  };
  const Case cases[] = {
      {"one byte over", "gzip", Compress(Text(kLimit + 1), Wrapper::kGzip)},
      {"bomb", "gzip", Compress(std::string(10 << 20, '{'), Wrapper::kGzip)},
      {"deflate bomb", "deflate", Compress(std::string(10 << 20, ' '), Wrapper::kZlib)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Earlier cases have already raised the total, so each one measures its own share.
    const std::uint64_t before = inflated();
    const int runs = handler_runs_;
    r = Post("/small", c.body, c.coding);
    EXPECT_EQ(r.status, 413u) << r.body;
    EXPECT_EQ(r.body, "refused: inflated body exceeds the limit");
    EXPECT_EQ(r.Header("Connection"), "close");
    // One byte past the limit is enough to know the body is too large: at most 1001 bytes are
    // inflated out of a bomb's 10485760.
    EXPECT_LE(inflated() - before, kLimit + 1);
    EXPECT_EQ(handler_runs_, runs);
  }
}

TEST_F(HttpServerInflateTest, GuardsAnswerBeforeAnythingIsInflated) {
  Start();
  const std::string bomb = Compress(std::string(10 << 20, 'a'), Wrapper::kGzip);
  // The whole compressed body arrives with the head.
  RawConnection raw("127.0.0.1", server_->port());
  // No X-Key is sent, so the guard has to refuse even though the whole body is already there to be
  // inflated.
  ASSERT_TRUE(raw.Send("POST /g/small HTTP/1.1\r\nHost: t\r\nContent-Encoding: gzip\r\nContent-Length: " +
                       std::to_string(bomb.size()) + "\r\n\r\n" + bomb));
  std::vector<HttpResponse> answers = ParseResponses(raw.ReadAll(20s));
  ASSERT_EQ(answers.size(), 1u) << raw.received().substr(0, 300);
  EXPECT_EQ(answers[0].status, 401u);
  // So does an unknown coding: the guard first.
  RawConnection unknown("127.0.0.1", server_->port());
  ASSERT_TRUE(unknown.Send("POST /g/small HTTP/1.1\r\nHost: t\r\nContent-Encoding: br\r\nContent-Length: 3\r\n\r\nabc"));
  answers = ParseResponses(unknown.ReadAll(20s));
  ASSERT_EQ(answers.size(), 1u) << unknown.received().substr(0, 300);
  EXPECT_EQ(answers[0].status, 401u);
  EXPECT_EQ(inflated(), 0u);
  EXPECT_EQ(handler_runs_, 0);

  // With the key, the same body is inflated as far as the limit.
  HttpResponse r = client_->Request("POST", "/g/small", bomb, {{"X-Key", "k"}, {"Content-Encoding", "gzip"}});
  EXPECT_EQ(r.status, 413u) << r.body;
  // Exact here, since the count was still 0 before this request: 1000 bytes allowed plus the one
  // that proves the excess.
  EXPECT_EQ(inflated(), kLimit + 1);
}

TEST_F(HttpServerInflateTest, BodiesThatCannotBeInflatedAreRefusedThroughTheRoute) {
  Start();
  // 500 bytes inflated is under the limit of 1000, so these refusals cannot be about size.
  const std::string gz = Compress(Text(500), Wrapper::kGzip);
  std::string damaged = gz;
  // XOR with a nonzero value is sure to change the byte. If the damaged stream still decodes, the
  // checksum in the gzip trailer exposes it.
  damaged[damaged.size() / 2] ^= 0x55;
  struct Case {
    const char* path;
    const char* coding;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // Cutting 3 bytes only shortens the 8-byte gzip trailer, so the data is whole and yet the body
  // counts as truncated. Gzip data labelled "deflate" fails both readings: it has no zlib header,
  // and its first byte, 0x1f, gives the reserved block type 3 as a raw stream. An unknown coding
  // is refused even with an empty body.
  const Case cases[] = {
      {"/small", "gzip", damaged, 400, "refused: invalid compressed body"},
      {"/small", "gzip", Text(100), 400, "refused: invalid compressed body"},
      {"/small", "gzip", gz.substr(0, gz.size() - 3), 400, "refused: truncated compressed body"},
      {"/small", "deflate", gz, 400, "refused: invalid compressed body"},
      {"/small", "br", gz, 415, "refused: unsupported content encoding"},
      {"/small", "gzip, deflate", gz, 415, "refused: unsupported content encoding"},
      {"/small", "br", "", 415, "refused: unsupported content encoding"},
      {"/large", "compress", gz, 415, "refused: unsupported content encoding"},
      {"/sink", "gzip", damaged, 400, "refused: invalid compressed body"},
      // Without a refusal of its own the route answers with the status alone.
      {"/bare", "br", gz, 415, ""},
      {"/bare", "gzip", damaged, 400, ""},
      {"/bare", "gzip", Compress(Text(kLimit + 1), Wrapper::kGzip), 413, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.coding + " " + c.answer);
    HttpResponse r = Post(c.path, c.body, c.coding);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.Header("Connection"), "close");
    // Only a 415 lists the codings the server accepts; the other refusals concern the data, so the
    // header is absent.
    EXPECT_EQ(r.Header("Accept-Encoding"), c.status == 415 ? "gzip, deflate" : "");
  }
  EXPECT_EQ(handler_runs_, 0);
  {
    std::lock_guard lock(sink_.mu);
    // The damaged upload to /sink must not be reported as complete, whatever bytes its sink was
    // given before the error.
    EXPECT_EQ(sink_.finished, 0);
  }

  // An unknown coding is refused before the go-ahead is sent.
  RawConnection raw("127.0.0.1", server_->port());
  ASSERT_TRUE(raw.Send("POST /large HTTP/1.1\r\nHost: t\r\nContent-Encoding: zstd\r\nContent-Length: 100000\r\n"
                       "Expect: 100-continue\r\n\r\n"));
  std::vector<HttpResponse> answers = ParseResponses(raw.ReadAll(20s));
  ASSERT_EQ(answers.size(), 1u) << raw.received().substr(0, 300);
  EXPECT_EQ(answers[0].status, 415u);
  EXPECT_EQ(raw.received().find("100 Continue"), std::string::npos);
}

TEST_F(HttpServerInflateTest, RoutesThatDoNotInflateGetTheBytesAsSent) {
  Start();
  const std::string gz = Compress(Text(500), Wrapper::kGzip);
  // "br" gets 415 on the inflating routes but passes here, because a route without decoding does
  // not judge the coding.
  for (const char* coding : {"gzip", "br"}) {
    SCOPED_TRACE(coding);
    HttpResponse r = Post("/plain", gz, coding);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, Summary(gz));
  }
  EXPECT_EQ(inflated(), 0u);
}

TEST_F(HttpServerInflateTest, InflatedBytesCountAgainstTheBodyMemoryBudget) {
  Start({.max_body_memory = 1 << 20});
  // Small on the wire, larger than the whole budget once inflated.
  const std::string big = Text(1536 * 1024);
  HttpResponse r = Post("/large", Compress(big, Wrapper::kGzip), "gzip");
  EXPECT_EQ(r.status, 503u) << r.body;
  EXPECT_EQ(r.Header("Retry-After"), "5");
  // Within the budget, the inflater's own memory included, it is taken; the share comes back.
  const std::string fits = Text(900 * 1024);
  // Two such bodies together exceed the budget, so the second and third rounds pass only if the
  // share of the previous request was returned.
  for (int i = 0; i < 3; ++i) {
    r = Post("/large", Compress(fits, Wrapper::kGzip), "gzip");
    EXPECT_EQ(r.status, 200u) << r.body;
    EXPECT_EQ(r.body, Summary(fits));
  }
}

}  // namespace
}  // namespace vardelle::http
