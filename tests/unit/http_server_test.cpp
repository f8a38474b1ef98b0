#include "http/server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "support/http_client.h"
#include "support/test_server.h"
#include "support/process.h"

namespace vardelle::http {
namespace {

using namespace std::chrono_literals;
using vardelle::testing::HttpClient;
using vardelle::testing::HttpResponse;
using vardelle::testing::TestServer;
using vardelle::testing::ParseResponses;
using vardelle::testing::RawConnection;

// Body limit of the /echo route. The cases of the body limit test spell out 16 and 17 in their
// Content-Length fields and chunk sizes, so changing this value means changing them too.
constexpr std::size_t kEchoLimit = 16;
constexpr std::string_view kStaticText = "built-in bytes";
// An answer larger than the socket buffers: it is still going out when the client stops reading.
const std::string kLargeBody(4 << 20, 'L');
// Marks a route whose handler runs on the network thread itself. Routes registered without it,
// such as /gate and /sleep, run on a worker and may block.
const RouteOptions kInline{.blocking = false};

// Lets a test hold a handler inside the chain and see that it got there.
class Gate {
 public:
  // Counts the caller in before it waits, so a test blocked in WaitEntered wakes while the handler
  // is still held here. Once the gate is open, later callers pass straight through.
  void Pass() {
    std::unique_lock lock(mu_);
    ++entered_;
    // The handlers and the test wait on the same condition variable for different conditions, so
    // waking a single waiter could pick the wrong one.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Returns false if fewer than n handlers have arrived after 10 seconds, so that a broken server
  // fails the test instead of hanging it. The count does not go down when handlers leave.
  bool WaitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  // Opening is final and may be repeated: tests open the gate themselves and the fixture's
  // destructor does it once more.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// Registers the routes in the constructor, before a server exists, and leaves starting to the test
// so that it can choose the options. The handlers are small probes that send back what the server
// handed them.
class HttpServerTest : public ::testing::Test {
 protected:
  HttpServerTest() {
    Group root = router_.Root();
    root.GET("/hello", [](Context& c) { c.Data(200, "text/plain", "hello world"); }, kInline);
    // HEAD has its own route here, and its handler writes the full body. Leaving the 11 bytes out
    // while still announcing their length is the server's part.
    root.Handle(Verb::head, "/hello", {[](Context& c) { c.Data(200, "text/plain", "hello world"); }},
                kInline);
    root.GET("/static", [](Context& c) {
      c.response().SetStaticBody(kStaticText);
      c.response().MarkWritten();
    }, kInline);
    root.POST("/echo", [](Context& c) {
      // The handler runs even when the body was too long, so the flag travels back in a header
      // next to the part of the body that was kept.
      c.response().headers().set("X-Exceeded", c.request().body_exceeded ? "1" : "0");
      c.Data(200, "text/plain", c.request().body);
    }, {.body_limit = kEchoLimit});
    root.GET("/large", [](Context& c) {
      c.response().SetStaticBody(kLargeBody);
      c.response().MarkWritten();
    }, kInline);
    // Same answer as /large but without kInline, so that the write begins on a worker thread.
    root.GET("/large-blocking", [](Context& c) {
      c.response().SetStaticBody(kLargeBody);
      c.response().MarkWritten();
    });
    // The separator shows where the server split the target, and that the path arrives decoded
    // while the query stays raw.
    root.GET("/target", [](Context& c) { c.Data(200, "text/plain", c.path() + "|" + c.raw_query()); },
             kInline);
    // Has to stay a blocking route: held inline, it would take a network thread with it until the
    // gate opens.
    root.GET("/gate", [this](Context& c) {
      gate_.Pass();
      c.Data(200, "text/plain", "through");
    });
    root.GET("/sleep", [](Context& c) {
      std::this_thread::sleep_for(100ms);
      c.Data(200, "text/plain", "slept");
    });
    root.GET("/throw", [](Context&) { throw std::runtime_error("boom"); });
    root.GET("/close", [](Context& c) {
      c.response().close = true;
      c.Data(200, "text/plain", "bye");
    }, kInline);
    root.GET("/ip", [](Context& c) { c.Data(200, "text/plain", c.ClientIP()); }, kInline);
    root.GET("/tls", [](Context& c) { c.Data(200, "text/plain", c.request().tls ? "tls" : "plain"); },
             kInline);
    root.Handle(Verb::options, "/empty", {[](Context& c) { c.Status(204); }}, kInline);
    // Passes the number on unchecked, so a test can ask for a status outside the valid range, such
    // as 1000. A code that is not a number would make stoul throw.
    root.GET("/status/:code", [](Context& c) {
      c.Data(static_cast<unsigned>(std::stoul(std::string(c.Param("code")))), "text/plain", "body");
    }, kInline);
    root.GET("/inject", [](Context& c) {
      c.response().headers().set("X-Note", "a\r\nSet-Cookie: evil");
      c.Data(200, "text/plain", "ok");
    }, kInline);
    // Unmatched requests get a 200 that repeats method and path, which lets tests see how the
    // server read a target that has no route.
    router_.NoRoute([](Context& c) {
      c.Data(200, "text/plain", "fallback " + c.request().method_text + " " + c.path());
    }, kInline);
  }

  ~HttpServerTest() override {
    // Handlers held at the gate must return before the server can go.
    gate_.Open();
    server_.reset();
  }

  // Sets no port; tests ask the running server which one it got. Four workers leave room for other
  // blocking handlers while one is held at the gate.
  static ServerOptions Options() {
    return ServerOptions{.host = "127.0.0.1", .io_threads = 2, .worker_threads = 4};
  }

  // Calling this again replaces the server. The new one is built before the old one is destroyed,
  // and references returned earlier are then dangling.
  TestServer& Start(ServerOptions options = Options()) {
    server_ = std::make_unique<TestServer>(router_, std::move(options));
    return *server_;
  }

  // Each call makes a separate client, so a test that wants to see a connection reused must keep
  // the one it got.
  HttpClient Client() { return HttpClient("127.0.0.1", server_->port(), {.timeout = 5s}); }
  RawConnection Raw() { return RawConnection("127.0.0.1", server_->port()); }

  Gate gate_;
  Router router_;
  // Null until Start. Declared after the gate and the router, so it would be destroyed before them
  // even without the explicit reset.
  std::unique_ptr<TestServer> server_;
};

TEST_F(HttpServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  Start();
  HttpClient client = Client();
  for (int i = 0; i < 5; ++i) {
    HttpResponse r = client.Request("GET", "/hello");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "hello world");
  }
  // Matching bodies alone would also pass if the client had quietly reconnected; the count proves
  // that the five requests shared one connection.
  EXPECT_EQ(client.connections_opened(), 1);
  EXPECT_TRUE(client.connected());
}

TEST_F(HttpServerTest, AnswerCarriesLengthDateAndType) {
  Start();
  HttpClient client = Client();
  HttpResponse r = client.Request("GET", "/hello");
  EXPECT_EQ(r.Header("Content-Length"), "11");
  EXPECT_EQ(r.Header("Content-Type"), "text/plain");
  const std::string date = r.Header("Date");
  // Has to stop the test on a mismatch, since substr(25) throws for a shorter string. The 29
  // characters are 25 of day, date and time followed by the four of \" GMT\".
  ASSERT_EQ(date.size(), 29u) << date;
  EXPECT_EQ(date.substr(25), " GMT");

  HttpResponse s = client.Request("GET", "/static");
  EXPECT_EQ(s.body, kStaticText);
  EXPECT_EQ(s.Header("Content-Length"), std::to_string(kStaticText.size()));

  HttpResponse empty = client.Request("OPTIONS", "/empty");
  EXPECT_EQ(empty.status, 204u);
  // A 204 answer has no body by definition, so it must not announce a length either, not even
  // zero.
  EXPECT_FALSE(empty.HasHeader("Content-Length"));

  // A line break in a value cannot start a header of its own.
  HttpResponse injected = client.Request("GET", "/inject");
  // Carriage return and line feed are each replaced by a space, hence the two spaces after the a.
  EXPECT_EQ(injected.Header("X-Note"), "a  Set-Cookie: evil");
  EXPECT_FALSE(injected.HasHeader("Set-Cookie"));
}

// The handler writes \"body\" for each status, and the server decides whether it goes out. A
// status without a standard phrase, 299, gets a generated one; the out-of-range 1000 is turned
// into an empty 500 and reported on stderr.
TEST_F(HttpServerTest, StatusDecidesWhetherABodyIsSent) {
  struct Case {
    unsigned status;
    // The status on the wire, which differs from the requested one in the 1000 case.
    unsigned sent;
    std::string head_line;
    std::string body;
    bool has_length;
  };
  const Case cases[] = {
      {200, 200, "HTTP/1.1 200 OK", "body", true},
      {299, 299, "HTTP/1.1 299 status code 299", "body", true},
      {204, 204, "HTTP/1.1 204 No Content", "", false},
      {304, 304, "HTTP/1.1 304 Not Modified", "", false},
      {1000, 500, "HTTP/1.1 500 Internal Server Error", "", true},
  };
  Start();
  HttpClient client = Client();
  ::testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    // Reads raw bytes because a parsing client could hide a stray body after a 204 or 304. Asking
    // for close gives the read a definite end.
    const auto raw = client.Raw("GET /status/" + std::to_string(c.status) +
                                " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 5s);
    EXPECT_EQ(raw.data.substr(0, raw.data.find("\r\n")), c.head_line);
    const auto answers = ParseResponses(raw.data);
    ASSERT_EQ(answers.size(), 1u) << raw.data;
    EXPECT_EQ(answers[0].status, c.sent);
    EXPECT_EQ(answers[0].body, c.body);
    EXPECT_EQ(answers[0].HasHeader("Content-Length"), c.has_length);
    // The data must end with the blank line and exactly the expected body. With \"body\" that
    // compares the last 4 + 4 = 8 bytes; with an empty body the last 4, so that extra bytes show
    // up.
    EXPECT_EQ(raw.data.substr(raw.data.size() - c.body.size() - 4), "\r\n\r\n" + c.body);
  }
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("invalid status 1000"), std::string::npos);
}

TEST_F(HttpServerTest, PipelinedRequestsAreAnsweredInOrder) {
  Start();
  RawConnection conn = Raw();
  // A slow blocking handler first: the quick inline ones behind it must still wait their turn.
  conn.Send(
      "GET /sleep HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET /target?n=3 HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // The last request asks for close, so the read ends with the connection instead of running into
  // its 5 seconds.
  const std::vector<HttpResponse> answers = ParseResponses(conn.ReadAll(5s));
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].body, "slept");
  EXPECT_EQ(answers[1].body, "hello world");
  EXPECT_EQ(answers[2].body, "/target|n=3");
  EXPECT_TRUE(conn.closed());
}

// HTTP/1.1 stays open unless told otherwise and HTTP/1.0 closes unless told otherwise. The answer
// names the connection state only where it departs from the default of 1.1, so the plain 1.1 case
// expects an empty header.
TEST_F(HttpServerTest, KeepAliveFollowsVersionAndConnectionHeaders) {
  struct Case {
    const char* name;
    std::string request;
    std::string connection_header;  // of the answer
    bool closed;
  };
  const Case cases[] = {
      {"1.1 default", "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", "", false},
      {"1.1 close", "GET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", "close", true},
      {"1.0 default", "GET /hello HTTP/1.0\r\n\r\n", "close", true},
      {"1.0 keep-alive", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive", false},
      {"handler closes", "GET /close HTTP/1.1\r\nHost: t\r\n\r\n", "close", true},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn = Raw();
    conn.Send(c.request);
    // A connection that should stay open gives no end to wait for, so 300 ms of reading has to do.
    // One that should close gets up to 5 seconds, and the read returns as soon as it does.
    conn.ReadAll(c.closed ? 5s : 300ms);
    const auto answers = ParseResponses(conn.received());
    ASSERT_EQ(answers.size(), 1u) << conn.received();
    EXPECT_EQ(answers[0].status, 200u);
    EXPECT_EQ(answers[0].Header("Connection"), c.connection_header);
    EXPECT_EQ(conn.closed(), c.closed);
  }
}

// Tries both ways of framing a body at 16 bytes and just past it. An oversized body is no error to
// the server: the handler still runs, with the first 16 bytes and the exceeded flag set.
TEST_F(HttpServerTest, BodyLimitIsExactForLengthAndChunkedBodies) {
  const std::string at_limit(kEchoLimit, 'a');
  struct Case {
    const char* name;
    std::string body_part;  // headers after the request line and Host, then the body
    std::string stored;
    bool exceeded;
  };
  // Chunk sizes are hexadecimal: 6 + a is 6 + 10 = 16 and just fits, 10 is 16 and the chunk of 1
  // after it exceeds. In the case across the limit, 5 + c is 5 + 12 = 17, so the second chunk must
  // be cut after 11 bytes.
  const Case cases[] = {
      {"length at limit", "Content-Length: 16\r\n\r\n" + at_limit, at_limit, false},
      {"length over limit", "Content-Length: 17\r\n\r\n" + at_limit + "b", at_limit, true},
      {"large length", "Content-Length: 100000\r\n\r\n" + std::string(100000, 'c'),
       std::string(kEchoLimit, 'c'), true},
      {"chunked at limit", "Transfer-Encoding: chunked\r\n\r\n6\r\naaaaaa\r\na\r\naaaaaaaaaa\r\n0\r\n\r\n",
       at_limit, false},
      {"chunked over limit", "Transfer-Encoding: chunked\r\n\r\n10\r\n" + at_limit + "\r\n1\r\nb\r\n0\r\n\r\n",
       at_limit, true},
      {"chunk across limit", "Transfer-Encoding: chunked\r\n\r\n5\r\naaaaa\r\nc\r\naaaaaaaaaaab\r\n0\r\n\r\n",
       at_limit, true},
      {"empty chunked", "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "", false},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn = Raw();
    conn.Send("POST /echo HTTP/1.1\r\nHost: t\r\n" + c.body_part);
    // An exceeded body closes the connection after the answer; a complete one keeps it.
    conn.ReadAll(c.exceeded ? 5s : 300ms);
    const auto answers = ParseResponses(conn.received());
    ASSERT_EQ(answers.size(), 1u) << conn.received();
    EXPECT_EQ(answers[0].body, c.stored);
    EXPECT_EQ(answers[0].Header("X-Exceeded"), c.exceeded ? "1" : "0");
    EXPECT_EQ(answers[0].Header("Connection"), c.exceeded ? "close" : "");
    EXPECT_EQ(conn.closed(), c.exceeded);
  }
}

TEST_F(HttpServerTest, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  Start();
  RawConnection conn = Raw();
  conn.Send("POST /echo HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The body is held back until this arrives. A server that waited for the body first would leave
  // the read to time out with nothing.
  const std::string interim = conn.ReadUntil("\r\n\r\n", 5s);
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  conn.Send("hello");
  // The connection stays open after the answer, so the test reads up to the echoed body instead of
  // to the end.
  conn.ReadUntil("hello", 5s);
  const auto answers = ParseResponses(conn.received());
  // The interim answer counts as one of its own, so the 100 and the 200 make two.
  ASSERT_EQ(answers.size(), 2u) << conn.received();
  EXPECT_EQ(answers[0].status, 100u);
  EXPECT_EQ(answers[1].status, 200u);
  EXPECT_EQ(answers[1].body, "hello");
}

TEST_F(HttpServerTest, HeadSendsTheLengthButNoBody) {
  struct Case {
    const char* path;
    std::string full_body;
  };
  const Case cases[] = {
      {"/hello", "hello world"},       // a HEAD route
      {"/nowhere", "fallback HEAD /nowhere"},  // unmatched: the fallback writes a body
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    HttpClient client = Client();
    // Raw bytes again, since the point is that nothing follows the blank line.
    const auto raw = client.Raw("HEAD " + std::string(c.path) + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(raw.closed);
    ASSERT_GE(raw.data.size(), 4u);
    EXPECT_EQ(raw.data.substr(raw.data.size() - 4), "\r\n\r\n") << "bytes after the head: " << raw.data;
    // Tells the parser that the announced length has no body behind it; otherwise it would look
    // for bytes that are rightly absent.
    const auto answers = ParseResponses(raw.data, /*head_request=*/true);
    ASSERT_EQ(answers.size(), 1u);
    // The length is the one the body would have had, for example 22 for \"fallback HEAD
    // /nowhere\".
    EXPECT_EQ(answers[0].Header("Content-Length"), std::to_string(c.full_body.size()));
  }
}

// Each case must get exactly one answer and then a closed connection: after a framing error the
// server cannot tell where a next request would begin.
TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndTheServerKeepsServing) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;
  };
  // Two cases pass an explicit byte count because their literals contain NUL, at which a plain
  // conversion to string would stop. Editing them means recounting; the header case is 16 + 9 + 8
  // + 2 = 35 bytes. Transfer codings the server does not implement give 501, the other faults 400.
  const Case cases[] = {
      {"garbage line", "GARBAGE\r\n\r\n", 400},
      {"no version", "GET /\r\nHost: t\r\n\r\n", 400},
      {"two spaces", "GET  / HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"space in target", "GET /a b HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"relative target", "GET hello HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"asterisk for GET", "GET * HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n", 400},
      {"nul in value", std::string("GET / HTTP/1.1\r\nHost: t\r\nX: a\0b\r\n\r\n", 35), 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: abc\r\n\r\n", 400},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", 400},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"coding before chunked", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"tls hello on plain port", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\r\n\r\n", 15), 400},
      {"bad line ending", "GET / HTTP/1.1\nHost: t\n\n", 400},
      {"version 2", "GET / HTTP/2.0\r\nHost: t\r\n\r\n", 400},
  };
  Start();
  HttpClient client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto raw = client.Raw(c.bytes, 5s);
    const auto answers = ParseResponses(raw.data);
    ASSERT_EQ(answers.size(), 1u) << raw.data;
    EXPECT_EQ(answers[0].status, c.status);
    EXPECT_EQ(answers[0].Header("Connection"), "close");
    EXPECT_TRUE(raw.closed);
  }
  EXPECT_EQ(client.Request("GET", "/hello").status, 200u);
}

TEST_F(HttpServerTest, OversizedHeadGets431) {
  ServerOptions options = Options();
  // Lies between the two heads tried below: the one with a 2000-byte value exceeds it, the one
  // with 500 bytes fits.
  options.header_limit = 1024;
  Start(options);
  HttpClient client = Client();
  const auto raw = client.Raw("GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n", 5s);
  const auto answers = ParseResponses(raw.data);
  ASSERT_EQ(answers.size(), 1u) << raw.data;
  EXPECT_EQ(answers[0].status, 431u);
  EXPECT_TRUE(raw.closed);
  // A head under the limit still passes.
  EXPECT_EQ(client.Request("GET", "/hello", "", {{"X-Fits", std::string(500, 'y')}}).status, 200u);
}

// Escapes are decoded in the path but not in the query, and a plus sign in the path stays a plus.
// A target in absolute form loses scheme and host, and an absent path becomes \"/\".
TEST_F(HttpServerTest, TargetFormsAreDecodedIntoPathAndQuery) {
  struct Case {
    std::string target;
    std::string method;
    unsigned status;
    std::string body;
  };
  // The last three escapes are invalid or cut short. They are refused before routing, so the body
  // is the server's own text and not the fallback's.
  const Case cases[] = {
      {"/target?a=1&b=%20", "GET", 200, "/target|a=1&b=%20"},
      {"/tar%67et", "GET", 200, "/target|"},
      {"/x%2Fy+z", "GET", 200, "fallback GET /x/y+z"},
      {"http://example.test/target?q=1", "GET", 200, "/target|q=1"},
      {"http://example.test", "GET", 200, "fallback GET /"},
      {"*", "OPTIONS", 200, "fallback OPTIONS *"},
      {"/a%zz", "GET", 400, "400 Bad Request"},
      {"/a%2", "GET", 400, "400 Bad Request"},
      {"/%", "GET", 400, "400 Bad Request"},
  };
  Start();
  HttpClient client = Client();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    HttpResponse r = client.Request(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(HttpServerTest, BlockingHandlerDoesNotStallOtherRequests) {
  ServerOptions options = Options();
  // With a second network thread the test could pass even if the held handler blocked the first.
  options.io_threads = 1;
  Start(options);
  std::thread held([&] {
    HttpClient client = Client();
    EXPECT_EQ(client.Request("GET", "/gate").body, "through");
  });
  ASSERT_TRUE(gate_.WaitEntered(1));
  // The only network thread is free while the handler waits on its worker.
  HttpClient other = Client();
  EXPECT_EQ(other.Request("GET", "/hello").body, "hello world");
  // This route blocks as well, so it shows that a second worker takes requests while the first is
  // held.
  EXPECT_EQ(other.Request("GET", "/sleep").body, "slept");
  gate_.Open();
  held.join();
}

TEST_F(HttpServerTest, ShutdownLetsRequestsInProgressFinish) {
  TestServer& server = Start();
  // Opened before the shutdown and left without a request, to contrast with the connection that is
  // in use.
  RawConnection idle = Raw();
  std::promise<HttpResponse> answer;
  std::thread held([&] {
    HttpClient client = Client();
    answer.set_value(client.Request("GET", "/gate"));
  });
  ASSERT_TRUE(gate_.WaitEntered(1));

  // Stop blocks until the connections are done, so it runs on a thread of its own while the test
  // looks on and later opens the gate.
  auto stopped = std::async(std::launch::async, [&] { return server.Stop(std::chrono::steady_clock::now() + 10s); });
  // The idle connection goes at once; the one in progress stays.
  idle.ReadAll(5s);
  EXPECT_TRUE(idle.closed());
  // Still waiting after 200 ms, though its deadline is 10 seconds away: the held request is what
  // keeps it.
  EXPECT_EQ(stopped.wait_for(200ms), std::future_status::timeout);

  gate_.Open();
  const Status s = stopped.get();
  EXPECT_TRUE(s.ok()) << s.error().message();
  held.join();
  HttpResponse r = answer.get_future().get();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "through");
  // The handler did not ask for this. The answer was written after shutdown began, so the server
  // announces that no further request will be taken.
  EXPECT_EQ(r.Header("Connection"), "close");
  // The serving call ends with this error even after a clean shutdown, so it marks an orderly end
  // and not a failure.
  EXPECT_TRUE(server.served().error().Is(kErrServerClosed));
  // The stopped server object still exists and knows its port, but nothing accepts connections
  // there any more.
  EXPECT_THROW(Client().Request("GET", "/hello"), std::runtime_error);
}

// The gate stays closed past the deadline and is opened by the fixture's destructor. Stop must
// therefore return while the handler is still blocked, and report the timeout.
TEST_F(HttpServerTest, ShutdownPastItsDeadlineCutsTheConnection) {
  TestServer& server = Start();
  RawConnection conn = Raw();
  conn.Send("GET /gate HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(gate_.WaitEntered(1));

  const Status s = server.Stop(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Is(kErrShutdownTimeout));
  EXPECT_EQ(s.error().message(), "context deadline exceeded");
  EXPECT_TRUE(server.served().error().Is(kErrServerClosed));
  conn.ReadAll(5s);
  EXPECT_TRUE(conn.closed());
  // The handler had not answered, so the client sees a bare close with no partial response.
  EXPECT_EQ(conn.received(), "");
}

TEST_F(HttpServerTest, ShutdownWhileAnAnswerGoesOutClosesTheConnectionAfterIt) {
  TestServer& server = Start();
  RawConnection idle = Raw();
  RawConnection conn = Raw();
  ASSERT_TRUE(conn.Send("GET /large HTTP/1.1\r\nHost: t\r\n\r\n"));
  // The head is out, promising keep-alive; the body waits in the socket buffers for us to read.
  const std::string head = conn.ReadUntil("\r\n\r\n", 10s);
  ASSERT_NE(head.find("HTTP/1.1 200"), std::string::npos) << head;
  // Checks the setup: the head must have gone out before shutdown, or the server could simply have
  // announced the close in it.
  ASSERT_EQ(head.find("Connection: close"), std::string::npos) << head;

  auto stopped = std::async(std::launch::async, [&] { return server.Stop(std::chrono::steady_clock::now() + 30s); });
  // The idle connection going shows that shutdown has reached the connections.
  idle.ReadAll(10s);
  EXPECT_TRUE(idle.closed());
  // The answer arrives whole, then the connection closes instead of waiting for a next request.
  conn.ReadAll(20s);
  EXPECT_TRUE(conn.closed());
  const std::vector<HttpResponse> answers = ParseResponses(conn.received());
  ASSERT_EQ(answers.size(), 1u);
  // All 4 << 20 = 4194304 bytes have to arrive, although most of them could not be sent before the
  // client resumed reading.
  EXPECT_EQ(answers[0].body.size(), kLargeBody.size());
  const Status s = stopped.get();
  EXPECT_TRUE(s.ok()) << s.error().message();
}

TEST_F(HttpServerTest, AnswersLargerThanTheSocketTakesArriveWholeAndInOrder) {
  // A blocking route's answer starts out from its worker thread, an inline one's from the
  // network thread; either way what the socket does not take at once follows in pieces, and
  // the pipelined request behind it is read only after it.
  for (const std::string path : {"/large", "/large-blocking"}) {
    SCOPED_TRACE(path);
    Start();
    RawConnection conn = Raw();
    // Two large answers in a row put a second one behind unfinished output, and the small request
    // with close at the end gives the read its end.
    ASSERT_TRUE(conn.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\nGET " + path +
                          " HTTP/1.1\r\nHost: t\r\n\r\nGET /hello HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
    conn.ReadAll(30s);
    EXPECT_TRUE(conn.closed());
    const std::vector<HttpResponse> answers = ParseResponses(conn.received());
    ASSERT_EQ(answers.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(answers[i].status, 200u);
      // Compared as a boolean so that a failure prints the length received and not megabytes of
      // body.
      EXPECT_TRUE(answers[i].body == kLargeBody) << "answer " << i << " has " << answers[i].body.size() << " bytes";
    }
    EXPECT_EQ(answers[2].body, "hello world");
    // Stops this server before the next path starts its own.
    server_.reset();
  }
}

TEST_F(HttpServerTest, ShutdownDoesNotWaitForKeepAliveConnectionsLeftOpenAfterAnAnswer) {
  // The shutdown comes right after the answer arrived, while the server may still be finishing
  // its write: many rounds, so that both orders happen.
  for (int round = 0; round < 300; ++round) {
    TestServer& server = Start();
    RawConnection conn = Raw();
    ASSERT_TRUE(conn.Send("GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_NE(conn.ReadUntil("hello world", 10s).find("hello world"), std::string::npos);
    // A connection wrongly counted as busy would hold Stop for 30 seconds and then fail it. The
    // assertion ends the test at the first such round.
    const Status s = server.Stop(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(s.ok()) << "round " << round << ": " << s.error().message();
  }
}

// Waits until `marker` has arrived on `conn` (or 20 s passed) and returns the answers so far.
std::vector<HttpResponse> AwaitAnswers(RawConnection& conn, std::string_view marker) {
  return ParseResponses(conn.ReadUntil(marker, 20s));
}

TEST_F(HttpServerTest, RequestsSentRightAfterABlockingAnswerAreServedHoweverTheyArrive) {
  // Each request follows the answer before it at once on the same connection, after blocking
  // routes' answers: heads and bodies in pieces, pipelined requests, an inline route and an
  // interim answer are all answered in order and the connection stays open.
  struct Step {
    const char* what;
    std::vector<std::string> pieces;  // sent one after another, a pause between
    std::vector<std::pair<unsigned, std::string>> answers;  // the last body is unique
  };
  const std::string echo = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  const std::vector<Step> steps = {
      {"blocking first", {"GET /sleep HTTP/1.1\r\nHost: t\r\n\r\n"}, {{200, "slept"}}},
      {"whole", {echo + "Content-Length: 5\r\n\r\n=one="}, {{200, "=one="}}},
      {"head in pieces", {"POST /ec", "ho HTTP/1.1\r\nHost: t\r\nContent-Le", "ngth: 5\r\n\r\n=two="},
       {{200, "=two="}}},
      {"body later", {echo + "Content-Length: 7\r\n\r\n=th", "ree="}, {{200, "=three="}}},
      {"head without its end", {echo + "Content-Length: 6\r\n", "\r\n=four="}, {{200, "=four="}}},
      {"chunked", {echo + "Transfer-Encoding: chunked\r\n\r\n" + vardelle::testing::Chunked("=five=", 2)},
       {{200, "=five="}}},
      {"pipelined", {echo + "Content-Length: 5\r\n\r\n=six=" + echo + "Content-Length: 7\r\n\r\n=seven="},
       {{200, "=six="}, {200, "=seven="}}},
      {"inline route", {"GET /hello HTTP/1.1\r\nHost: t\r\n\r\n"}, {{200, "hello world"}}},
      {"blocking again", {echo + "Content-Length: 7\r\n\r\n=eight="}, {{200, "=eight="}}},
      {"continue", {echo + "Expect: 100-continue\r\nContent-Length: 6\r\n\r\n", "=nine="},
       {{100, ""}, {200, "=nine="}}},
      {"after the interim answer", {echo + "Content-Length: 5\r\n\r\n=ten="}, {{200, "=ten="}}},
  };
  Start();
  RawConnection conn = Raw();
  std::size_t expected = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    for (std::size_t i = 0; i < step.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(30ms);
      ASSERT_TRUE(conn.Send(step.pieces[i]));
    }
    expected += step.answers.size();
    const std::vector<HttpResponse> answers = AwaitAnswers(conn, step.answers.back().second);
    ASSERT_EQ(answers.size(), expected) << conn.received();
    for (std::size_t i = 0; i < step.answers.size(); ++i) {
      const HttpResponse& got = answers[expected - step.answers.size() + i];
      EXPECT_EQ(got.status, step.answers[i].first);
      EXPECT_EQ(got.body, step.answers[i].second);
      if (got.status == 200) {
        EXPECT_EQ(got.Header("Connection"), "");
      }
    }
    ASSERT_FALSE(conn.closed());
  }
  // A malformed request after a blocking answer is refused and ends the connection.
  ASSERT_TRUE(conn.Send("GARBAGE\r\n\r\n"));
  conn.ReadAll(10s);
  EXPECT_TRUE(conn.closed());
  const std::vector<HttpResponse> answers = ParseResponses(conn.received());
  ASSERT_EQ(answers.size(), expected + 1);
  EXPECT_EQ(answers.back().status, 400u);
}

TEST_F(HttpServerTest, ClientsClosingRightAfterABlockingAnswerLeaveNothingBehind) {
  // Closing at once, closing after half a request, and sending a last request that asks for
  // the close: every connection goes, and the server still answers new ones.
  const std::string cases[] = {"", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nab",
                               "GET /sleep HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"};
  Start();
  for (const std::string& then : cases) {
    SCOPED_TRACE(then);
    RawConnection conn = Raw();
    ASSERT_TRUE(conn.Send("GET /sleep HTTP/1.1\r\nHost: t\r\n\r\n"));
    ASSERT_EQ(AwaitAnswers(conn, "slept").size(), 1u);
    if (!then.empty()) {
      ASSERT_TRUE(conn.Send(then));
    }
    conn.ShutdownSend();
    conn.ReadAll(10s);
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(ParseResponses(conn.received()).size(), then.find("close") != std::string::npos ? 2u : 1u);
  }
  HttpClient client = Client();
  EXPECT_EQ(client.Request("GET", "/sleep").body, "slept");
}

TEST_F(HttpServerTest, ShutdownRightAfterABlockingAnswerClosesTheConnection) {
  // The shutdown comes right after a blocking route's answer: it must not wait for the idle
  // time-out, and the connection goes.
  for (int round = 0; round < 50; ++round) {
    TestServer& server = Start();
    RawConnection conn = Raw();
    ASSERT_TRUE(conn.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi"));
    ASSERT_NE(conn.ReadUntil("hi", 10s).find("\r\n\r\nhi"), std::string::npos);
    const Status s = server.Stop(std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(s.ok()) << "round " << round << ": " << s.error().message();
    conn.ReadAll(10s);
    ASSERT_TRUE(conn.closed()) << "round " << round;
  }
}

TEST_F(HttpServerTest, ShutdownWithoutConnectionsReturnsAtOnce) {
  TestServer& server = Start();
  const Status s = server.Stop(std::chrono::steady_clock::now() + 10s);
  EXPECT_TRUE(s.ok());
  EXPECT_TRUE(server.served().error().Is(kErrServerClosed));
  // ListenAndServe after Shutdown does not serve again.
  EXPECT_TRUE(server.server().ListenAndServe().error().Is(kErrServerClosed));
}

// The 1 second timeouts sit well below the 5 seconds the test reads for, so a close seen in that
// time is the server's doing. Requests that stop halfway are dropped without an answer.
TEST_F(HttpServerTest, QuietConnectionsAreClosedByTheirTimeouts) {
  ServerOptions options = Options();
  options.idle_timeout = 1s;
  options.head_timeout = 1s;
  options.body_timeout = 1s;
  struct Case {
    const char* name;
    std::string bytes;
    // How many complete answers must arrive before the close.
    std::size_t answers;
  };
  const Case cases[] = {
      {"never sends", "", 0},
      {"idle after an answer", "GET /hello HTTP/1.1\r\nHost: t\r\n\r\n", 1},
      {"head stops halfway", "GET /hello HTTP/1.1\r\nHo", 0},
      {"body stops halfway", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", 0},
  };
  Start(options);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn = Raw();
    if (!c.bytes.empty()) conn.Send(c.bytes);
    conn.ReadAll(5s);
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(ParseResponses(conn.received()).size(), c.answers);
  }
}

// This route runs on a worker, so the exception has to be caught there and turned into an answer.
// The client gets an empty 500; the text of the exception goes to stderr.
TEST_F(HttpServerTest, ExceptionEscapingTheRouterAnswers500) {
  Start();
  HttpClient client = Client();
  ::testing::internal::CaptureStderr();
  HttpResponse r = client.Request("GET", "/throw");
  // The capture ends as soon as the answer is in, so this relies on the report being written
  // before the answer is sent.
  const std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("Content-Length"), "0");
  EXPECT_NE(report.find("http: unhandled exception serving 127.0.0.1: boom"), std::string::npos) << report;
  EXPECT_EQ(client.Request("GET", "/hello").status, 200u);
}

TEST_F(HttpServerTest, ClientIPIsThePeerOrWhatTheOptionSays) {
  {
    // All interfaces: an IPv4 client arrives IPv4-mapped on the dual-stack socket.
    ServerOptions options = Options();
    options.host = "";
    Start(options);
    EXPECT_EQ(Client().Request("GET", "/ip").body, "127.0.0.1");
  }
  ServerOptions options = Options();
  // The option's result replaces the peer address entirely, which the added word makes visible.
  options.client_ip = [](const Request& req) { return "via " + req.peer.to_string(); };
  Start(options);
  EXPECT_EQ(Client().Request("GET", "/ip").body, "via 127.0.0.1");
}

TEST_F(HttpServerTest, PortInUseFailsWithTheBindError) {
  struct Case {
    std::string host;
    std::string shown;
  };
  const Case cases[] = {{"127.0.0.1", "127.0.0.1"}, {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    ServerOptions options = Options();
    options.host = c.host;
    TestServer& first = Start(options);
    // Set after the first server has started, so that the second asks for the very port that is
    // taken.
    options.port = first.port();
    Server second(router_, options);
    // Called directly on the test's thread, as a failed bind makes it return instead of serving.
    // For an empty host the message shows nothing before the colon, as in \"listen tcp :PORT\".
    const Status s = second.ListenAndServe();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(),
              "listen tcp " + c.shown + ":" + std::to_string(first.port()) + ": bind: address already in use");
  }
}

// A self-signed certificate and its key, written as PEM files.
struct TlsFiles {
  std::string cert;
  std::string key;
};

// The certificate is valid for an hour from now, and dir must already exist. Subject and issuer
// are the same name and the key signs itself, which is what makes it self-signed.
TlsFiles WriteSelfSigned(const std::string& dir) {
  EVP_PKEY* pkey = EVP_EC_gen("P-256");
  if (pkey == nullptr) throw std::runtime_error("key generation failed");
  X509* x509 = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x509), 1);
  X509_gmtime_adj(X509_getm_notBefore(x509), 0);
  X509_gmtime_adj(X509_getm_notAfter(x509), 3600);
  X509_set_pubkey(x509, pkey);
  // Points into the certificate, so entries added through it take effect there and it is not freed
  // separately.
  X509_NAME* name = X509_get_subject_name(x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                             -1, -1, 0);
  // Copies the name as it is now, so it has to come after the entry was added.
  X509_set_issuer_name(x509, name);
  // The signature covers the fields set above; changing one afterwards would invalidate it.
  X509_sign(x509, pkey, EVP_sha256());
  TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
  FILE* f = std::fopen(files.cert.c_str(), "w");
  PEM_write_X509(f, x509);
  std::fclose(f);
  f = std::fopen(files.key.c_str(), "w");
  // No cipher is given, so the key is written unencrypted and can be loaded without a passphrase.
  PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x509);
  EVP_PKEY_free(pkey);
  return files;
}

TEST_F(HttpServerTest, TlsRoundTripWithSelfSignedCertificate) {
  const TlsFiles files = WriteSelfSigned(vardelle::testing::MakeTempDir("http_server_tls"));
  ServerOptions options = Options();
  options.tls_cert = files.cert;
  options.tls_key = files.key;
  Start(options);
  HttpClient client("127.0.0.1", server_->port(), {.tls = true, .timeout = 5s});
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = client.Request("GET", "/tls");
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "tls");
  }
  // One connection for the three requests: keep-alive works under TLS and the handshake is not
  // repeated.
  EXPECT_EQ(client.connections_opened(), 1);
  HttpResponse echoed = client.Request("POST", "/echo", "over tls");
  EXPECT_EQ(echoed.body, "over tls");
  // A plain client on the TLS port gets no HTTP answer.
  const auto raw = Client().Raw("GET /tls HTTP/1.1\r\nHost: t\r\n\r\n", 5s);
  EXPECT_TRUE(ParseResponses(raw.data).empty());
}

// Uses Server directly, because ListenAndServe should return with the error at once. The message
// must name the file at fault, also when the certificate loads and the key does not.
TEST_F(HttpServerTest, UnreadableCertificateFailsListenAndServe) {
  const std::string dir = vardelle::testing::MakeTempDir("http_server_badtls");
  const TlsFiles good = WriteSelfSigned(dir);
  vardelle::testing::WriteFile(dir + "/junk.pem", "not a certificate\n");
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    std::string named;  // the file the error must name
  };
  const Case cases[] = {
      {"missing cert", dir + "/missing.pem", good.key, dir + "/missing.pem"},
      {"junk cert", dir + "/junk.pem", good.key, dir + "/junk.pem"},
      {"junk key", good.cert, dir + "/junk.pem", dir + "/junk.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions options = Options();
    options.tls_cert = c.cert;
    options.tls_key = c.key;
    Server server(router_, options);
    const Status s = server.ListenAndServe();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().message().find(c.named), std::string::npos) << s.error().message();
    // The port is still 0: the failure left the server without a listening port.
    EXPECT_EQ(server.port(), 0);
  }
}

TEST_F(HttpServerTest, RandomBytesNeverBreakTheServer) {
  Start();
  // The fixed seed yields the same bytes on each run, so the case number in a failure is enough to
  // reproduce it.
  std::mt19937 rng(20240611);
  // The prefixes carry the noise past the first line, into the header fields or the chunk reader;
  // without them most cases would end at the request line.
  const std::string prefixes[] = {"", "GET / HTTP/1.1\r\n", "POST /echo HTTP/1.1\r\nHost: t\r\n",
                                  "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"};
  const std::string alphabet = "GET /HTP1.\r\n:%0aZ \t-;=?&\x7f\x80\xff";
  for (int i = 0; i < 150; ++i) {
    std::string bytes = prefixes[rng() % std::size(prefixes)];
    const std::size_t n = rng() % 300;
    for (std::size_t k = 0; k < n; ++k) {
      // Half the bytes are arbitrary and half come from characters that matter to the parser,
      // which makes near-valid input likelier.
      bytes.push_back(rng() % 2 ? static_cast<char>(rng() % 256) : alphabet[rng() % alphabet.size()]);
    }
    RawConnection conn = Raw();
    conn.Send(bytes);
    // Ends the sending side, so that a server waiting for the rest of a request learns that none
    // will come and closes.
    conn.ShutdownSend();
    conn.ReadAll(5s);
    // Whether and how the server answered is left open; what counts is that it lets go of the
    // connection.
    ASSERT_TRUE(conn.closed()) << "case " << i;
  }
  EXPECT_EQ(Client().Request("GET", "/hello").status, 200u);
}

}  // namespace
}  // namespace vardelle::http
