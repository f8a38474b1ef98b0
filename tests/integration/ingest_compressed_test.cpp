// Compressed bodies on the three client endpoints of the whole service, against the real
// MariaDB, Redis and upload directory: stored as if sent plain, bombs refused with the route's
// own 413 after at most its limit was inflated, broken streams and unknown codings refused, the
// guards still first, and other routes reading such a body as it came.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "ingest/handler.h"
#include "support/compress.h"
#include "support/envelope.h"
#include "support/process.h"
#include "support/screenshots.h"
#include "support/service.h"

namespace vardelle::testing {
namespace {

// Builds JSON and multipart bodies, compresses them, posts them to one service shared by the
// suite, and checks the reply, the stored rows and the upload directory. The boundary here goes
// into both the Content-Type header and each part, and the two must match for the form to parse.
// SetUp clears the tables but not the directory, so the tests that expect no uploaded files stand
// before the one that stores screenshots.
constexpr std::string_view kBoundary = "Cmpr3ssedB0undary";

// Adds the valid app key to whatever the caller passes. An empty coding leaves Content-Encoding
// out altogether instead of sending it empty.
HttpHeaders Headers(std::string_view coding, HttpHeaders more = {}) {
  more.emplace_back("X-App-Key", TestService::kAppKey);
  if (!coding.empty()) more.emplace_back("Content-Encoding", std::string(coding));
  return more;
}

const HttpHeaders& FormType() {
  static const HttpHeaders kType = {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}};
  return kType;
}

// One text part: delimiter line, header, blank line, value. The value goes in unescaped, so it
// must not contain the delimiter itself.
std::string Field(std::string_view name, std::string_view value) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"\r\n\r\n" + std::string(value) + "\r\n";
}

// The filename parameter is what makes this a file part. The bytes travel with their length, so
// zero bytes inside an image survive.
std::string File(std::string_view name, std::string_view filename, std::string_view bytes) {
  return "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"; filename=\"" + std::string(filename) + "\"\r\nContent-Type: image/png\r\n\r\n" + std::string(bytes) +
         "\r\n";
}

// The two extra hyphens after the boundary end the form, so this comes last, after every part.
std::string CloseForm() { return "--" + std::string(kBoundary) + "--\r\n"; }

// The envelope code is derived from the status: 413 gives 413 * 1000 + 1 = 413001. The checks are
// non-fatal, so one wrong reply reports status, code and message together.
void ExpectRefusal(const HttpResponse& r, unsigned status, std::string_view message, std::string_view what) {
  const Envelope a = ParseEnvelope(r);
  EXPECT_EQ(r.status, status) << what << ": " << r.body;
  EXPECT_EQ(a.code, static_cast<std::int64_t>(status) * 1000 + 1) << what;
  EXPECT_EQ(a.message, message) << what;
}

class IngestCompressedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { svc_ = new TestService(); }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }

  void SetUp() override {
    // Tests share one service and its database, so rows left by an earlier test would spoil the
    // counts of the next.
    for (const char* table : {"events", "daily_active", "devices", "feedbacks"}) {
      ASSERT_TRUE(svc_->game_db().Exec(std::string("DELETE FROM ") + table).ok()) << table;
    }
  }

  HttpResponse Post(std::string_view path, std::string_view body, std::string_view coding, HttpHeaders more = {}) {
    return svc_->client().Request("POST", path, body, Headers(coding, std::move(more)));
  }

  // A failed query returns -1, which no test expects, so the comparison fails as well as the
  // query. ADD_FAILURE is used because ASSERT cannot stand in a function that returns a value.
  static std::int64_t Count(const std::string& sql) {
    Result<std::vector<database::Row>> rows = svc_->game_db().Query(sql);
    if (!rows.ok()) {
      ADD_FAILURE() << sql << ": " << rows.error().message();
      return -1;
    }
    return rows->empty() ? 0 : (*rows)[0].Int64(0);
  }

  static std::vector<std::string> Uploaded() {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code passed, a directory that cannot be opened gives an empty list instead of
    // an exception.
    for (const auto& e : std::filesystem::directory_iterator(svc_->config().ingest.upload_dir, ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  // The counter belongs to the shared service and carries over between requests, so callers
  // compare a reading before with one after.
  static std::uint64_t Inflated() { return svc_->server().inflated_bytes(); }

  inline static TestService* svc_ = nullptr;
};

TEST_F(IngestCompressedTest, CompressedBatchesAndHeartbeatsAreStoredAsIfSentPlain) {
  struct Case {
    const char* coding;
    Wrapper wrapper;
    const char* device;
  };
  // "deflate" appears twice because clients send it both with the zlib wrapper and as a raw
  // stream; both must be read. Each case has its own device, since the tables are not cleared
  // between cases and the counts select by device.
  const Case cases[] = {
      {"gzip", Wrapper::kGzip, "dev-gzip"},
      {"x-gzip", Wrapper::kGzip, "dev-x-gzip"},
      {"deflate", Wrapper::kZlib, "dev-zlib"},
      {"deflate", Wrapper::kRaw, "dev-raw"},
      {"gzip, identity", Wrapper::kGzip, "dev-listed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    const std::string batch = std::string(R"({"device_id":")") + c.device +
                              R"(","platform":"android","events":[{"name":"level_start","props":{"level":3}},)"
                              R"({"name":"level_end","ts":17,"props":{"note":")" + std::string(2000, 'n') + R"("}}]})";
    const HttpResponse ra = Post("/api/v1/events", Compress(batch, c.wrapper), c.coding);
    const Envelope a = ParseEnvelope(ra);
    EXPECT_EQ(ra.status, 200u);
    EXPECT_EQ(a.code, 0);
    ASSERT_TRUE(a.data && a.data->is_object());
    EXPECT_EQ(a.data->at("accepted").to_number<std::int64_t>(), 2);
    // Both events must match in full for the count to reach 2. The length 2011 is the 9 characters
    // of {"note":" plus 2000 times n plus the closing 2, which shows that the long value was not
    // cut.
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM events WHERE device_id = '") + c.device +
                    "' AND ((name = 'level_start' AND props = '{\"level\":3}') OR "
                    "(name = 'level_end' AND client_ts = 17 AND LENGTH(props) = 2011))"),
              2);

    const std::string beat = std::string(R"({"device_id":")") + c.device + R"(","app_version":"1.2.3"})";
    const HttpResponse rb = Post("/api/v1/heartbeat", Compress(beat, c.wrapper), c.coding);
    const Envelope b = ParseEnvelope(rb);
    EXPECT_EQ(rb.status, 200u);
    EXPECT_EQ(b.code, 0);
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM daily_active WHERE device_id = '") + c.device + "'"), 1);
  }
}

TEST_F(IngestCompressedTest, BombsGetTheRouteOwn413AfterAtMostTheLimitIsInflated) {
  // About 10 KB each on the wire, 10 MB once inflated.
  const std::string filler(10 << 20, 'a');
  struct Case {
    const char* path;
    std::string body;
    std::size_t limit;
    const char* message;
    bool form;
  };
  // In the form, the screenshot stands before the oversized log_tail, so the file is already under
  // way when the limit is passed and has to be removed again.
  const Case cases[] = {
      {"/api/v1/events", R"({"device_id":"bomb","events":[{"name":"x","props":{"s":")" + filler + R"("}}]})",
       ingest::kEventsBodyLimit, "body exceeds 256KB", false},
      // A valid batch first: what follows it is inflated all the same, up to the limit.
      {"/api/v1/events", R"({"device_id":"bomb","events":[{"name":"x"}]})" + std::string(10 << 20, ' '),
       ingest::kEventsBodyLimit, "body exceeds 256KB", false},
      {"/api/v1/heartbeat", R"({"device_id":"bomb","app_version":")" + filler + R"("})",
       ingest::kHeartbeatBodyLimit, "body exceeds 4KB", false},
      {"/api/v1/feedback", Field("content", "bomb") + File("screenshot", "s.png", PNG(100000)) +
                               Field("log_tail", filler) + CloseForm(),
       ingest::kFeedbackBodyLimit, "body exceeds 5MB", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string bomb = Compress(c.body, Wrapper::kGzip);
    // Checks the fixture itself: over 10 MB must shrink below 24 KB, a ratio above 400, or the
    // case would not be a bomb.
    ASSERT_LT(bomb.size(), 24u * 1024);
    const std::uint64_t before = Inflated();
    ExpectRefusal(Post(c.path, bomb, "gzip", c.form ? FormType() : HttpHeaders{}), 413, c.message, c.path);
    // One byte beyond the limit is enough to know that the body is too long; for a limit of 4096
    // the counter may grow by 4096 or 4097. The lower bound shows that the refusal came from
    // inflating and not from something earlier.
    EXPECT_LE(Inflated() - before, c.limit + 1);
    EXPECT_GE(Inflated() - before, c.limit);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM daily_active"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks"), 0);
  // The screenshot the bomb began is gone.
  EXPECT_EQ(Uploaded(), std::vector<std::string>{});
}

TEST_F(IngestCompressedTest, BrokenStreamsAndUnknownCodingsAreRefusedAfterTheGuards) {
  const std::string batch = R"({"device_id":"broken","events":[{"name":"a"},{"name":"b"}]})";
  const std::string gz = Compress(batch, Wrapper::kGzip);
  std::string damaged = gz;
  // A gzip stream ends with a four-byte CRC and a four-byte length, so the fifth byte from the end
  // is the last of the CRC. The data before it is intact, and the whole batch inflates before the
  // mismatch shows.
  damaged[damaged.size() - 5] ^= 0x40;  // the trailer's checksum
  const std::string form = Field("content", "broken") + File("screenshot", "s.png", PNG(50000)) + CloseForm();
  // A sink reads as it inflates: damage that zlib sees only at the end shows as a bad form, so
  // this one is in the gzip header.
  std::string damaged_form = Compress(form, Wrapper::kGzip);
  // Spoils the second magic byte, 0x8b, which becomes 0xf4, so inflating fails at once and no part
  // of the form is read.
  damaged_form[1] ^= 0x7f;
  struct Case {
    const char* path;
    const char* coding;
    std::string body;
    unsigned status;
    const char* message;
  };
  // Wrong bytes are "invalid", a stream that stops early is "truncated", even when only the last
  // trailer byte is missing and all the data arrived. The "gzip, gzip" body really is compressed
  // twice, so it is refused for its coding and not for a mismatch.
  const Case cases[] = {
      {"/api/v1/events", "gzip", damaged, 400, "invalid compressed body"},
      {"/api/v1/events", "gzip", batch, 400, "invalid compressed body"},
      {"/api/v1/events", "deflate", Compress(batch, Wrapper::kZlib).substr(0, 20), 400, "truncated compressed body"},
      {"/api/v1/events", "br", gz, 415, "unsupported content encoding"},
      {"/api/v1/events", "gzip, gzip", Compress(gz, Wrapper::kGzip), 415, "unsupported content encoding"},
      {"/api/v1/heartbeat", "gzip", gz.substr(0, gz.size() - 1), 400, "truncated compressed body"},
      {"/api/v1/heartbeat", "zstd", R"({"device_id":"broken"})", 415, "unsupported content encoding"},
      {"/api/v1/feedback", "gzip", damaged_form, 400, "invalid compressed body"},
      {"/api/v1/feedback", "compress", form, 415, "unsupported content encoding"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.path) + " " + c.coding + " " + c.message;
    SCOPED_TRACE(what);
    const HttpResponse r = Post(c.path, c.body, c.coding, FormType());
    ExpectRefusal(r, c.status, c.message, what);
    // Only a 415 tells the client which codings it may use; a 400 means that the coding was known
    // and the stream was bad.
    EXPECT_EQ(r.Header("Accept-Encoding"), c.status == 415 ? "gzip, deflate" : "");
    // The key guard answers first, whatever the body.
    const HttpResponse keyless =
        svc_->client().Request("POST", c.path, c.body, {{"X-App-Key", "wrong"}, {"Content-Encoding", c.coding}});
    // The request above goes through the client directly, because Post would add the valid key.
    ExpectRefusal(keyless, 401, "invalid app key", what + " without the key");
  }
  // This covers the batch with the bad checksum too: its events were readable, yet none may be
  // stored.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM daily_active"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks"), 0);
  EXPECT_EQ(Uploaded(), std::vector<std::string>{});
}

TEST_F(IngestCompressedTest, GzipScreenshotUploadIsStoredIntact) {
  // Bytes that do not shrink much, as a real image's do not.
  std::string png = PNG(8);
  // The fixed seed gives the same bytes on every run. About 200 passes in 256 append a random byte
  // and the others a zero.
  std::mt19937 random(7);
  while (png.size() < 400000) png.push_back(static_cast<char>(random() % 256 < 200 ? random() % 256 : 0));
  // Placing log_tail after the file checks that reading goes on correctly once the image has
  // ended.
  const std::string form = Field("content", "it crashed on level 3") + Field("device_id", "dev-shot") +
                           File("screenshot", "crash.png", png) + Field("log_tail", std::string(3000, 'l')) +
                           CloseForm();
  for (const auto& [coding, wrapper] : {std::pair{"gzip", Wrapper::kGzip}, std::pair{"deflate", Wrapper::kZlib}}) {
    SCOPED_TRACE(coding);
    const HttpResponse ra = Post("/api/v1/feedback", Compress(form, wrapper), coding, FormType());
    const Envelope a = ParseEnvelope(ra);
    ASSERT_EQ(ra.status, 200u) << a.message;
    ASSERT_TRUE(a.data && a.data->is_object());
    // The same form is sent once per coding and leaves two similar rows, so the id from the reply
    // picks the right one.
    const std::int64_t id = a.data->at("id").to_number<std::int64_t>();
    Result<std::vector<database::Row>> rows = svc_->game_db().Query(
        "SELECT content, device_id, screenshot_path, LENGTH(log_tail) FROM feedbacks WHERE id = ?", {id});
    ASSERT_TRUE(rows.ok()) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].String(0), "it crashed on level 3");
    EXPECT_EQ((*rows)[0].String(1), "dev-shot");
    EXPECT_EQ((*rows)[0].Int64(3), 3000);
    const std::string path = (*rows)[0].String(2);
    ASSERT_FALSE(path.empty());
    // Compared inside EXPECT_TRUE, so a mismatch does not print 400,000 bytes of image.
    EXPECT_TRUE(ReadFile(svc_->config().ingest.upload_dir + "/" + path) == png);
  }
}

TEST_F(IngestCompressedTest, OtherRoutesReadSuchABodyAsItCame) {
  const std::string login = std::string(R"({"phone":")") + TestService::kAdminPhone + R"(","password":")" +
                            TestService::kAdminPassword + R"("})";
  const std::string gz = Compress(login, Wrapper::kGzip);
  const HttpResponse plain = svc_->client().Request("POST", "/admin/api/auth/login", gz);
  const HttpResponse marked =
      svc_->client().Request("POST", "/admin/api/auth/login", gz, {{"Content-Encoding", "gzip"}});
  // The body is a valid login once inflated, so a 200 would mean that the route had inflated it.
  // The equal replies then show that the header changes nothing.
  EXPECT_NE(plain.status, 200u);
  EXPECT_EQ(marked.status, plain.status);
  EXPECT_EQ(marked.body, plain.body);
  // The reverse case: plain JSON marked "br" still logs in, while the client endpoints answer that
  // coding with 415.
  EXPECT_EQ(svc_->client().Request("POST", "/admin/api/auth/login", login, {{"Content-Encoding", "br"}}).status,
            200u);
}

}  // namespace
}  // namespace vardelle::testing
