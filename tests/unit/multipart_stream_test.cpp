// The multipart parser fed in pieces: any split of a body gives the outcome of the whole body,
// and content is passed on as it arrives.

#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http/multipart.h"
#include "unit/multipart_forms.h"

namespace vardelle::http {
namespace {

// One input with everything that decides its outcome, so that a whole feed and a split feed can be
// run under equal conditions.
struct Body {
  const char* what;
  std::string body;
  // Handed to Finish: says that the body was cut off at a size limit, so a missing close delimiter
  // is reported as too large.
  bool exceeded = false;
  MultipartLimits limits = {};
};

// Bodies whose delimiters, line breaks and lookalikes fall on many kinds of cut.
std::vector<Body> Bodies() {
  // The length is passed because the NUL byte would otherwise end the string. The lines --XyZ-x
  // and --XyZZ are content, as neither continues the boundary the way a delimiter does.
  const std::string png("\x89PNG\r\n\x1a\n\0\r\n--XyZ-x\r\n--XyZZ\r\r\n--Xy\r", 30);
  const std::string shot = "--XyZ\r\nContent-Disposition: form-data; name=\"screenshot\"; filename=\"a.png\"\r\n"
                           "Content-Type: image/png\r\n\r\n" + png + "\r\n";
  // The limits are chosen to fall between two sums. With line breaks, the header section holding
  // X-Long takes 62 bytes against a limit of 60. Those of parts a and b take 44 each, so one fits
  // into 80 and two, at 88, do not.
  return {
      {"text and file parts", "pre\r\n--XyZ-\r\n" + TextPart("content", "line\r\n\r\nend\r") + shot +
                                  TextPart("device_id", "d") + "--XyZ--\r\nepilogue\r\n--XyZ\r\n"},
      {"LF line ends and padding", "--XyZ \t\nContent-Disposition: form-data; name=a\n\n\n--XyZ\t \r\n"
                                   "Content-Disposition: form-data; name=b\r\n\r\n-\n--XyZ--"},
      {"delimiter right after the blank line, CR before LF",
       "\r\n--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=b\r\n\r\n\r\r\n--XyZ--"},
      {"skipped parts", "--XyZ\r\n\r\nno headers\r\n--XyZ\r\nContent-Disposition: attachment; name=x\r\n\r\n"
                        "skip\r\n" + TextPart("kept", "yes") + "--XyZ--"},
      {"close delimiter cut", TextPart("a", "1") + "--XyZ-", false},
      {"close delimiter cut, more followed", TextPart("a", "1") + "--XyZ-", true},
      {"cut in padding, more followed", TextPart("a", "1") + "--XyZ  ", true},
      {"junk after padding", TextPart("a", "1") + "--XyZ  x\r\n\r\n--XyZ--"},
      {"bare CR after the boundary", TextPart("a", "1") + "--XyZ\rx\r\n--XyZ--"},
      {"malformed header after a good part", TextPart("a", "1") + "--XyZ\r\nBogus\r\n\r\n--XyZ--"},
      {"header section over its limit", TextPart("a", "1") + "--XyZ\r\nContent-Disposition: form-data; name=b\r\n"
                                                             "X-Long: 0123456789\r\n\r\nv\r\n--XyZ--",
       false, {.max_part_header_bytes = 60}},
      {"header section at its limit", "--XyZ\r\nContent-Disposition: form-data; name=b\r\n\r\nv\r\n--XyZ--", false,
       {.max_part_header_bytes = 45}},
      {"all header sections over their limit", TextPart("a", "1") + TextPart("b", "2") + "--XyZ--", false,
       {.max_header_bytes = 80}},
      {"too many parts", TextPart("a", "1") + TextPart("b", "2") + "--XyZ--", false, {.max_parts = 1}},
  };
}

std::string Whole(const Body& b) { return FeedInPieces(kType, b.body, {}, b.exceeded, b.limits); }

// The streamed log ends with the outcome by name, which must be the one ParseMultipart gives for
// the same input. In the body spelled out at the end, the value of a is empty at offset 48: the
// first LF ends the header, the second is the blank line, and the third belongs to the next
// delimiter.
TEST(MultipartStreamTest, WholeFeedAgreesWithTheParsedForm) {
  for (const Body& b : Bodies()) {
    SCOPED_TRACE(b.what);
    const std::string whole = Whole(b);
    EXPECT_EQ(whole.find("MISMATCHED"), std::string::npos) << whole;
    const Result<MultipartForm> form = ParseMultipart(kType, b.body, b.exceeded, b.limits);
    EXPECT_TRUE(whole.ends_with(std::string("outcome ") + KindName(form))) << whole;
  }
  // A look at one of them, so that the comparisons below compare something.
  EXPECT_EQ(Whole(Bodies()[1]), "part a file= type= from 48 to 48 data=\n"
                                "part b file= type= from 100 to 101 data=-\n"
                                "outcome ok");
}

TEST(MultipartStreamTest, EverySplitGivesTheOutcomeOfTheWholeBody) {
  for (const Body& b : Bodies()) {
    SCOPED_TRACE(b.what);
    const std::string whole = Whole(b);
    // Includes both ends, where one of the two pieces is empty.
    for (std::size_t cut = 0; cut <= b.body.size(); ++cut) {
      ASSERT_EQ(FeedInPieces(kType, b.body, {cut}, b.exceeded, b.limits), whole) << "cut at " << cut;
    }
    std::vector<std::size_t> every_byte;
    // The last cut is left out because FeedInPieces always feeds the rest: a body of 3 bytes gets
    // cuts 1 and 2 and so three pieces. This makes the parser stop and resume inside every
    // delimiter, which a single cut cannot do.
    for (std::size_t i = 1; i < b.body.size(); ++i) every_byte.push_back(i);
    EXPECT_EQ(FeedInPieces(kType, b.body, every_byte, b.exceeded, b.limits), whole) << "one byte at a time";
  }
}

TEST(MultipartStreamTest, ContentIsPassedOnAsItArrivesExceptAPossibleDelimiter) {
  const std::string head = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n\r\n";
  struct Case {
    std::string fed;        // content fed after the head
    std::string delivered;  // what the receiver has got by then
  };
  // Bytes are held back only while they could still begin a delimiter. After abc, CRLF and --XyZ-
  // wait, but a Q in place of Z settles the matter and releases them all. Of two CRs the first is
  // passed on, since only the second can belong to a line break. A leading --Xy waits too, because
  // a delimiter may follow the blank line directly. The last case shows that large content does
  // not wait for the end of its part.
  const Case cases[] = {
      {"abc", "abc"},
      {"abc\r", "abc"},
      {"abc\r\n", "abc"},
      {"abc\n--Xy", "abc"},
      {"abc\r\n--XyZ", "abc"},
      {"abc\r\n--XyZ-", "abc"},
      {"abc\r\n--XyQ", "abc\r\n--XyQ"},
      {"abc\r\n--XyZ-x", "abc\r\n--XyZ-x"},
      {"abc\r\r", "abc\r"},
      {"--Xy", ""},
      {std::string(1 << 20, 'x'), std::string(1 << 20, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.fed));
    const std::string body = head + c.fed;
    PartLog log(body);
    MultipartParser parser(kType, log);
    ASSERT_TRUE(parser.Write(head).ok());
    ASSERT_TRUE(parser.Write(c.fed).ok());
    // Finish is not called, so the part is still open and its bytes are read from pending.
    EXPECT_EQ(log.pending(), c.delivered);
  }
}

// Stops at the first byte of a part named "stop".
class StopAtPart : public MultipartReceiver {
 public:
  Status OnPartBegin(const PartHead& head, std::size_t) override {
    stop_ = head.name == "stop";
    // Counts a part when it begins, so the one that is then refused is included.
    ++parts;
    return Status::Ok();
  }
  Status OnPartData(std::string_view) override { return stop_ ? Status(Error("full")) : Status::Ok(); }
  Status OnPartEnd(std::size_t) override { return Status::Ok(); }
  int parts = 0;

 private:
  bool stop_ = false;
};

TEST(MultipartStreamTest, ReceiverFailureStopsTheParser) {
  StopAtPart receiver;
  MultipartParser parser(kType, receiver);
  // All three parts arrive in one call. The error comes from the second, so the third must not
  // begin even though its bytes are already there, and the count stays at 2.
  Status s = parser.Write(TextPart("a", "1") + TextPart("stop", "x") + TextPart("b", "2"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "full");
  EXPECT_EQ(receiver.parts, 2);
  // The receiver's own error is kept and returned again; even a proper close delimiter cannot
  // complete the form afterwards.
  EXPECT_EQ(parser.Write("--XyZ--").error().message(), "full");
  EXPECT_EQ(parser.Finish(false).error().message(), "full");
  EXPECT_FALSE(parser.complete());
}

TEST(MultipartStreamTest, UnusableContentTypeFailsEveryCall) {
  StopAtPart receiver;
  // Construction reports nothing, so a bad content type shows up at the first Write or Finish.
  MultipartParser parser("application/json", receiver);
  EXPECT_TRUE(parser.Write(TextPart("a", "1")).error().Is(kErrNotMultipartForm));
  EXPECT_TRUE(parser.Finish(false).error().Is(kErrNotMultipartForm));
  MultipartParser empty("multipart/form-data", receiver);
  // The missing boundary takes precedence over the exceeded flag, which would otherwise suggest a
  // body that is too large.
  EXPECT_TRUE(empty.Finish(true).error().Is(kErrNoBoundary));
  EXPECT_EQ(receiver.parts, 0);
}

}  // namespace
}  // namespace vardelle::http
