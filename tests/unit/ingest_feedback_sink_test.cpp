// The feedback form's body sink: text fields in memory, the screenshot on disk as it arrives,
// and no file left behind by a form that is not stored.

#include "ingest/feedback_sink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ingest/handler.h"
#include "support/process.h"
#include "support/screenshots.h"

namespace vardelle::ingest {
namespace {

using ::vardelle::testing::ReadFile;
using ::vardelle::testing::PNG;

// The helpers below write the same boundary as a literal, so it has to change in all of them
// together.
constexpr std::string_view kType = "multipart/form-data; boundary=B0undary";
// The leading line break belongs to the delimiter and not to the file content before it.
const std::string kClose = "\r\n--B0undary--\r\n";

// A complete text part, including the line break that the next delimiter needs in front of it.
std::string Text(std::string_view name, std::string_view value) {
  return "--B0undary\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
         std::string(value) + "\r\n";
}

// The head of a file part; its content and a delimiter follow.
std::string FileHead(std::string_view name) {
  return "--B0undary\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
         "\"; filename=\"shot.png\"\r\nContent-Type: image/png\r\n\r\n";
}



class FeedbackSinkTest : public ::testing::Test {
 protected:
  // The upload directory lies inside the temporary one, so the parent is removed to take both
  // away.
  void TearDown() override { std::filesystem::remove_all(std::filesystem::path(dir_).parent_path()); }

  ScreenshotOptions Options(std::int64_t max_kb = 2048) const { return {.upload_dir = dir_, .max_kb = max_kb}; }

  // A directory that does not exist yet gives an empty list through the error code instead of an
  // exception. Sorting makes the result independent of the directory's own order.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Just a path: the fixture does not create the uploads directory itself, so the code under test
  // has to.
  const std::string dir_ = ::vardelle::testing::MakeTempDir("feedback-sink") + "/uploads";
};

TEST_F(FeedbackSinkTest, WritesTheScreenshotToDiskAsItArrives) {
  const std::string png = PNG(2048 * 1024);
  // Three quarters of the picture despite the name: 24 writes of 64 KB out of 2048 KB.
  const std::size_t half = 1536 * 1024;
  FeedbackSink sink(kType, Options(), kFeedbackBodyLimit);
  ASSERT_TRUE(sink.Write(Text("content", "hi") + FileHead("screenshot")));
  for (std::size_t at = 0; at < half; at += 64 * 1024) ASSERT_TRUE(sink.Write(png.substr(at, 64 * 1024)));

  // Three quarters in: those bytes are in the temporary file, not in memory.
  ASSERT_NE(sink.screenshot(), nullptr);
  const std::string temp = sink.screenshot()->temp_path();
  ASSERT_EQ(Files().size(), 1u);
  EXPECT_EQ(dir_ + "/" + Files()[0], temp);
  EXPECT_TRUE(Files()[0].starts_with("fb_") && Files()[0].ends_with(".part")) << Files()[0];
  // Compared before the form is complete, so bytes held back in a buffer would show up as missing.
  EXPECT_EQ(ReadFile(temp), png.substr(0, half));
  EXPECT_EQ(sink.memory_bytes(), 2u);  // "hi"

  ASSERT_TRUE(sink.Write(png.substr(half) + kClose));
  sink.Finish();
  ASSERT_TRUE(sink.Outcome(false).ok());
  EXPECT_EQ(sink.Value("content"), "hi");
  Result<std::string> name = sink.screenshot()->Store();
  ASSERT_TRUE(name.ok()) << name.error().message();
  // Store must have given the temporary file its final name, as a leftover .part file would be a
  // second entry.
  EXPECT_EQ(Files(), std::vector<std::string>{*name});
  EXPECT_EQ(ReadFile(dir_ + "/" + *name), png);
}

// Covers two kinds of failure: a form that cannot be read, and a readable form whose screenshot is
// refused. The second still has the outcome \"success\", and the refusal comes from Check. The
// last case has neither, and its file must go simply because Store is not called.
TEST_F(FeedbackSinkTest, NoFileIsLeftWhenTheFormIsNotStored) {
  const std::string form_head = Text("content", "hi") + FileHead("screenshot");
  struct Case {
    const char* what;
    std::string body;
    std::size_t body_limit;
    std::int64_t max_kb;
    bool finished;           // the whole body arrived
    bool file_written;       // a temporary file existed on the way
    std::string outcome;     // of the form
    std::string refusal;     // of the screenshot, for a readable form
  };
  // The message for an oversized body is fixed text, so it says 5MB although that case sets the
  // limit to 3000 bytes. With max_kb 4 the limit is 4096 bytes, which the 5000-byte picture
  // exceeds midway. A wrong type or an empty part is refused before a file is created.
  const Case cases[] = {
      {"client gone inside the screenshot", form_head + PNG(5000), kFeedbackBodyLimit, 2048, false, true,
       "invalid multipart form", ""},
      {"no close delimiter", form_head + PNG(5000), kFeedbackBodyLimit, 2048, true, true, "invalid multipart form",
       ""},
      {"malformed part after the screenshot", form_head + PNG(5000) + "\r\n--B0undary\r\nBogus\r\n\r\nx" + kClose,
       kFeedbackBodyLimit, 2048, true, true, "invalid multipart form", ""},
      {"body over its limit", form_head + PNG(5000) + kClose, 3000, 2048, false, true, "body exceeds 5MB", ""},
      {"screenshot over max_kb", form_head + PNG(5000) + kClose, kFeedbackBodyLimit, 4, true, true, "success",
       "screenshot exceeds 4KB"},
      {"not a picture", form_head + "GIF89a" + std::string(5000, 'g') + kClose, kFeedbackBodyLimit, 2048, true,
       false, "success", "screenshot must be png or jpg"},
      {"empty screenshot", form_head + kClose, kFeedbackBodyLimit, 2048, true, false, "success",
       "screenshot exceeds 2048KB"},
      {"readable but never stored", form_head + PNG(5000) + kClose, kFeedbackBodyLimit, 2048, true, true, "success",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool file_written = false;
    {
      FeedbackSink sink(kType, Options(c.max_kb), c.body_limit);
      // Small slices split the picture over several writes and let the directory be inspected in
      // between.
      for (std::size_t at = 0; at < c.body.size(); at += 700) {
        const bool more = sink.Write(std::string_view(c.body).substr(at, 700));
        // Remembers that a file was seen at some point, since a refusal may have removed it again
        // by the end.
        file_written = file_written || !Files().empty();
        // False means the sink wants no more input, as when the body is over its limit.
        if (!more) break;
      }
      if (c.finished) sink.Finish();
      const Status outcome = sink.Outcome(false);
      EXPECT_EQ(outcome.ok() ? "success" : outcome.error().message(), c.outcome);
      if (outcome.ok()) {
        ASSERT_NE(sink.screenshot(), nullptr);
        const Status check = sink.screenshot()->Check();
        EXPECT_EQ(check.ok() ? "" : check.error().message(), c.refusal);
      }
      // A refused screenshot's file is gone at once.
      if (!outcome.ok() || !c.refusal.empty()) {
        EXPECT_TRUE(Files().empty());
      }
    }
    EXPECT_EQ(file_written, c.file_written);
    // Checked after the sink's scope has ended: the destructor must remove a temporary file that
    // was not stored.
    EXPECT_TRUE(Files().empty());
  }
}

TEST_F(FeedbackSinkTest, KeepsOnlyTheFirstValueOfTheFieldsTheIntakeReads) {
  FeedbackSink sink(kType, Options(), kFeedbackBodyLimit);
  // A file part named log_tail must not use up that field, so the text part after it still counts
  // as the first. The second screenshot is no picture and would fail the check below if it were
  // looked at.
  ASSERT_TRUE(sink.Write(Text("content", "first") + Text("unknown", std::string(10000, 'u')) +
                         Text("content", "second") + FileHead("log_tail") + "a file is no text field" +
                         "\r\n" + Text("log_tail", "tail") + FileHead("screenshot") + "\xFF\xD8\xFF" + "\r\n" +
                         FileHead("screenshot") + "GIF89a" + kClose));
  ASSERT_TRUE(sink.Outcome(false).ok());
  EXPECT_EQ(sink.Value("content"), "first");
  EXPECT_EQ(sink.Value("log_tail"), "tail");
  // A field the intake does not read gives the same empty value as one that was not sent, and its
  // 10000 bytes are not kept in memory.
  EXPECT_EQ(sink.Value("unknown"), "");
  EXPECT_EQ(sink.Value("device_id"), "");
  EXPECT_EQ(sink.memory_bytes(), 9u);  // "first" and "tail"
  // The first screenshot part counts; the second passes by.
  ASSERT_NE(sink.screenshot(), nullptr);
  // The three bytes of the first screenshot, where the second would have given 6.
  EXPECT_EQ(sink.screenshot()->size(), 3);
  EXPECT_TRUE(sink.screenshot()->Check().ok());
}

}  // namespace
}  // namespace vardelle::ingest
