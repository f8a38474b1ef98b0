/*
 * Feeds hand-built bodies to ParseMultipart and inspects the Result: the form on success, the
 * error kind on failure. The arguments are the content type, the body, a flag that more bytes
 * followed it, and optional limits. Text values and file contents are views into the caller's
 * body, so the body must live as long as the form is read. In the tables a null err marks a row
 * that must parse. Apart from the content type table, bodies use the boundary XyZ, which kType has
 * to name too.
 */
#include "http/multipart.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "unit/multipart_forms.h"

namespace vardelle::http {
namespace {

TEST(MultipartTest, ParsesTextFieldsAndFilePartWithoutCopying) {
  // The explicit length is needed because the data holds two NUL bytes; built from the bare
  // literal, the string would end after 8 bytes. The text that looks like a delimiter follows a
  // NUL instead of a line break, so it must stay content.
  const std::string png("\x89PNG\r\n\x1a\n\0\0--XyZ-not-a-delimiter\r\n--XyZZ\r\n", 36);
  const std::string body = "--XyZ\r\n"
                           "Content-Disposition: form-data; name=\"content\"\r\n"
                           "\r\n"
                           "game crashes\r\non level 3\r\n"
                           "--XyZ\r\n"
                           "content-disposition: form-data; name=device_id\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "\r\n"
                           "dev-1\r\n"
                           "--XyZ\r\n"
                           "Content-Disposition: form-data; name=\"screenshot\"; filename=\"shot.png\"\r\n"
                           "Content-Type:  image/png \r\n"
                           "\r\n" +
                           png +
                           "\r\n--XyZ--\r\n";
  Result<MultipartForm> form = ParseMultipart(kType, body, false);
  ASSERT_TRUE(form.ok()) << form.error().message();
  EXPECT_EQ(form->Value("content"), "game crashes\r\non level 3");
  EXPECT_EQ(form->Value("device_id"), "dev-1");
  // An absent name reads like an empty field; telling them apart takes a look into fields.
  EXPECT_EQ(form->Value("missing"), "");
  EXPECT_EQ(form->fields.size(), 2u);
  ASSERT_EQ(form->files.size(), 1u);
  const FilePart* shot = form->File("screenshot");
  ASSERT_NE(shot, nullptr);
  EXPECT_EQ(shot->filename, "shot.png");
  EXPECT_EQ(shot->content_type, "image/png");
  EXPECT_EQ(shot->content, png);
  // A copied string would pass the equality check above and fail here.
  EXPECT_TRUE(Within(shot->content, body));
  EXPECT_TRUE(Within(form->Value("content"), body));
  EXPECT_EQ(form->File("content"), nullptr);
}

TEST(MultipartTest, ContentTypeSelectsTheBoundary) {
  struct Case {
    std::string content_type;
    std::string boundary;  // used to build the body; ignored when an error is expected
    const ErrorKind* err;
  };
  // A well-formed multipart/form-data header whose boundary is missing, empty in quotes or longer
  // than 70 bytes gives kErrNoBoundary. Another media type or broken parameter syntax, including a
  // repeated boundary or an unquoted empty value, gives kErrNotMultipartForm. Quoted values are
  // unescaped first: the header text "q\"x\\y" means the five characters q"x\y.
  const Case cases[] = {
      {"multipart/form-data; boundary=abc", "abc", nullptr},
      {"Multipart/Form-Data; BOUNDARY=abc", "abc", nullptr},
      {"  multipart/form-data ;boundary=abc ; charset=utf-8;", "abc", nullptr},
      {"multipart/form-data; boundary=\"a:b?c=d/e (f),g\"", "a:b?c=d/e (f),g", nullptr},
      {"multipart/form-data; boundary=\"q\\\"x\\\\y\"", "q\"x\\y", nullptr},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW",
       nullptr},
      {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b'), nullptr},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), "", &kErrNoBoundary},
      {"multipart/form-data", "", &kErrNoBoundary},
      {"multipart/form-data; charset=utf-8", "", &kErrNoBoundary},
      {"multipart/form-data; boundary=\"\"", "", &kErrNoBoundary},
      {"multipart/form-data; boundary=", "", &kErrNotMultipartForm},
      {"multipart/form-data; boundary=a; boundary=b", "", &kErrNotMultipartForm},
      {"multipart/form-data; boundary=\"abc", "", &kErrNotMultipartForm},
      {"multipart/form-data boundary=abc", "", &kErrNotMultipartForm},
      {"multipart/mixed; boundary=abc", "", &kErrNotMultipartForm},
      {"application/x-www-form-urlencoded", "", &kErrNotMultipartForm},
      {"application/json", "", &kErrNotMultipartForm},
      {"multipart/", "", &kErrNotMultipartForm},
      {"", "", &kErrNotMultipartForm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    // The delimiter uses the decoded boundary, so an accepted row proves that trimming, unquoting
    // and unescaping arrive at exactly these bytes.
    const std::string body = "--" + c.boundary + "\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n--" +
                             c.boundary + "--\r\n";
    Result<MultipartForm> form = ParseMultipart(c.content_type, body, false);
    if (c.err == nullptr) {
      ASSERT_TRUE(form.ok()) << KindName(form.error());
      EXPECT_EQ(form->Value("f"), "v");
    } else {
      ASSERT_FALSE(form.ok());
      EXPECT_TRUE(form.error().Is(*c.err)) << KindName(form.error());
    }
  }
}

TEST(MultipartTest, BodyStructure) {
  struct Case {
    const char* what;
    std::string body;
    // Tells the parser that the input went on after body; it does not shorten body itself.
    bool exceeded;
    const ErrorKind* err;
    std::vector<std::pair<std::string, std::string>> fields;  // every field's first value
  };
  // Holds a single CRLF, so the rows add another to form the blank line that ends the headers.
  const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\n";
  // The byte after the boundary decides. In --XyZy the text goes on, so the line is content; after
  // a space, tab or CR the line counts as a delimiter and must end properly, so "--XyZ  x" is
  // malformed. The line break before a delimiter is not content: in the LF-only row three LFs
  // follow name="b", which end the header, form the blank line and introduce the delimiter,
  // leaving b empty. If the delimiter comes right after the blank line, that line's own break
  // serves for both.
  const Case cases[] = {
      {"delimiter at the very start", TextPart("a", "1") + "--XyZ--", false, nullptr, {{"a", "1"}}},
      {"bare line break before the first delimiter", "\n" + TextPart("a", "1") + "--XyZ--", false, nullptr,
       {{"a", "1"}}},
      {"preamble and epilogue", "This is the preamble.\r\n--XyZx\r\n" + TextPart("a", "1") +
                                    "--XyZ--\r\nepilogue --XyZ\r\n--XyZ\r\nbroken", false, nullptr, {{"a", "1"}}},
      {"transport padding", "--XyZ \t \r\n" + disposition + "\r\n1\r\n--XyZ\t\r\n" + disposition +
                                "\r\n2\r\n--XyZ--  \r\n", false, nullptr, {{"a", "1"}}},
      {"empty content", TextPart("a", "") + "--XyZ--\r\n", false, nullptr, {{"a", ""}}},
      {"delimiter right after the blank line", "--XyZ\r\n" + disposition + "\r\n--XyZ--", false, nullptr,
       {{"a", ""}}},
      {"boundary lookalikes inside content",
       TextPart("a", "x--XyZ\r\n--XyZy\r\nx\r\n--XyZ-\r\n--Xy\r\n--XyZZ--") + "--XyZ--", false, nullptr,
       {{"a", "x--XyZ\r\n--XyZy\r\nx\r\n--XyZ-\r\n--Xy\r\n--XyZZ--"}}},
      {"CR and LF at the content's end", TextPart("a", "x\r\n\r\n") + "--XyZ--", false, nullptr,
       {{"a", "x\r\n\r\n"}}},
      {"LF-only line endings",
       "pre\n--XyZ\nContent-Disposition: form-data; name=\"a\"\n\nline1\nline2\n--XyZ\n"
       "Content-Disposition: form-data; name=\"b\"\n\n\n--XyZ--\n",
       false, nullptr, {{"a", "line1\nline2"}, {"b", ""}}},
      {"no parts at all", "--XyZ--\r\n", false, nullptr, {}},
      {"close delimiter found, more bytes followed", TextPart("a", "1") + "--XyZ--\r\nepilogue", true, nullptr,
       {{"a", "1"}}},
      {"empty body", "", false, &kErrNoCloseDelimiter, {}},
      {"empty body, more followed", "", true, &kErrBodyTooLarge, {}},
      {"only a preamble", "hello\r\n--XyZZ\r\n", false, &kErrNoCloseDelimiter, {}},
      {"missing close delimiter", TextPart("a", "1"), false, &kErrNoCloseDelimiter, {}},
      {"missing close delimiter, more followed", TextPart("a", "1"), true, &kErrBodyTooLarge, {}},
      {"cut inside the close delimiter", TextPart("a", "1") + "--XyZ-", false, &kErrNoCloseDelimiter, {}},
      {"cut inside the close delimiter, more followed", TextPart("a", "1") + "--XyZ-", true, &kErrBodyTooLarge,
       {}},
      {"cut inside content, more followed", TextPart("a", "12345").substr(0, 53), true, &kErrBodyTooLarge, {}},
      {"cut inside headers", "--XyZ\r\nContent-Dispo", false, &kErrNoCloseDelimiter, {}},
      {"cut inside headers, more followed", "--XyZ\r\nContent-Dispo", true, &kErrBodyTooLarge, {}},
      {"cut after a delimiter's padding", TextPart("a", "1") + "--XyZ  ", true, &kErrBodyTooLarge, {}},
      {"junk after padding", "--XyZ  x\r\n" + disposition + "\r\n1\r\n--XyZ--", false, &kErrMalformedPart, {}},
      {"bare CR after the boundary", "--XyZ\rx\n" + disposition + "\r\n1\r\n--XyZ--", false, &kErrMalformedPart,
       {}},
      {"folded header",
       "--XyZ\r\nContent-Disposition: form-data;\r\n name=\"a\"\r\n\r\n1\r\n--XyZ--", false, &kErrMalformedPart,
       {}},
      {"header without colon", "--XyZ\r\n" + disposition + "Bogus\r\n\r\n1\r\n--XyZ--", false, &kErrMalformedPart,
       {}},
      {"header name with a space", "--XyZ\r\nContent-Disposition : form-data; name=a\r\n\r\n1\r\n--XyZ--", false,
       &kErrMalformedPart, {}},
      {"control byte in a header", "--XyZ\r\n" + disposition + "X-Note: a\rb\r\n\r\n1\r\n--XyZ--", false,
       &kErrMalformedPart, {}},
      {"unterminated quote", "--XyZ\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n--XyZ--", false,
       &kErrMalformedPart, {}},
      {"parameter without value", "--XyZ\r\nContent-Disposition: form-data; name\r\n\r\n1\r\n--XyZ--", false,
       &kErrMalformedPart, {}},
      {"repeated parameter",
       "--XyZ\r\nContent-Disposition: form-data; name=a; NAME=b\r\n\r\n1\r\n--XyZ--", false, &kErrMalformedPart,
       {}},
      {"repeated Content-Disposition", "--XyZ\r\n" + disposition + disposition + "\r\n1\r\n--XyZ--", false,
       &kErrMalformedPart, {}},
  };
  // The exceeded flag matters while no close delimiter has been found: the same cut body gives
  // kErrNoCloseDelimiter if nothing followed and kErrBodyTooLarge if more did. Once the close
  // delimiter is seen, the rest is epilogue and the form is accepted despite the flag.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<MultipartForm> form = ParseMultipart(kType, c.body, c.exceeded);
    if (c.err != nullptr) {
      ASSERT_FALSE(form.ok());
      EXPECT_TRUE(form.error().Is(*c.err)) << KindName(form.error());
      continue;
    }
    ASSERT_TRUE(form.ok()) << KindName(form.error());
    // fields counts distinct names, not parts: the transport padding row has two parts named a but
    // expects one entry, whose first value is 1. Equal sizes also rule out names the row doesn't
    // list.
    EXPECT_EQ(form->fields.size(), c.fields.size());
    for (const auto& [name, value] : c.fields) EXPECT_EQ(form->Value(name), value) << name;
    EXPECT_TRUE(form->files.empty());
  }
}

TEST(MultipartTest, PartsWithoutUsableNameAreSkipped) {
  // Five parts lack a usable name: no headers, no name parameter, an empty name, a disposition
  // other than form-data, and a filename alone. Their syntax is valid, so they are dropped without
  // failing the form, unlike the malformed rows in BodyStructure. The last part shows that the
  // disposition may follow another header and that its type ignores case.
  const std::string body = "--XyZ\r\n\r\nno headers\r\n"
                           "--XyZ\r\nContent-Disposition: form-data\r\n\r\nno name\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"\"\r\n\r\nempty name\r\n"
                           "--XyZ\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nnot form-data\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; filename=\"x.png\"\r\n\r\nfile without name\r\n"
                           "--XyZ\r\nX-Other: 1\r\nContent-Disposition: FORM-DATA; name=\"kept\"\r\n\r\nyes\r\n"
                           "--XyZ--\r\n";
  Result<MultipartForm> form = ParseMultipart(kType, body, false);
  ASSERT_TRUE(form.ok()) << KindName(form.error());
  ASSERT_EQ(form->fields.size(), 1u);
  EXPECT_EQ(form->Value("kept"), "yes");
  EXPECT_TRUE(form->files.empty());
}

TEST(MultipartTest, RepeatedNamesKeepEveryValueInOrder) {
  const std::string body = TextPart("a", "first") + TextPart("b", "x") + TextPart("a", "second") +
                           "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"1.png\"\r\n\r\none\r\n"
                           "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"2.png\"\r\n\r\ntwo\r\n"
                           "--XyZ--";
  Result<MultipartForm> form = ParseMultipart(kType, body, false);
  ASSERT_TRUE(form.ok()) << KindName(form.error());
  EXPECT_EQ(form->Value("a"), "first");
  // Value gives the first entry alone; later ones are reached through fields, in body order even
  // though b stood between them.
  EXPECT_EQ(form->fields.at("a"), (std::vector<std::string_view>{"first", "second"}));
  ASSERT_EQ(form->files.size(), 2u);
  // File returns the first match as well, so a later file of the same name has to be taken from
  // files.
  EXPECT_EQ(form->File("f")->content, "one");
  EXPECT_EQ(form->files[1].filename, "2.png");
}

// A non-empty filename parameter makes a part a file. The image/png type sent with each row has no
// say: an empty filename, or one given as filename*, leaves a text field.
TEST(MultipartTest, FilenameDecidesBetweenFileAndText) {
  struct Case {
    std::string disposition;
    bool file;
    std::string filename;
  };
  // Quoted values may contain semicolons and equals signs without splitting the parameter, and
  // backslash escapes are removed: "say \"hi\".png" becomes say "hi".png. UTF-8 bytes pass through
  // unchanged.
  const Case cases[] = {
      {"form-data; name=\"s\"; filename=\"shot.png\"", true, "shot.png"},
      {"form-data; name=s; filename=shot.png", true, "shot.png"},
      {"form-data; filename=\"say \\\"hi\\\".png\"; name=\"s\"", true, "say \"hi\".png"},
      {"form-data; name=\"s\"; filename=\"a;b=c.png\"", true, "a;b=c.png"},
      {"form-data; name=\"s\"; filename=\"\xe5\x9b\xbe.png\"", true, "\xe5\x9b\xbe.png"},
      {"form-data; name=\"s\"; filename=\"\"", false, ""},
      {"form-data; name=\"s\"; filename*=UTF-8''shot.png", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.disposition);
    const std::string body = "--XyZ\r\nContent-Disposition: " + c.disposition +
                             "\r\nContent-Type: image/png\r\n\r\nDATA\r\n--XyZ--\r\n";
    Result<MultipartForm> form = ParseMultipart(kType, body, false);
    ASSERT_TRUE(form.ok()) << KindName(form.error());
    if (c.file) {
      ASSERT_NE(form->File("s"), nullptr);
      EXPECT_EQ(form->File("s")->filename, c.filename);
      EXPECT_EQ(form->File("s")->content, "DATA");
      EXPECT_TRUE(form->fields.empty());
    } else {
      EXPECT_EQ(form->File("s"), nullptr);
      EXPECT_EQ(form->Value("s"), "DATA");
    }
  }
}

TEST(MultipartTest, PartCountIsCapped) {
  std::string at_limit;
  // Names f0 to f999 differ because repeated names would share one entry and the field count would
  // no longer equal the part count.
  for (int i = 0; i < 1000; ++i) at_limit += TextPart("f" + std::to_string(i), "v");
  // Must be built before at_limit gets its close delimiter, since a part after that would be
  // epilogue. Without a name the part yields no field, yet it counts as number 1001.
  const std::string over_limit = at_limit + "--XyZ\r\n\r\n\r\n--XyZ--";  // the extra part has no name
  at_limit += "--XyZ--";

  Result<MultipartForm> form = ParseMultipart(kType, at_limit, false);
  ASSERT_TRUE(form.ok()) << KindName(form.error());
  EXPECT_EQ(form->fields.size(), 1000u);

  Result<MultipartForm> over = ParseMultipart(kType, over_limit, false);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(kErrTooManyParts)) << KindName(over.error());

  // The body is a temporary that ends with this statement, so just the error may be read
  // afterwards; views from an accepted form would dangle.
  Result<MultipartForm> small = ParseMultipart(kType, TextPart("a", "1") + TextPart("b", "2") + "--XyZ--", false,
                                               {.max_parts = 1});
  ASSERT_FALSE(small.ok());
  EXPECT_TRUE(small.error().Is(kErrTooManyParts)) << KindName(small.error());
}

TEST(MultipartTest, HeaderSectionSizeIsCapped) {
  // A header section of `size` bytes: the disposition line, a filler header, the blank line.
  auto part_of_header_size = [](std::size_t size) {
    const std::string disposition = "Content-Disposition: form-data; name=\"a\"\r\n";
    const std::string filler_head = "X-Filler: ";
    // The 4 stands for the CRLF after the filler and the one of the blank line. For 16384 bytes,
    // 42 go to the disposition line, 10 to the filler's name and 4 to line breaks, leaving 16328
    // x's. The arithmetic is unsigned, so a size below 56 would wrap to a huge count.
    const std::size_t filler = size - disposition.size() - filler_head.size() - 4;
    return "--XyZ\r\n" + disposition + filler_head + std::string(filler, 'x') + "\r\n\r\nv\r\n--XyZ--";
  };
  struct Case {
    std::size_t header_bytes;
    bool exceeded;
    const ErrorKind* err;
  };
  // The cap is inclusive: 16384 bytes pass, 16385 fail. In the third row the exceeded flag must
  // not turn the header error into kErrBodyTooLarge.
  const Case cases[] = {
      {16 * 1024, false, nullptr},
      {16 * 1024 + 1, false, &kErrPartHeadersTooLarge},
      {16 * 1024 + 1, true, &kErrPartHeadersTooLarge},
      {1024 * 1024, false, &kErrPartHeadersTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header_bytes);
    const std::string body = part_of_header_size(c.header_bytes);
    Result<MultipartForm> form = ParseMultipart(kType, body, c.exceeded);
    if (c.err == nullptr) {
      ASSERT_TRUE(form.ok()) << KindName(form.error());
      EXPECT_EQ(form->Value("a"), "v");
    } else {
      ASSERT_FALSE(form.ok());
      EXPECT_TRUE(form.error().Is(*c.err)) << KindName(form.error());
    }
  }
}

TEST(MultipartTest, TotalHeaderBytesAreCapped) {
  const std::string part = TextPart("a", "1");
  // Taking off the 10 bytes of delimiter line, content and final CRLF leaves the headers with
  // their blank line, which is what the total counts.
  const std::size_t header_bytes = part.size() - std::string_view("--XyZ\r\n1\r\n").size();
  const std::string body = part + part + part + "--XyZ--";
  const MultipartLimits fits{.max_header_bytes = 3 * header_bytes};
  Result<MultipartForm> ok = ParseMultipart(kType, body, false, fits);
  ASSERT_TRUE(ok.ok()) << KindName(ok.error());

  // One byte short of the sum. A single part needs about a third of this, so the refusal has to
  // come from adding the parts up.
  const MultipartLimits tight{.max_header_bytes = 3 * header_bytes - 1};
  Result<MultipartForm> over = ParseMultipart(kType, body, false, tight);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.error().Is(kErrPartHeadersTooLarge)) << KindName(over.error());
}

TEST(MultipartTest, LargePreambleAndContentFullOfLookalikes) {
  // A chunk is 22 bytes of near misses, so the loop stops at 2097172 bytes, the first multiple of
  // 22 to reach 2 MiB.
  std::string lookalikes;
  while (lookalikes.size() < 2 * 1024 * 1024) lookalikes += "\r\n--XyZy\r\n--Xy\n--XyZ-x";
  // The extra CRLF ends the preamble's last line, --XyZ-x; without it the first real delimiter
  // would not start a line.
  const std::string body = lookalikes + "\r\n" + TextPart("a", lookalikes) + "--XyZ--";
  Result<MultipartForm> form = ParseMultipart(kType, body, false);
  ASSERT_TRUE(form.ok()) << KindName(form.error());
  EXPECT_EQ(form->Value("a"), lookalikes);
}

TEST(MultipartTest, EveryInvalidKindReadsInvalidMultipartForm) {
  // This list is kept by hand: a new kind that should read as an invalid form is covered once it
  // is added here.
  const ErrorKind* family[] = {&kErrNotMultipartForm, &kErrNoBoundary,          &kErrNoCloseDelimiter,
                               &kErrMalformedPart,    &kErrPartHeadersTooLarge, &kErrTooManyParts};
  for (const ErrorKind* kind : family) {
    const Error err(*kind);
    EXPECT_TRUE(IsInvalidMultipart(err));
    EXPECT_EQ(err.message(), "invalid multipart form");
  }
  // An oversized body stays outside the family and has its own text, so code that tests
  // IsInvalidMultipart must handle it separately.
  EXPECT_FALSE(IsInvalidMultipart(Error(kErrBodyTooLarge)));
  EXPECT_EQ(Error(kErrBodyTooLarge).message(), "body exceeds 5MB");
}

}  // namespace
}  // namespace vardelle::http
