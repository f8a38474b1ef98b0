// What the server holds up against clients that send, or read, too much or too slowly: guards
// answer before a body is read, bodies share a memory budget or stream to a sink, answers go out
// under a write deadline, and pipelined requests are bounded.
#include "http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/router.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace vardelle::http {
namespace {

using namespace std::chrono_literals;
using vardelle::testing::Chunked;
using vardelle::testing::HttpResponse;
using vardelle::testing::TestServer;
using vardelle::testing::ParseResponses;
using vardelle::testing::RawConnection;

constexpr std::size_t kUploadLimit = 5 << 20;

// Keeps what a sink was given, for the test to read after the answer.
struct SinkLog {
  std::mutex mu;
  std::string bytes;
  int pieces = 0;
  int finished = 0;
  int made = 0;
  std::size_t refuse_after = static_cast<std::size_t>(-1);
};

class RecordingSink : public BodySink {
 public:
  explicit RecordingSink(SinkLog& log) : log_(log) {}
  bool Write(std::string_view bytes) override {
    std::lock_guard lock(log_.mu);
    if (log_.bytes.size() + bytes.size() > log_.refuse_after) {
      log_.bytes.append(bytes.substr(0, log_.refuse_after - log_.bytes.size()));
      return false;
    }
    log_.bytes.append(bytes);
    ++log_.pieces;
    return true;
  }
  void Finish() override {
    std::lock_guard lock(log_.mu);
    ++log_.finished;
  }

 private:
  SinkLog& log_;
};

// Bytes given to the sinks of each request, by the request's X-Tag.
class TagLog {
 public:
  void Add(const std::string& tag, std::size_t n) {
    std::lock_guard lock(mu_);
    seen_[tag] += n;
    cv_.notify_all();
  }
  // Waits (generously) until the sink of `tag` has been given `n` bytes.
  bool WaitSeen(const std::string& tag, std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return seen_[tag] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::size_t> seen_;
};

// Keeps in memory what it is given, as a form's text fields are kept, and says so; once it has
// been given `hold` bytes it lets all of them go and keeps nothing more, as a sink that moved
// its bytes to a file would.
class HoldingSink : public BodySink {
 public:
  HoldingSink(TagLog& log, std::string tag, std::size_t hold) : log_(log), tag_(std::move(tag)), hold_(hold) {}
  bool Write(std::string_view bytes) override {
    received_ += bytes.size();
    held_ = received_ < hold_ ? received_ : 0;
    log_.Add(tag_, bytes.size());
    return true;
  }
  void Finish() override { finished_ = true; }
  std::size_t memory_bytes() const override { return held_; }
  std::string Summary() const { return tag_ + " " + std::to_string(received_) + (finished_ ? " finished" : ""); }

 private:
  TagLog& log_;
  const std::string tag_;
  const std::size_t hold_;
  std::size_t received_ = 0;
  std::size_t held_ = 0;
  bool finished_ = false;
};

std::string Head(std::string_view method, std::string_view path, std::string_view extra) {
  return std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

class HttpServerLimitsTest : public ::testing::Test {
 protected:
  HttpServerLimitsTest() {
    // A wrapping step like the access log: its after-work must run once per request.
    router_.Use([this](Context& c) {
      ++wrapped_;
      c.Next();
      if (c.Suspended()) return;
      std::lock_guard lock(mu_);
      after_work_.push_back(c.response().status());
    });
    // Guards that need the head only.
    const HandlerFunc key = [this](Context& c) {
      ++guard_runs_;
      if (c.Header("X-Key") != "k") {
        c.Data(401, "text/plain", "no key");
        c.Abort();
        return;
      }
      c.Set("who", std::string("client"));
      c.Next();
    };
    const HandlerFunc count_body = [this](Context& c) {
      ++handler_runs_;
      const std::any* who = c.Get("who");
      c.Data(200, "text/plain",
             std::to_string(c.request().body.size()) + (c.request().body_exceeded ? " exceeded" : "") +
                 (who != nullptr ? " " + std::any_cast<std::string>(*who) : ""));
    };
    Group guarded = router_.NewGroup("/g", {key});
    guarded.POST("/blocking", count_body, {.body_limit = kUploadLimit});
    guarded.POST("/inline", count_body, {.body_limit = kUploadLimit, .blocking = false});
    guarded.POST("/stream", [this](Context& c) {
      ++handler_runs_;
      std::lock_guard lock(sink_.mu);
      c.Data(200, "text/plain",
             std::string(c.request().sink != nullptr ? "sink " : "no sink ") + std::to_string(sink_.bytes.size()) +
                 " finished " + std::to_string(sink_.finished) + " body " +
                 std::to_string(c.request().body.size()) + (c.request().body_exceeded ? " exceeded" : ""));
    }, {.body_limit = 64 * 1024, .body_sink = [this](const Context&) -> std::unique_ptr<BodySink> {
          std::lock_guard lock(sink_.mu);
          ++sink_.made;
          return std::make_unique<RecordingSink>(sink_);
        }});
    // X-Hold: the bytes its sink keeps before letting them go (absent: all of them).
    guarded.POST("/hold", [](Context& c) {
      const auto* sink = dynamic_cast<const HoldingSink*>(c.request().sink.get());
      c.Data(200, "text/plain", sink != nullptr ? sink->Summary() : "no sink");
    }, {.body_limit = kUploadLimit, .body_sink = [this](const Context& c) -> std::unique_ptr<BodySink> {
          const std::string_view hold = c.Header("X-Hold");
          return std::make_unique<HoldingSink>(tags_, std::string(c.Header("X-Tag")),
                                               hold.empty() ? kUploadLimit + 1 : std::stoul(std::string(hold)));
        }});
    router_.Root().POST("/open", count_body, {.body_limit = 4 << 20, .blocking = false});
    router_.Root().GET("/big", [](Context& c) {
      static const std::string kBig(4 << 20, 'b');
      c.response().SetStaticBody(kBig);
      c.response().headers().set("Content-Type", "application/octet-stream");
      c.response().MarkWritten();
    }, {.blocking = false});
    router_.Root().GET("/small", [](Context& c) { c.Data(200, "text/plain", "s"); }, {.blocking = false});
  }

  TestServer& Start(ServerOptions options = {}) {
    options.host = "127.0.0.1";
    if (options.io_threads == 0) options.io_threads = 2;
    if (options.worker_threads == 0) options.worker_threads = 4;
    server_ = std::make_unique<TestServer>(router_, std::move(options));
    return *server_;
  }
  RawConnection Raw() { return RawConnection("127.0.0.1", server_->port()); }

  std::vector<unsigned> AfterWork() {
    std::lock_guard lock(mu_);
    return after_work_;
  }

  Router router_;
  std::atomic<int> wrapped_{0};
  std::atomic<int> guard_runs_{0};
  std::atomic<int> handler_runs_{0};
  std::mutex mu_;
  std::vector<unsigned> after_work_;
  SinkLog sink_;
  TagLog tags_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(HttpServerLimitsTest, GuardRefusesOnTheHeadAloneWithoutWaitingForTheBody) {
  struct Case {
    const char* path;
    std::string extra_headers;
  };
  const Case cases[] = {
      {"/g/blocking", "Content-Length: 5000000\r\n"},
      {"/g/inline", "Content-Length: 5000000\r\n"},
      {"/g/blocking", "Transfer-Encoding: chunked\r\n"},
      {"/g/stream", "Content-Length: 60000\r\n"},
      // The refusal comes instead of the go-ahead.
      {"/g/inline", "Content-Length: 5000000\r\nExpect: 100-continue\r\n"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.extra_headers);
    guard_runs_ = 0;
    RawConnection conn = Raw();
    // Only the head, and a first piece of the body: the rest never comes.
    ASSERT_TRUE(conn.Send(Head("POST", c.path, c.extra_headers) + "abc"));
    const std::vector<HttpResponse> answers = ParseResponses(conn.ReadAll(20s));
    ASSERT_EQ(answers.size(), 1u) << conn.received();
    EXPECT_EQ(answers[0].status, 401u);
    EXPECT_EQ(answers[0].body, "no key");
    EXPECT_EQ(answers[0].Header("Connection"), "close");
    EXPECT_EQ(conn.received().find("100 Continue"), std::string::npos);
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(guard_runs_, 1);
  }
  EXPECT_EQ(handler_runs_, 0);
  std::lock_guard lock(sink_.mu);
  EXPECT_EQ(sink_.made, 0);
}

TEST_F(HttpServerLimitsTest, BodyAfterPassedGuardsRunsTheHandlerOnceAndWrappersOnce) {
  const std::string body(300000, 'x');
  struct Case {
    const char* path;
    bool chunked;
    bool in_one_piece;  // the body arrives with the head
    std::string answer;
  };
  const Case cases[] = {
      {"/g/blocking", false, false, "300000 client"},
      {"/g/inline", false, false, "300000 client"},
      {"/g/blocking", true, false, "300000 client"},
      {"/g/inline", false, true, "300000 client"},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.chunked ? " chunked" : "") + (c.in_one_piece ? " whole" : ""));
    guard_runs_ = 0;
    handler_runs_ = 0;
    wrapped_ = 0;
    {
      std::lock_guard lock(mu_);
      after_work_.clear();
    }
    RawConnection conn = Raw();
    const std::string head =
        Head("POST", c.path, std::string("X-Key: k\r\n") +
                                 (c.chunked ? "Transfer-Encoding: chunked\r\n"
                                            : "Content-Length: " + std::to_string(body.size()) + "\r\n"));
    const std::string payload = c.chunked ? Chunked(body, 50000) : body;
    if (c.in_one_piece) {
      ASSERT_TRUE(conn.Send(head + payload));
    } else {
      ASSERT_TRUE(conn.Send(head));
      std::this_thread::sleep_for(50ms);
      ASSERT_TRUE(conn.Send(payload));
    }
    ASSERT_TRUE(conn.Send(Head("GET", "/small", "Connection: close\r\n")));
    const std::vector<HttpResponse> answers = ParseResponses(conn.ReadAll(20s));
    ASSERT_EQ(answers.size(), 2u) << conn.received().substr(0, 300);
    EXPECT_EQ(answers[0].status, 200u);
    EXPECT_EQ(answers[0].body, c.answer);
    EXPECT_EQ(answers[1].body, "s");
    EXPECT_EQ(guard_runs_, 1);
    EXPECT_EQ(handler_runs_, 1);
    EXPECT_EQ(AfterWork(), (std::vector<unsigned>{200, 200}));
  }
}

TEST_F(HttpServerLimitsTest, StreamedBodyGoesToTheSinkPieceByPiece) {
  struct Case {
    const char* what;
    std::size_t size;
    bool chunked;
    std::size_t refuse_after;
    std::string answer;
    bool closes;
  };
  const std::size_t never = static_cast<std::size_t>(-1);
  const Case cases[] = {
      {"length", 60000, false, never, "sink 60000 finished 1 body 0", false},
      {"chunked", 60000, true, never, "sink 60000 finished 1 body 0", false},
      {"exactly the limit", 64 * 1024, false, never, "sink 65536 finished 1 body 0", false},
      // Beyond the limit: cut, never finished, and the connection closes.
      {"over the limit", 64 * 1024 + 1, false, never, "sink 65536 finished 0 body 0 exceeded", true},
      // The sink refused: reading stops and the connection closes.
      {"refused", 60000, false, 20000, "sink 20000 finished 0 body 0", true},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(sink_.mu);
      sink_.bytes.clear();
      sink_.pieces = sink_.finished = sink_.made = 0;
      sink_.refuse_after = c.refuse_after;
    }
    std::string body(c.size, 'q');
    for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
    RawConnection conn = Raw();
    const std::string head = Head("POST", "/g/stream",
                                  std::string("X-Key: k\r\n") +
                                      (c.chunked ? "Transfer-Encoding: chunked\r\n"
                                                 : "Content-Length: " + std::to_string(body.size()) + "\r\n"));
    ASSERT_TRUE(conn.Send(head));
    std::this_thread::sleep_for(50ms);
    conn.Send(c.chunked ? Chunked(body, 7000) : body);
    conn.Send(Head("GET", "/small", "Connection: close\r\n"));
    const std::vector<HttpResponse> answers = ParseResponses(conn.ReadAll(20s));
    ASSERT_GE(answers.size(), 1u) << conn.received();
    EXPECT_EQ(answers[0].body, c.answer);
    EXPECT_EQ(answers.size(), c.closes ? 1u : 2u);
    std::lock_guard lock(sink_.mu);
    EXPECT_EQ(sink_.made, 1);
    EXPECT_EQ(sink_.bytes, body.substr(0, sink_.bytes.size()));
  }
}

TEST_F(HttpServerLimitsTest, BodiesOverTheMemoryBudgetGet503WithRetryAfter) {
  Start({.max_body_memory = 1 << 20});
  const std::string expect = "Expect: 100-continue\r\n";
  const std::string body(800 * 1024, 'm');
  const std::string length = "Content-Length: " + std::to_string(body.size()) + "\r\n";

  // The go-ahead comes once the first body has its share of the budget.
  RawConnection first = Raw();
  ASSERT_TRUE(first.Send(Head("POST", "/open", length + expect)));
  ASSERT_NE(first.ReadUntil("100 Continue\r\n\r\n", 10s).find("100 Continue"), std::string::npos);

  // A second one does not fit beside it.
  RawConnection second = Raw();
  ASSERT_TRUE(second.Send(Head("POST", "/open", length + expect)));
  std::vector<HttpResponse> refused = ParseResponses(second.ReadAll(20s));
  ASSERT_EQ(refused.size(), 1u) << second.received();
  EXPECT_EQ(refused[0].status, 503u);
  EXPECT_EQ(refused[0].Header("Retry-After"), "5");
  EXPECT_EQ(refused[0].Header("Connection"), "close");
  EXPECT_EQ(second.received().find("100 Continue"), std::string::npos);
  EXPECT_TRUE(second.closed());

  // A chunked body that grows past what is left is cut the same way.
  RawConnection chunked = Raw();
  chunked.Send(Head("POST", "/open", "Transfer-Encoding: chunked\r\n") + Chunked(body, 64 * 1024));
  refused = ParseResponses(chunked.ReadAll(20s));
  ASSERT_EQ(refused.size(), 1u) << chunked.received();
  EXPECT_EQ(refused[0].status, 503u);

  // The first body completes, and its share comes back with the end of its request.
  ASSERT_TRUE(first.Send(body));
  ASSERT_TRUE(first.Send(Head("GET", "/small", "Connection: close\r\n")));
  std::vector<HttpResponse> answers = ParseResponses(first.ReadAll(20s).substr(first.received().find("\r\n\r\n") + 4));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, std::to_string(body.size()));
  RawConnection third = Raw();
  ASSERT_TRUE(third.Send(Head("POST", "/open", length + "Connection: close\r\n") + body));
  answers = ParseResponses(third.ReadAll(20s));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200u);
  // Every request went through the wrapping step once, the refused ones included.
  std::vector<unsigned> seen = AfterWork();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<unsigned>{200, 200, 200, 503, 503}));
}

TEST_F(HttpServerLimitsTest, WhatASinkKeepsInMemoryCountsAgainstTheBudget) {
  Start({.max_body_memory = 1 << 20});
  const std::size_t total = 3 << 20;
  const std::string body(total, 's');
  const auto head = [&](const std::string& tag, const std::string& extra) {
    return Head("POST", "/g/hold",
                "X-Key: k\r\nX-Tag: " + tag + "\r\nContent-Length: " + std::to_string(total) + "\r\n" + extra);
  };
  const auto answer = [](RawConnection& conn) {
    const std::vector<HttpResponse> answers = ParseResponses(conn.ReadAll(20s));
    return answers.size() == 1 ? answers[0] : HttpResponse{};
  };

  // The first upload keeps 700 KiB of the 1 MiB (it lets go at 800 KiB) and waits for the rest
  // of its body.
  RawConnection first = Raw();
  ASSERT_TRUE(first.Send(head("first", "X-Hold: 819200\r\n") + body.substr(0, 700 * 1024)));
  ASSERT_TRUE(tags_.WaitSeen("first", 700 * 1024));

  // A second one that keeps as much does not fit beside it.
  RawConnection second = Raw();
  second.Send(head("second", "") + body.substr(0, 700 * 1024));
  HttpResponse refused = answer(second);
  EXPECT_EQ(refused.status, 503u) << second.received().substr(0, 300);
  EXPECT_EQ(refused.Header("Retry-After"), "5");
  EXPECT_EQ(refused.Header("Connection"), "close");
  EXPECT_TRUE(second.closed());

  // A sink that keeps nothing takes a body three times the budget.
  RawConnection passing = Raw();
  ASSERT_TRUE(passing.Send(head("passing", "X-Hold: 0\r\nConnection: close\r\n") + body));
  EXPECT_EQ(answer(passing).body, "passing 3145728 finished");

  // A sink that lets go of what it kept gives its share back at once: 300 KiB kept, then
  // none, so 250 KiB still fit beside the first upload while this one is still going.
  RawConnection flushed = Raw();
  ASSERT_TRUE(flushed.Send(head("flushed", "X-Hold: 307200\r\n") + body.substr(0, 400 * 1024)));
  ASSERT_TRUE(tags_.WaitSeen("flushed", 400 * 1024));
  RawConnection small = Raw();
  const std::string small_body(250 * 1024, 'w');
  ASSERT_TRUE(small.Send(Head("POST", "/g/hold",
                              "X-Key: k\r\nX-Tag: small\r\nConnection: close\r\nContent-Length: " +
                                  std::to_string(small_body.size()) + "\r\n") +
                         small_body));
  EXPECT_EQ(answer(small).body, "small 256000 finished");
  ASSERT_TRUE(flushed.Send(body.substr(400 * 1024) + Head("GET", "/small", "Connection: close\r\n")));
  std::vector<HttpResponse> answers = ParseResponses(flushed.ReadAll(20s));
  ASSERT_EQ(answers.size(), 2u) << flushed.received().substr(0, 300);
  EXPECT_EQ(answers[0].body, "flushed 3145728 finished");

  // The first upload ends, and its share comes back with the end of its request: another 900 KiB
  // fit.
  ASSERT_TRUE(first.Send(body.substr(700 * 1024) + Head("GET", "/small", "Connection: close\r\n")));
  answers = ParseResponses(first.ReadAll(20s));
  ASSERT_EQ(answers.size(), 2u) << first.received().substr(0, 300);
  EXPECT_EQ(answers[0].status, 200u);
  EXPECT_EQ(answers[0].body, "first 3145728 finished");
  RawConnection last = Raw();
  const std::string last_body(900 * 1024, 'l');
  ASSERT_TRUE(last.Send(Head("POST", "/g/hold",
                             "X-Key: k\r\nX-Tag: last\r\nConnection: close\r\nContent-Length: " +
                                 std::to_string(last_body.size()) + "\r\n") +
                        last_body));
  EXPECT_EQ(answer(last).body, "last 921600 finished");
}

TEST_F(HttpServerLimitsTest, ClientThatStopsReadingIsCutByTheWriteDeadline) {
  TestServer& server = Start({.write_timeout = 1s});
  RawConnection conn = Raw();
  std::string requests;
  for (int i = 0; i < 20; ++i) requests += Head("GET", "/big", "");
  ASSERT_TRUE(conn.Send(requests));
  // Wait for the first answer to start, so the server is surely writing.
  ASSERT_NE(conn.ReadUntil("HTTP/1.1 200", 10s).find("HTTP/1.1 200"), std::string::npos);
  // The answers fill the socket buffers and stop; the connection must go on its own, so a
  // shutdown finds nothing left to wait for.
  EXPECT_TRUE(server.Stop(std::chrono::steady_clock::now() + 60s).ok());
}

TEST_F(HttpServerLimitsTest, PipelinedRequestsAreBoundedPerConnection) {
  Start({.pipeline_limit = 4});
  RawConnection conn = Raw();
  std::string requests;
  for (int i = 0; i < 10; ++i) requests += Head("GET", "/small", "");
  ASSERT_TRUE(conn.Send(requests));
  const std::vector<HttpResponse> answers = ParseResponses(conn.ReadAll(20s));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[2].Header("Connection"), "");
  EXPECT_EQ(answers[3].Header("Connection"), "close");
  EXPECT_TRUE(conn.closed());

  // Requests that wait for their answers are not pipelined and are not counted.
  RawConnection patient = Raw();
  for (std::size_t i = 1; i <= 10; ++i) {
    ASSERT_TRUE(patient.Send(Head("GET", "/small", "")));
    for (int wait = 0; wait < 200 && ParseResponses(patient.received()).size() < i && !patient.closed(); ++wait) {
      patient.ReadUntil("\x01", 50ms);
    }
    ASSERT_EQ(ParseResponses(patient.received()).size(), i);
  }
  EXPECT_FALSE(patient.closed());
}

}  // namespace
}  // namespace vardelle::http
