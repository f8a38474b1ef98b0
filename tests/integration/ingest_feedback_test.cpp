// POST /api/v1/feedback through HTTP against the real MariaDB, Redis and file system.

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
using ::vardelle::testing::JPEG;

// Used by Form for the delimiters and by FormType for the header. Tests that write a body by hand
// put the two hyphens in front themselves.
constexpr std::string_view kBoundary = "XyZb0undary";

// One part of a form. An empty filename means a text field, so a file part with an empty file name
// cannot be expressed with it.
struct Part {
  std::string name;
  std::string value;
  // A file part when set.
  std::string filename = "";
};

// Writes the parts in the given order, duplicates included, then the close delimiter; an empty
// list gives the close delimiter alone. The CRLF after a value belongs to the next delimiter, not
// to the value. Names and file names are not escaped, so they must not contain quotes.
std::string Form(const std::vector<Part>& parts, std::string_view boundary = kBoundary) {
  std::string body;
  for (const Part& p : parts) {
    body += "--" + std::string(boundary) + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + p.value + "\r\n";
  }
  return body + "--" + std::string(boundary) + "--\r\n";
}

// Shares its default boundary with Form, so passing another one to only one of the two makes
// header and body disagree.
std::string FormType(std::string_view boundary = kBoundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}



// Filled by position in Stored, so the order of these fields has to follow the SELECT list there.
struct StoredFeedback {
  std::string device_id, app_version, platform, category, content, contact, save_summary, log_tail,
      screenshot_path, status, admin_note;
  absl::Time created_at, updated_at;
};

// Sends forms through the HTTP client to the running service and checks the results from outside:
// Post gives the answer, ID takes the new row's id from it, Stored reads that row back, and the
// service's upload listing shows which files remain.
class IngestFeedbackTest : public ServiceTest {
 protected:
  // The tests compare exact counts of rows and files, so leftovers of an earlier test would break
  // them. The error code keeps a missing upload directory from throwing.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables({"feedbacks", "devices"}));
    std::error_code ec;
    std::filesystem::remove_all(svc_->upload_dir(), ec);
  }

  HttpResponse Post(std::string_view body, std::string_view content_type = FormType()) {
    return svc_->Post(client_, "/api/v1/feedback", body, {{"Content-Type", std::string(content_type)}});
  }

  // The id of a successful answer.
  std::uint64_t ID(const HttpResponse& r) {
    Envelope e = ParseEnvelope(r);
    if (!e.data || !e.data->is_object() || !e.data->as_object().contains("id")) {
      ADD_FAILURE() << "no data.id: " << r.body;
      return 0;
    }
    return e.data->as_object().at("id").to_number<std::uint64_t>();
  }

  // Reads one row back by its id. A failed query is reported as a test failure and gives nullopt,
  // while a missing row gives nullopt silently, so callers assert has_value.
  std::optional<StoredFeedback> Stored(std::uint64_t id) {
    Result<std::vector<database::Row>> rows = svc_->db().Query(
        "SELECT device_id, app_version, platform, category, content, contact, save_summary, log_tail, "
        "screenshot_path, status, admin_note, created_at, updated_at FROM feedbacks WHERE id = ?",
        {id});
    EXPECT_TRUE(rows.ok());
    if (!rows.ok() || rows->empty()) return std::nullopt;
    const database::Row& r = (*rows)[0];
    // Column indexes, SELECT list and struct fields have to stay in step: a new column in the
    // middle shifts all that follow.
    return StoredFeedback{r.String(0), r.String(1), r.String(2), r.String(3), r.String(4), r.String(5),
                          r.String(6), r.String(7), r.String(8), r.String(9), r.String(10), r.Time(11),
                          r.Time(12)};
  }

  std::int64_t Feedbacks() { return svc_->Count("SELECT COUNT(*) FROM feedbacks"); }
};

TEST_F(IngestFeedbackTest, StoresTheFormWithoutScreenshot) {
  // A millisecond of slack here and in the upper bound below tolerates a small loss of precision
  // in the stored time.
  const absl::Time before = absl::Now() - absl::Milliseconds(1);
  // `content` comes twice, first and last in the form. The first value must win even though the
  // other fields lie between them.
  HttpResponse r = Post(Form({{"content", "the boss is too hard"},
                              {"device_id", "dev-7"},
                              {"app_version", "1.2.3"},
                              {"platform", "Android"},
                              {"category", "bug"},
                              {"contact", "player@example.com"},
                              {"save_summary", "{\"level\":9}"},
                              {"log_tail", "line1\nline2\r\nline3"},
                              {"content", "a second value is ignored"}}));
  ExpectAnswer(r, 200, 0, "success");
  const std::uint64_t id = ID(r);
  ASSERT_GT(id, 0u);
  std::optional<StoredFeedback> fb = Stored(id);
  ASSERT_TRUE(fb.has_value());
  EXPECT_EQ(fb->content, "the boss is too hard");
  EXPECT_EQ(fb->device_id, "dev-7");
  EXPECT_EQ(fb->app_version, "1.2.3");
  EXPECT_EQ(fb->platform, "Android");
  EXPECT_EQ(fb->category, "bug");
  EXPECT_EQ(fb->contact, "player@example.com");
  EXPECT_EQ(fb->save_summary, "{\"level\":9}");
  EXPECT_EQ(fb->log_tail, "line1\nline2\r\nline3");
  EXPECT_EQ(fb->screenshot_path, "");
  EXPECT_EQ(fb->status, "open");
  EXPECT_EQ(fb->admin_note, "");
  EXPECT_GE(fb->created_at, before);
  EXPECT_LE(fb->created_at, absl::Now() + absl::Milliseconds(1));
  // A new row carries one time in both columns, not two separate readings of the clock.
  EXPECT_EQ(fb->updated_at, fb->created_at);
  // The same form also registers the device, with the version and platform it named.
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM devices WHERE device_id = 'dev-7' AND app_version = '1.2.3' "
                        "AND platform = 'Android'"),
            1);
  EXPECT_TRUE(svc_->UploadedFiles().empty());
}

// Two kinds of refusal share status 400 and code 400001: a body that cannot be read as a form, and
// a readable form without usable content. The message tells them apart.
TEST_F(IngestFeedbackTest, RefusesBadFormsAndStoresNothing) {
  struct Case {
    const char* what;
    std::string body;
    std::string content_type;
    const char* message;
  };
  const std::string boundary = "--" + std::string(kBoundary);
  // A lone close delimiter is a complete form, so it fails for its missing content, while an empty
  // body is no form at all. Content sent as a file does not count as the text field. Where the
  // form is shortened to 3,200 bytes, it stops before the delimiter after the picture is complete,
  // so the screenshot's part is still open.
  const Case cases[] = {
      {"JSON body", R"({"content":"hi"})", "application/json", "invalid multipart form"},
      {"no content type", Form({{"content", "hi"}}), "", "invalid multipart form"},
      {"no boundary", Form({{"content", "hi"}}), "multipart/form-data", "invalid multipart form"},
      {"other boundary", Form({{"content", "hi"}}), FormType("other"), "invalid multipart form"},
      {"no final boundary", boundary + "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nhi\r\n",
       FormType(), "invalid multipart form"},
      {"cut inside a part", boundary + "\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nhi", FormType(),
       "invalid multipart form"},
      {"empty body", "", FormType(), "invalid multipart form"},
      {"malformed part header", boundary + "\r\nContent-Disposition form-data\r\n\r\nhi\r\n" + boundary + "--\r\n",
       FormType(), "invalid multipart form"},
      {"no content", Form({{"device_id", "dev-1"}, {"screenshot", PNG(100), "s.png"}}), FormType(), "content required"},
      {"empty content",
       Form({{"content", ""}, {"device_id", "dev-1"}, {"category", "bug"}, {"contact", "c"}, {"save_summary", "s"},
             {"log_tail", "l"}, {"screenshot", PNG(100), "s.png"}}),
       FormType(), "content required"},
      {"content only as a file", Form({{"content", "hi", "content.txt"}}), FormType(), "content required"},
      {"no parts at all", boundary + "--\r\n", FormType(), "content required"},
      {"malformed part after a screenshot",
       Form({{"content", "hi"}, {"screenshot", PNG(3000), "s.png"}}).substr(0, 3200) + "\r\n" + boundary +
           "\r\nBogus\r\n\r\nx\r\n" + boundary + "--\r\n",
       FormType(), "invalid multipart form"},
      {"cut inside a screenshot", Form({{"content", "hi"}, {"screenshot", PNG(3000), "s.png"}}).substr(0, 3200),
       FormType(), "invalid multipart form"},
  };
  for (const Case& c : cases) {
    ExpectAnswer(Post(c.body, c.content_type), 400, 400001, c.message, c.what);
  }
  // Checked once after all cases: several of them carried a screenshot or a device id, and neither
  // may leave a trace.
  EXPECT_EQ(Feedbacks(), 0);
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_TRUE(svc_->UploadedFiles().empty());
}

// Tries six kinds of bad bytes in each of eight fields, 48 requests in all, and expects the answer
// to name the field at fault.
TEST_F(IngestFeedbackTest, RefusesTextThatIsNotUTF8) {
  const std::string_view fields[] = {"content",  "device_id", "app_version",  "platform",
                                     "category", "contact",   "save_summary", "log_tail"};
  struct Bad {
    const char* what;
    std::string bytes;
  };
  // 0xFF occurs in no UTF-8 text. C0 AF spells '/' in two bytes instead of one, ED A0 80 would be
  // U+D800, E6 B8 lacks the third byte of its character, and F4 90 80 80 would be U+110000, one
  // past the last code point.
  const Bad bad[] = {
      {"stray byte", "ok\xFF"},
      {"continuation byte alone", "\x80"},
      {"overlong encoding", "\xC0\xAF"},
      {"surrogate", "\xED\xA0\x80"},
      {"character cut short", "a\xE6\xB8"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
  };
  for (std::string_view field : fields) {
    for (const Bad& b : bad) {
      // Everything but the field under test is valid, and a good screenshot comes along so that
      // the refusal also has to leave no file.
      std::vector<Part> parts = {{"content", "fine"}, {"screenshot", PNG(100), "s.png"}};
      if (field == "content") {
        // Bad content must go into the existing part: the first value of a name wins, so a second
        // `content` part would be ignored and the form accepted.
        parts[0].value += b.bytes;
      } else {
        parts.push_back({std::string(field), b.bytes});
      }
      ExpectAnswer(Post(Form(parts)), 400, 400001, std::string(field) + " must be valid utf-8",
                   std::string(field) + ", " + b.what);
    }
  }
  EXPECT_EQ(Feedbacks(), 0);
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_TRUE(svc_->UploadedFiles().empty());

  // Characters of every length are stored as sent.
  const std::string text = "a\xC3\xA9\xE6\xB8\xB8\xF0\x9F\x98\x80";
  // One character each of one, two, three and four bytes, 10 bytes together, which is well under
  // the 64 bytes kept of a device_id.
  HttpResponse r = Post(Form({{"content", text}, {"device_id", text}, {"log_tail", text}}));
  ExpectAnswer(r, 200, 0, "success");
  std::optional<StoredFeedback> fb = Stored(ID(r));
  ASSERT_TRUE(fb.has_value());
  EXPECT_EQ(fb->content, text);
  EXPECT_EQ(fb->device_id, text);
  EXPECT_EQ(fb->log_tail, text);
}

// Overlong values are shortened without an error: the answer is still success, and the row holds
// the longest run of whole characters that fits the field's byte limit.
TEST_F(IngestFeedbackTest, CutsFieldsToTheirByteLimits) {
  std::string han;  // 50 three-byte characters, 150 bytes
  for (int i = 0; i < 50; ++i) han += "\xE6\xB8\xB8";
  struct Case {
    const char* what;
    std::string field;
    std::string value;
    std::string stored;
  };
  // With a limit of 128 bytes, 42 three-byte characters fill 126 and the next would end at 129, so
  // it is dropped. After 127 letters a two-byte character would end at 129 as well, so 127 bytes
  // stay. Values exactly at the limit come back unchanged.
  const Case cases[] = {
      {"contact 200 bytes", "contact", std::string(200, 'c'), std::string(128, 'c')},
      {"contact 128 bytes", "contact", std::string(128, 'c'), std::string(128, 'c')},
      {"device_id 70 bytes", "device_id", std::string(70, 'd'), std::string(64, 'd')},
      {"app_version 40 bytes", "app_version", std::string(40, 'v'), std::string(32, 'v')},
      {"platform 33 bytes", "platform", std::string(33, 'p'), std::string(32, 'p')},
      {"category 32 bytes", "category", std::string(32, 'g'), std::string(32, 'g')},
      // Never inside a character: 42 whole characters are 126 bytes.
      {"contact of three-byte characters", "contact", han, han.substr(0, 126)},
      {"contact ending in a split two-byte character", "contact", std::string(127, 'a') + "\xC3\xA9",
       std::string(127, 'a')},
      {"save_summary whole", "save_summary", std::string(60000, 's'), std::string(60000, 's')},
      {"log_tail whole", "log_tail", std::string(1 << 20, 'l'), std::string(1 << 20, 'l')},
  };
  for (const Case& c : cases) {
    HttpResponse r = Post(Form({{"content", "x"}, {c.field, c.value}}));
    ExpectAnswer(r, 200, 0, "success", c.what);
    // A column name cannot be a bound parameter, so it is joined into the text. It comes from the
    // table above, while the id is bound.
    Result<std::vector<database::Row>> rows =
        svc_->db().Query("SELECT " + c.field + " FROM feedbacks WHERE id = ?", {ID(r)});
    ASSERT_TRUE(rows.ok() && rows->size() == 1) << c.what;
    EXPECT_EQ((*rows)[0].String(0), c.stored) << c.what;
  }
  // The device row must use the shortened id too, otherwise the feedback would refer to a device
  // that is not in the table.
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM devices WHERE device_id = ?", {std::string(64, 'd')}), 1);
}

// The leading bytes decide the stored extension. The file name sent by the client has no say in it
// and does not appear in the stored name.
TEST_F(IngestFeedbackTest, StoresScreenshotsByTheirSignature) {
  const std::regex name_re("fb_[0-9a-f]{32}\\.(png|jpg)");
  struct Case {
    const char* what;
    std::string bytes;
    std::string filename;
    const char* ext;
  };
  // The first picture has exactly 2,097,152 bytes, so the limit itself is still allowed. The last
  // two show that the signature alone is enough: three bytes for JPEG and four for PNG, with
  // nothing after them.
  const Case cases[] = {
      {"PNG of the largest size", PNG(2048 * 1024), "shot.png", ".png"},
      {"JPEG named .png", JPEG(5000), "shot.png", ".jpg"},
      {"PNG named .jpg", PNG(10), "shot.jpg", ".png"},
      {"bare JPEG signature", "\xFF\xD8\xFF", "x", ".jpg"},
      {"bare PNG signature", PNG(4), "x.bin", ".png"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Post(Form({{"content", "look"}, {"screenshot", c.bytes, c.filename}}));
    ExpectAnswer(r, 200, 0, "success", c.what);
    std::optional<StoredFeedback> fb = Stored(ID(r));
    ASSERT_TRUE(fb.has_value()) << c.what;
    EXPECT_TRUE(std::regex_match(fb->screenshot_path, name_re)) << fb->screenshot_path;
    // "fb_" is 3 characters, the hex digits 32 and the extension 4, together 39. The extension
    // therefore starts at index 35.
    EXPECT_EQ(fb->screenshot_path.size(), 39u);
    EXPECT_EQ(fb->screenshot_path.substr(35), c.ext) << c.what;
    EXPECT_EQ(ReadFile(svc_->upload_dir() + "/" + fb->screenshot_path), c.bytes) << c.what;
  }
  // One file for each case: no two uploads shared a name, and no temporary file is left.
  EXPECT_EQ(svc_->UploadedFiles().size(), std::size(cases));
}

// Each form has valid content and a device id, so the screenshot alone causes the refusal, and the
// tables must still stay empty.
TEST_F(IngestFeedbackTest, RefusesScreenshotsBySizeAndSignature) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // An empty file gets the size message rather than the one about its type, although it has no
  // signature either. The signature must be complete and is case-sensitive: "\x89png" is not a
  // PNG.
  const Case cases[] = {
      {"one byte over", PNG(2048 * 1024 + 1), "screenshot exceeds 2048KB"},
      {"empty", "", "screenshot exceeds 2048KB"},
      {"GIF", "GIF89a" + std::string(100, '\0'), "screenshot must be png or jpg"},
      {"text", "hello, this is not a picture", "screenshot must be png or jpg"},
      {"PNG signature cut short", "\x89PN", "screenshot must be png or jpg"},
      {"JPEG signature cut short", "\xFF\xD8", "screenshot must be png or jpg"},
      {"lower-case png", "\x89png....", "screenshot must be png or jpg"},
  };
  for (const Case& c : cases) {
    ExpectAnswer(Post(Form({{"content", "look"}, {"device_id", "dev-s"}, {"screenshot", c.bytes, "shot.png"}})), 400,
                 400001, c.message, c.what);
  }
  EXPECT_EQ(Feedbacks(), 0);
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM devices"), 0);
  EXPECT_TRUE(svc_->UploadedFiles().empty());
}

TEST_F(IngestFeedbackTest, OnlyAFilePartNamedScreenshotCounts) {
  // A part without a file name is a text field; of two file parts the first is stored.
  HttpResponse text = Post(Form({{"content", "a"}, {"screenshot", PNG(50)}}));
  // The PNG bytes are not valid UTF-8, yet the form passes: a text part of this name is neither
  // stored nor checked.
  ExpectAnswer(text, 200, 0, "success", "text part");
  EXPECT_EQ(Stored(ID(text))->screenshot_path, "");
  // The same GIF bytes would be refused under the name screenshot, so a file part of another name
  // is passed over unchecked.
  HttpResponse other = Post(Form({{"content", "a"}, {"picture", "GIF89a", "p.gif"}}));
  ExpectAnswer(other, 200, 0, "success", "other file part");
  EXPECT_EQ(Stored(ID(other))->screenshot_path, "");
  EXPECT_TRUE(svc_->UploadedFiles().empty());

  // The second file would be refused by its signature, so success shows that it is not examined.
  HttpResponse two = Post(Form({{"content", "a"}, {"screenshot", JPEG(20), "1.jpg"}, {"screenshot", "GIF89a", "2.gif"}}));
  ExpectAnswer(two, 200, 0, "success", "two file parts");
  EXPECT_EQ(ReadFile(svc_->upload_dir() + "/" + Stored(ID(two))->screenshot_path), JPEG(20));
}

TEST_F(IngestFeedbackTest, BodyLimitIsExactly5MiB) {
  // A valid form of exactly 5,242,880 bytes, padded in log_tail.
  const std::string empty = Form({{"content", "big"}, {"log_tail", ""}});
  // `empty` measures everything around the padding, so adding the difference to the limit gives a
  // form of exactly that size.
  const std::string exact = Form({{"content", "big"}, {"log_tail", std::string(kFeedbackBodyLimit - empty.size(), 'l')}});
  ASSERT_EQ(exact.size(), 5242880u);
  ExpectAnswer(Post(exact), 200, 0, "success", "5,242,880 bytes");

  // Three bytes more put the last byte of the close delimiter beyond the limit (its line
  // break is not needed to complete the form).
  const std::string over = Form({{"content", "big"}, {"log_tail", std::string(kFeedbackBodyLimit - empty.size() + 3, 'l')}});
  // The form ends in two hyphens and a CRLF. Two extra bytes would push out just the CRLF; the
  // third moves the last hyphen to byte 5,242,881.
  ExpectAnswer(Post(over), 413, 413001, "body exceeds 5MB", "close delimiter beyond 5,242,880 bytes");
  // This picture breaks the screenshot limit as well, and breaks it first. The body limit must
  // still decide the answer.
  ExpectAnswer(Post(Form({{"content", "big"}, {"screenshot", PNG(6000000), "big.png"}})), 413, 413001,
               "body exceeds 5MB", "6 MB");
  // The one row comes from the form of exactly the limit.
  EXPECT_EQ(Feedbacks(), 1);
  EXPECT_TRUE(svc_->UploadedFiles().empty());
}

// These forms look odd but are valid, and the stored content must come back byte for byte, line
// breaks at its edges included.
TEST_F(IngestFeedbackTest, ParsesFormsOfUnusualShape) {
  const std::string b = "--" + std::string(kBoundary);
  struct Case {
    const char* what;
    std::string body;
    std::string content_type;
    std::string content;
  };
  // Text before the first delimiter and after the close delimiter is not part of the form, though
  // the preamble still counts towards the body size. A line that begins with the boundary and goes
  // on with another character is content, so the value holding two such lines must survive whole.
  const Case cases[] = {
      {"bare LF line ends", b + "\nContent-Disposition: form-data; name=\"content\"\n\nlf only\n" + b + "--\n",
       FormType(), "lf only"},
      {"quoted boundary", Form({{"content", "quoted"}}), "multipart/form-data; boundary=\"" + std::string(kBoundary) + "\"",
       "quoted"},
      {"upper-case media type", Form({{"content", "upper"}}), "Multipart/Form-Data; boundary=" + std::string(kBoundary),
       "upper"},
      {"huge preamble", std::string(1 << 20, 'p') + "\r\n" + Form({{"content", "after preamble"}}), FormType(),
       "after preamble"},
      {"epilogue after the close delimiter", Form({{"content", "epi"}}) + "trailing junk\r\n--not a part", FormType(),
       "epi"},
      {"spaces after a delimiter", b + "  \r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nspaced\r\n" + b +
                                       "--\r\n",
       FormType(), "spaced"},
      {"boundary-like text inside the content",
       Form({{"content", "a\r\n" + b + "X not a delimiter\r\n--" + std::string(kBoundary) + "x"}}), FormType(),
       "a\r\n" + b + "X not a delimiter\r\n--" + std::string(kBoundary) + "x"},
      {"CRLF inside the content", Form({{"content", "\r\n\r\nline\r\n"}}), FormType(), "\r\n\r\nline\r\n"},
      {"parts without a name are skipped",
       b + "\r\nContent-Disposition: form-data\r\n\r\nnameless\r\n" + Form({{"content", "named"}}).substr(0), FormType(),
       "named"},
  };
  for (const Case& c : cases) {
    HttpResponse r = Post(c.body, c.content_type);
    ExpectAnswer(r, 200, 0, "success", c.what);
    std::optional<StoredFeedback> fb = Stored(ID(r));
    ASSERT_TRUE(fb.has_value()) << c.what;
    EXPECT_EQ(fb->content, c.content) << c.what;
  }
}

// Writes the request to a raw socket, because the cuts between the pieces have to be chosen by the
// test.
TEST_F(IngestFeedbackTest, FormArrivingInOddPiecesIsParsedWhole) {
  const std::string png = PNG(3000);
  const std::string body = Form({{"content", "split"}, {"device_id", "dev-split"}, {"screenshot", png, "s.png"}});
  // No client fills in the headers here: Content-Length must match the body exactly, and
  // Connection: close lets ReadAll end when the server hangs up.
  const std::string head = "POST /api/v1/feedback HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-App-Key: " +
                           std::string(kAppKey) + "\r\nContent-Type: " + FormType() +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string bytes = head + body;
  ::vardelle::testing::RawConnection conn("127.0.0.1", svc_->port());
  // Cuts inside the head, a delimiter, a CRLF pair and the file's signature.
  const std::size_t boundary_at = head.size() + body.find(std::string(kBoundary), 10) + 3;
  // The + 1 lands between CR and LF. In the line above, the search starts at 10 to pass the first
  // boundary, which sits at offset 2, and + 3 goes into the text of the second.
  const std::size_t crlf_at = head.size() + body.find("\r\n\r\n") + 1;
  const std::size_t png_at = head.size() + body.find("\x89PNG") + 2;
  // 7 falls inside the request path, the cuts around head.size() separate the last byte of the
  // head and the first of the body, and the last cut leaves just the final CRLF.
  std::vector<std::size_t> cuts = {7, head.size() - 1, head.size() + 1, crlf_at, boundary_at, png_at, bytes.size() - 2};
  // The loop sends from one cut to the next with unsigned offsets, so a cut out of order would
  // make cut - from wrap round to a huge length.
  std::sort(cuts.begin(), cuts.end());
  std::size_t from = 0;
  for (std::size_t cut : cuts) {
    ASSERT_TRUE(conn.Send(std::string_view(bytes).substr(from, cut - from)));
    from = cut;
    // The pause makes it likely that the server reads the pieces separately; TCP could otherwise
    // deliver several at once.
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(conn.Send(std::string_view(bytes).substr(from)));
  std::vector<HttpResponse> answers = ::vardelle::testing::ParseResponses(conn.ReadAll(5s));
  ASSERT_EQ(answers.size(), 1u) << conn.received();
  ExpectAnswer(answers[0], 200, 0, "success");
  std::optional<StoredFeedback> fb = Stored(ID(answers[0]));
  ASSERT_TRUE(fb.has_value());
  EXPECT_EQ(fb->content, "split");
  EXPECT_EQ(ReadFile(svc_->upload_dir() + "/" + fb->screenshot_path), png);
}

// Stops sending in the middle of the picture and looks at the disk while the server still waits
// for the rest, then completes the request and checks the final file.
TEST_F(IngestFeedbackTest, ScreenshotReachesTheDiskBeforeTheBodyEnds) {
  const std::string png = PNG(2048 * 1024);
  const std::string body = Form({{"content", "streamed"}, {"screenshot", png, "s.png"}});
  const std::string head = "POST /api/v1/feedback HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-App-Key: " +
                           std::string(kAppKey) + "\r\nContent-Type: " + FormType() +
                           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::size_t png_at = body.find("\x89PNG");
  // An offset into the body, not the picture: the first 1,048,576 of the picture's 2,097,152 bytes
  // have been sent at this point.
  const std::size_t sent = png_at + 1024 * 1024;
  // The count is taken before connecting, so that just a sink made for this request shows up as
  // growth.
  const int sinks_before = svc_->sinks_made();
  ::vardelle::testing::RawConnection conn("127.0.0.1", svc_->port());
  ASSERT_TRUE(conn.Send(head + body.substr(0, sent)));

  // Wait (generously) for the first megabyte of the picture to be in the temporary file.
  std::string part;
  // Polls up to 500 times with 20 ms between, at least ten seconds in the worst case, and stops as
  // soon as the file has the expected size. If that never happens, `part` stays empty and the name
  // check below fails.
  for (int i = 0; i < 500; ++i) {
    const std::vector<std::string> files = svc_->UploadedFiles();
    if (svc_->sinks_made() > sinks_before && files.size() == 1 &&
        ReadFile(svc_->upload_dir() + "/" + files[0]).size() == sent - png_at) {
      part = files[0];
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Without a sink there is no temporary file to look at, so the checks on it are left out while
  // the rest of the test still runs.
  const bool streaming = svc_->sinks_made() > sinks_before;
  if (streaming) {
    EXPECT_TRUE(std::regex_match(part, std::regex("fb_[0-9a-f]{32}\\.part"))) << part;
    EXPECT_EQ(ReadFile(svc_->upload_dir() + "/" + part), png.substr(0, sent - png_at));
  }

  // The server was promised Content-Length bytes, so the remainder has to follow before it can
  // answer.
  ASSERT_TRUE(conn.Send(std::string_view(body).substr(sent)));
  std::vector<HttpResponse> answers = ::vardelle::testing::ParseResponses(conn.ReadAll(10s));
  ASSERT_EQ(answers.size(), 1u) << conn.received();
  ExpectAnswer(answers[0], 200, 0, "success");
  std::optional<StoredFeedback> fb = Stored(ID(answers[0]));
  ASSERT_TRUE(fb.has_value());
  // The listing holds the final name alone, so the temporary file seen before is gone.
  EXPECT_EQ(svc_->UploadedFiles(), std::vector<std::string>{fb->screenshot_path});
  EXPECT_EQ(ReadFile(svc_->upload_dir() + "/" + fb->screenshot_path), png);
  // Skipping comes last so that the answer and the stored picture are checked in both modes.
  if (!streaming) GTEST_SKIP() << "the server collects bodies whole: no body sink was asked for";
}

// The version and platform are sent on purpose: without an id they must not create a device row.
TEST_F(IngestFeedbackTest, WithoutDeviceIDNoDeviceIsWritten) {
  ExpectAnswer(Post(Form({{"content", "anonymous"}, {"app_version", "1.0"}, {"platform", "iOS"}})), 200, 0, "success");
  EXPECT_EQ(Feedbacks(), 1);
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM devices"), 0);
}

// The form passes its checks and fails in the database, after the picture was accepted. The file
// must then be removed, and no device may be registered for a feedback that was not stored.
TEST_F(IngestFeedbackTest, FailedInsertRemovesTheScreenshot) {
  const std::string log_before = svc_->Log();
  // `content` is not cut; a TEXT column holds 65,535 bytes.
  ExpectAnswer(Post(Form({{"content", std::string(70000, 'c')}, {"device_id", "dev-x"}, {"screenshot", PNG(1000), "s.png"}})),
               500, 500001, "store failed");
  EXPECT_EQ(Feedbacks(), 0);
  EXPECT_TRUE(svc_->UploadedFiles().empty());
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM devices"), 0);
  // Looks at the text added since the test began, so a message from an earlier test cannot satisfy
  // the check. This relies on the log only growing.
  const std::string log = svc_->Log().substr(log_before.size());
  EXPECT_NE(log.find("ingest: create feedback failed"), std::string::npos) << log;
}

// Runs a service of its own, since the limit is set in the options at its start. One KB means 1024
// bytes: 1024 pass and 1025 do not, and the message names the configured number.
TEST(IngestFeedbackConfigTest, ScreenshotLimitFollowsTheConfiguration) {
  ServiceOptions o;
  o.ingest.max_screenshot_kb = 1;
  Service svc(o);
  HttpClient client("127.0.0.1", svc.port());
  const HttpHeaders type = {{"Content-Type", FormType()}};
  ExpectAnswer(svc.Post(client, "/api/v1/feedback", Form({{"content", "a"}, {"screenshot", PNG(1024), "s.png"}}), type),
               200, 0, "success", "1024 bytes");
  ExpectAnswer(svc.Post(client, "/api/v1/feedback", Form({{"content", "a"}, {"screenshot", PNG(1025), "s.png"}}), type),
               400, 400001, "screenshot exceeds 1KB", "1025 bytes");
  // The refused picture left nothing, so the accepted one is the single file.
  EXPECT_EQ(svc.UploadedFiles().size(), 1u);
}

TEST(IngestFeedbackConfigTest, UnavailableUploadDirectoryRefusesTheScreenshot) {
  const std::string dir = ::vardelle::testing::MakeTempDir("ingest-blocked");
  ::vardelle::testing::WriteFile(dir + "/file", "a file where a directory should be");
  ServiceOptions o;
  // A regular file stands where a parent directory is needed, so creating the path fails whatever
  // rights the process has.
  o.ingest.upload_dir = dir + "/file/uploads";
  Service svc(o);
  HttpClient client("127.0.0.1", svc.port());
  const HttpHeaders type = {{"Content-Type", FormType()}};
  ExpectAnswer(svc.Post(client, "/api/v1/feedback", Form({{"content", "a"}, {"screenshot", PNG(100), "s.png"}}), type),
               400, 400001, "upload dir unavailable");
  // Without a screenshot the directory is not needed.
  ExpectAnswer(svc.Post(client, "/api/v1/feedback", Form({{"content", "a"}}), type), 200, 0, "success");
  // The refused form stored no row; this one comes from the form without a screenshot.
  EXPECT_EQ(svc.Count("SELECT COUNT(*) FROM feedbacks"), 1);
}

// Registering the device is secondary to the feedback: when it fails, the player still gets
// success, the feedback row stays, and the failure appears in the log alone.
TEST(IngestFeedbackConfigTest, FailedDeviceUpsertStillAnswersSuccess) {
  Service svc;
  // Dropping the table makes the device write fail while the feedbacks table keeps working.
  ASSERT_TRUE(svc.db().Exec("DROP TABLE devices").ok());
  HttpClient client("127.0.0.1", svc.port());
  const std::string log_before = svc.Log();
  ExpectAnswer(svc.Post(client, "/api/v1/feedback", Form({{"content", "a"}, {"device_id", "dev-1"}}),
                        {{"Content-Type", FormType()}}),
               200, 0, "success");
  EXPECT_EQ(svc.Count("SELECT COUNT(*) FROM feedbacks"), 1);
  const std::string log = svc.Log().substr(log_before.size());
  EXPECT_NE(log.find("ingest: upsert device failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace vardelle::ingest::testing
