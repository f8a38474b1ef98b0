// The feedback handler reading its form from a body sink that the server fed piece by piece,
// against the real MariaDB and file system.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "integration/ingest_fixture.h"
#include "support/process.h"
#include "support/screenshots.h"

namespace vardelle::ingest::testing {
namespace {

using ::vardelle::testing::ReadFile;
using ::vardelle::testing::PNG;

// Text, Screenshot and kClose write this boundary out again behind two hyphens, so a change here
// has to be made in all of them.
constexpr std::string_view kFormType = "multipart/form-data; boundary=SinkB0undary";

// Builds one text part and leaves the form open, so tests can join parts in any order and decide
// themselves whether kClose follows.
std::string Text(std::string_view name, std::string_view value) {
  return "--SinkB0undary\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// The filename attribute is what makes this a file part. The bytes go in unescaped, followed by
// the CRLF that belongs to the next delimiter.
std::string Screenshot(std::string_view bytes) {
  return "--SinkB0undary\r\nContent-Disposition: form-data; name=\"screenshot\"; filename=\"s.png\"\r\n\r\n" +
         std::string(bytes) + "\r\n";
}

const std::string kClose = "--SinkB0undary--\r\n";



// Plays the server's role around the handler without HTTP: NewRequest makes the sink from the
// head, Feed writes the body, then the test either calls Finish or sets body_exceeded, and only
// after that calls Feedback, whose reply Answer decodes.
class IngestFeedbackSinkTest : public ServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables({"feedbacks", "devices"}));
    std::error_code ec;
    // The error code overload keeps a missing directory from throwing. The directory itself goes
    // too, so storing a screenshot has to work when it does not exist yet.
    std::filesystem::remove_all(svc_->upload_dir(), ec);
  }

  // A request as the server hands it over once the head is read, with its sink made.
  http::Context NewRequest() {
    http::Request request;
    request.method = http::Verb::post;
    request.path = "/api/v1/feedback";
    request.headers.set("Content-Type", kFormType);
    http::Context ctx(std::move(request));
    ctx.request().sink = handler_.NewFeedbackSink(ctx);
    return ctx;
  }

  // Feeds `body` to the request's sink in pieces of `piece` bytes, as the server would.
  static void Feed(http::Context& ctx, std::string_view body, std::size_t piece = 4096) {
    // substr shortens the last piece: 10,000 bytes go out as 4096, 4096 and 1808. The cuts ignore
    // the form's structure, so they may fall inside a delimiter.
    for (std::size_t at = 0; at < body.size(); at += piece) {
      // A refusal returns from Feed alone, which is why callers wrap it in
      // ASSERT_NO_FATAL_FAILURE.
      ASSERT_TRUE(ctx.request().sink->Write(body.substr(at, piece))) << "refused at " << at;
    }
  }

  // Copies status and body into an HttpResponse so that the envelope parser for real HTTP answers
  // can be used here too.
  Envelope Answer(const http::Context& ctx) {
    HttpResponse r;
    r.status = ctx.response().status();
    r.body = std::string(ctx.response().body());
    return ParseEnvelope(r);
  }

  // Members are built in declaration order: intake_ takes feedbacks_ and handler_ takes intake_,
  // so these three must not be reordered.
  feedback::Repository feedbacks_{svc_->db()};
  ingest::Service intake_{{.repo = svc_->repo(),
                           .feedbacks = feedbacks_,
                           .redis = svc_->redis(),
                           .upload_dir = svc_->config().upload_dir}};
  Handler handler_{intake_, svc_->config()};
};

TEST_F(IngestFeedbackSinkTest, StoresTheStreamedScreenshotUnderItsFinalName) {
  const std::string png = PNG(1 << 20);
  const std::string head = Text("content", "streamed") + Text("device_id", "dev-sink");
  http::Context ctx = NewRequest();
  // The cut counts from the start of the part, not of the picture: the delimiter and part header
  // take 87 bytes, so 599,913 picture bytes have been fed.
  ASSERT_NO_FATAL_FAILURE(Feed(ctx, head + Screenshot(png).substr(0, 600000)));

  // Half-way the bytes are in a temporary file of the upload directory.
  std::vector<std::string> files = svc_->UploadedFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex("fb_[0-9a-f]{32}\\.part"))) << files[0];
  const std::string screenshot_part = Screenshot(png);
  const std::size_t content_at = screenshot_part.find("\x89PNG");
  // The file must hold exactly the picture bytes fed so far, before Finish is called.
  EXPECT_EQ(ReadFile(svc_->upload_dir() + "/" + files[0]), png.substr(0, 600000 - content_at));

  // Continues at the same offset of the same part, so the two feeds together give one unbroken
  // form.
  ASSERT_NO_FATAL_FAILURE(Feed(ctx, screenshot_part.substr(600000) + kClose));
  ctx.request().sink->Finish();
  handler_.Feedback(ctx);
  Envelope e = Answer(ctx);
  ASSERT_EQ(e.code, 0) << e.message;
  ASSERT_TRUE(e.data && e.data->is_object());
  const std::uint64_t id = e.data->as_object().at("id").to_number<std::uint64_t>();

  Result<std::vector<database::Row>> rows =
      svc_->db().Query("SELECT content, device_id, screenshot_path FROM feedbacks WHERE id = ?", {id});
  ASSERT_TRUE(rows.ok() && rows->size() == 1);
  EXPECT_EQ((*rows)[0].String(0), "streamed");
  EXPECT_EQ((*rows)[0].String(1), "dev-sink");
  const std::string name = (*rows)[0].String(2);
  EXPECT_TRUE(std::regex_match(name, std::regex("fb_[0-9a-f]{32}\\.png"))) << name;
  // One file under the stored name means the temporary name is gone.
  EXPECT_EQ(svc_->UploadedFiles(), std::vector<std::string>{name});
  EXPECT_EQ(ReadFile(svc_->upload_dir() + "/" + name), png);
}

// Each case gets a screenshot onto the disk first and fails afterwards, so the refusal has a file
// to clean up.
TEST_F(IngestFeedbackSinkTest, RefusalsLeaveNoFile) {
  const std::string screenshot = Screenshot(PNG(20000));
  struct Case {
    const char* what;
    std::string body;
    bool finished;  // the server read the whole body (else it stopped at the limit)
    unsigned status;
    std::string message;
  };
  // The first case only sets the flag, its body is about 20 KB. \xC3 opens a two-byte character
  // that never ends, and 70,000 bytes of content do not fit a TEXT column, so that form is valid
  // until the insert.
  const Case cases[] = {
      {"body over the limit", Text("content", "x") + screenshot, false, 413, "body exceeds 5MB"},
      {"no close delimiter", Text("content", "x") + screenshot, true, 400, "invalid multipart form"},
      {"content after the screenshot missing", screenshot + kClose, true, 400, "content required"},
      {"invalid text after the screenshot", Text("content", "x") + screenshot + Text("contact", "\xC3") + kClose,
       true, 400, "contact must be valid utf-8"},
      {"row insert fails", Text("content", std::string(70000, 'c')) + screenshot + kClose, true, 500,
       "store failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The context lives in this inner block so that it is destroyed before the directory is
      // checked again: cleanup done by the sink's destructor still counts.
      http::Context ctx = NewRequest();
      ASSERT_NO_FATAL_FAILURE(Feed(ctx, c.body));
      // Without this check a sink that never wrote a file would pass the test.
      EXPECT_FALSE(svc_->UploadedFiles().empty());
      if (c.finished) {
        ctx.request().sink->Finish();
      } else {
        ctx.request().body_exceeded = true;
      }
      handler_.Feedback(ctx);
      EXPECT_EQ(ctx.response().status(), c.status);
      EXPECT_EQ(Answer(ctx).message, c.message);
    }
    EXPECT_TRUE(svc_->UploadedFiles().empty());
  }
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM feedbacks"), 0);
}

}  // namespace
}  // namespace vardelle::ingest::testing
