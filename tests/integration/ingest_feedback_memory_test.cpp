// Feedback uploads through a server with a small body memory budget, against the real MariaDB
// and file system: the text fields that the feedback sink keeps in memory count against the
// budget, the screenshot that it writes to disk as it arrives does not.

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "integration/ingest_fixture.h"
#include "ingest/feedback_sink.h"

namespace vardelle::ingest::testing {
namespace {

using ::vardelle::testing::ParseResponses;
using ::vardelle::testing::RawConnection;

constexpr std::size_t kBudget = 1 << 20;
constexpr std::string_view kFormType = "multipart/form-data; boundary=MemB0undary";

std::string Text(std::string_view name, std::string_view value) {
  return "--MemB0undary\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

std::string Screenshot(std::string_view bytes) {
  return "--MemB0undary\r\nContent-Disposition: form-data; name=\"screenshot\"; filename=\"s.png\"\r\n\r\n" +
         std::string(bytes) + "\r\n";
}

const std::string kClose = "--MemB0undary--\r\n";

std::string PNG(std::size_t size) {
  std::string s = "\x89PNG\r\n\x1a\n";
  s.resize(size, '\x42');
  return s;
}

std::string PostHead(std::size_t length, std::string_view extra = "") {
  return "POST /api/v1/feedback HTTP/1.1\r\nHost: t\r\nContent-Type: " + std::string(kFormType) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n" + std::string(extra) + "\r\n";
}

// Bytes given so far to each upload's sink, the sinks numbered in the order they were made.
class Progress {
 public:
  int NewSink() {
    std::lock_guard lock(mu_);
    return made_++;
  }
  void Add(int sink, std::size_t n) {
    std::lock_guard lock(mu_);
    seen_[sink] += n;
    cv_.notify_all();
  }
  // Waits (generously) until sink `sink` has been given `n` bytes.
  bool WaitSeen(int sink, std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return seen_[sink] >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int made_ = 0;
  std::map<int, std::size_t> seen_;
};

// The feedback sink, reporting its progress to the test.
class ObservedFeedbackSink : public FeedbackSink {
 public:
  ObservedFeedbackSink(std::string_view content_type, ScreenshotOptions screenshot, Progress& progress)
      : FeedbackSink(content_type, std::move(screenshot), kFeedbackBodyLimit),
        progress_(progress),
        number_(progress.NewSink()) {}
  bool Write(std::string_view bytes) override {
    const bool accepted = FeedbackSink::Write(bytes);
    progress_.Add(number_, bytes.size());
    return accepted;
  }

 private:
  Progress& progress_;
  const int number_;
};

class IngestFeedbackMemoryTest : public ServiceTest {
 protected:
  IngestFeedbackMemoryTest() {
    router_.Root().POST("/api/v1/feedback", [this](http::Context& c) { handler_.Feedback(c); },
                        {.body_limit = kFeedbackBodyLimit,
                         .body_sink = [this](const http::Context& c) -> std::unique_ptr<http::BodySink> {
                           return std::make_unique<ObservedFeedbackSink>(
                               c.Header("Content-Type"),
                               ScreenshotOptions{.upload_dir = svc_->config().upload_dir,
                                                 .max_kb = svc_->config().max_screenshot_kb},
                               progress_);
                         }});
    server_ = std::make_unique<::vardelle::testing::TestServer>(
        router_, http::ServerOptions{.host = "127.0.0.1", .io_threads = 2, .worker_threads = 4,
                                     .max_body_memory = kBudget});
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables({"feedbacks", "devices"}));
    std::error_code ec;
    std::filesystem::remove_all(svc_->upload_dir(), ec);
  }

  RawConnection Raw() { return RawConnection("127.0.0.1", server_->port()); }

  feedback::Repository feedbacks_{svc_->db()};
  ingest::Service intake_{{.repo = svc_->repo(),
                           .feedbacks = feedbacks_,
                           .redis = svc_->redis(),
                           .upload_dir = svc_->config().upload_dir}};
  Handler handler_{intake_, svc_->config()};
  Progress progress_;
  http::Router router_;
  std::unique_ptr<::vardelle::testing::TestServer> server_;
};

TEST_F(IngestFeedbackMemoryTest, TextFieldsCountAgainstTheBudgetAndTheScreenshotDoesNot) {
  const std::string log_tail(700 * 1024, 't');

  // The first upload stops just before its close delimiter, its 700 KiB of text held.
  const std::string first_body = Text("content", "first") + Text("log_tail", log_tail) + kClose;
  const std::size_t first_sent = first_body.size() - kClose.size();
  RawConnection first = Raw();
  ASSERT_TRUE(first.Send(PostHead(first_body.size(), "Connection: close\r\n") + first_body.substr(0, first_sent)));
  ASSERT_TRUE(progress_.WaitSeen(0, first_sent));

  // A second one with as much text does not fit beside it; the screenshot it began is removed.
  const std::string second_body =
      Text("content", "second") + Screenshot(PNG(100000)) + Text("log_tail", log_tail) + kClose;
  RawConnection second = Raw();
  second.Send(PostHead(second_body.size()) + second_body);
  std::vector<HttpResponse> answers = ParseResponses(second.ReadAll(20s));
  ASSERT_EQ(answers.size(), 1u) << second.received().substr(0, 300);
  EXPECT_EQ(answers[0].status, 503u) << answers[0].body;
  EXPECT_EQ(answers[0].Header("Retry-After"), "5");
  EXPECT_EQ(answers[0].Header("Connection"), "close");

  // A screenshot larger than the whole budget is stored beside the first upload: its bytes
  // went to disk as they came.
  const std::string png = PNG(1536 * 1024);
  const std::string third_body = Text("content", "third") + Screenshot(png) + kClose;
  RawConnection third = Raw();
  ASSERT_TRUE(third.Send(PostHead(third_body.size(), "Connection: close\r\n") + third_body));
  answers = ParseResponses(third.ReadAll(20s));
  ASSERT_EQ(answers.size(), 1u) << third.received().substr(0, 300);
  ExpectAnswer(answers[0], 200, 0, "success", "screenshot");

  // The first upload completes.
  ASSERT_TRUE(first.Send(kClose));
  answers = ParseResponses(first.ReadAll(20s));
  ASSERT_EQ(answers.size(), 1u) << first.received().substr(0, 300);
  ExpectAnswer(answers[0], 200, 0, "success", "first");

  Result<std::vector<database::Row>> rows =
      svc_->db().Query("SELECT content, LENGTH(log_tail), screenshot_path FROM feedbacks ORDER BY content");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].String(0), "first");
  EXPECT_EQ((*rows)[0].Int64(1), static_cast<std::int64_t>(log_tail.size()));
  EXPECT_EQ((*rows)[0].String(2), "");
  EXPECT_EQ((*rows)[1].String(0), "third");
  const std::string name = (*rows)[1].String(2);
  EXPECT_EQ(svc_->UploadedFiles(), std::vector<std::string>{name});
  std::ifstream in(svc_->upload_dir() + "/" + name, std::ios::binary);
  std::stringstream stored;
  stored << in.rdbuf();
  EXPECT_EQ(stored.str(), png);
}

}  // namespace
}  // namespace vardelle::ingest::testing
