/*
 * Damages multipart bodies at random and checks what the parser makes of them. The first test
 * parses each damaged body twice, with and without the exceeded flag, and compares the two
 * results; accepted forms also go through CheckForm, which looks for missed delimiters with a
 * search of its own. The second test feeds each body whole and then in random pieces and compares
 * the two logs. The generators have fixed seeds, so a failure comes back on the next run with the
 * same standard library, and both tests stop at the first failing body.
 */
#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http/multipart.h"
#include "unit/multipart_forms.h"

namespace vardelle::http {
namespace {

// True when `value` (a view into `body`) contains a line starting with the boundary that the
// parser should have taken as a delimiter.
bool SwallowsDelimiter(std::string_view value, std::string_view body) {
  // Begins with LF alone, so it is found after CRLF as well as after a bare LF.
  const std::string nl_dash = "\n--" + std::string(kBoundary);
  // The line break before the value counts: a value may not start with a delimiter either.
  const auto start = static_cast<std::size_t>(value.data() - body.data());
  // Steps back one byte when there is one: a value of 5 bytes at offset 10 is searched from 9 to
  // 14. A value that itself starts with the boundary is then found through the line break before
  // it.
  const std::string_view scope = start > 0 ? body.substr(start - 1, value.size() + 1) : value;
  for (std::size_t i = scope.find(nl_dash); i != std::string_view::npos; i = scope.find(nl_dash, i + 1)) {
    // An offset into the body, not into the scope, because the bytes that decide may lie just past
    // the end of the value.
    const std::size_t next = static_cast<std::size_t>(scope.data() - body.data()) + i + nl_dash.size();
    if (next >= body.size()) return true;
    const char c = body[next];
    // Padding or a line break after the boundary makes a delimiter, as do the two dashes tested
    // next. Lookalikes such as --XyZZ and --XyZ-x pass neither test and are rightly content.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return true;
    if (c == '-' && next + 1 < body.size() && body[next + 1] == '-') return true;
  }
  return false;
}

void CheckForm(const MultipartForm& form, std::string_view body) {
  for (const auto& [name, values] : form.fields) {
    EXPECT_FALSE(name.empty());
    for (std::string_view v : values) {
      // Has to be fatal and come first: SwallowsDelimiter subtracts pointers, which is defined
      // only within one buffer. It leaves just this helper, so the callers check for failures
      // themselves.
      ASSERT_TRUE(Within(v, body));
      EXPECT_FALSE(SwallowsDelimiter(v, body));
    }
  }
  for (const FilePart& f : form.files) {
    EXPECT_FALSE(f.name.empty());
    EXPECT_FALSE(f.filename.empty());
    ASSERT_TRUE(Within(f.content, body));
    EXPECT_FALSE(SwallowsDelimiter(f.content, body));
  }
}

std::string Mutate(std::string s, std::mt19937& rng) {
  // The NUL fragment is built by count, because a literal would end at that byte and give an empty
  // string.
  static const std::vector<std::string> kFragments = {
      "\r\n", "\n", "\r", "--", "-", "--XyZ", "\r\n--XyZ", "\r\n--XyZ--", "\n--XyZ\n", "--XyZ  \r\n", "\"",
      "\\", ";", "=", " ", "\t", ":", "\r\n\r\n", "Content-Disposition: form-data; name=\"", "filename=\"",
      "Content-Type: image/png", std::string(1, '\0'), "\xff"};
  // Gives 0 to n - 1 and needs n of at least 1, since n - 1 would wrap at zero. Hence the + 1 for
  // positions below and the test for an empty string before a byte is replaced.
  auto pick = [&rng](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::size_t mutations = 1 + pick(4);
  for (std::size_t m = 0; m < mutations; ++m) {
    const std::size_t at = pick(s.size() + 1);
    switch (pick(5)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(pick(256));
        break;
      case 1:
        s.insert(at, kFragments[pick(kFragments.size())]);
        break;
      case 2:
        // Removes up to 15 bytes; erase stops at the end of the string and accepts a position
        // equal to its size.
        s.erase(at, pick(16));
        break;
      case 3:
        // Repeats up to 63 bytes on the spot, which can double a header or a delimiter. substr
        // makes a copy, so the string is not inserted from itself while it moves.
        if (at < s.size()) s.insert(at, s.substr(at, pick(64)));
        break;
      default:
        s.resize(at);
        break;
    }
  }
  return s;
}

// Random damage to valid forms never crashes, every result honours the parser's contract, and
// the exceeded flag only ever turns a missing close delimiter into "too large".
TEST(MultipartFuzzTest, MutatedFormsKeepTheContract) {
  // Between them the seeds hold a lookalike inside a file, a preamble and epilogue, padding, an
  // empty value, bare LF line ends and a form without parts. The last has four parts, just what
  // the small limits allow, so one more inserted delimiter can exceed them.
  const std::vector<std::string> seeds = {
      "--XyZ\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"screenshot\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n--XyZZ\r\n\r\n--XyZ--\r\n",
      "preamble\r\n--XyZ \t\r\ncontent-disposition: form-data; name=a\r\n\r\n\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ--epilogue",
      "--XyZ\nContent-Disposition: form-data; name=\"x\"\n\nline\n--XyZ--\n",
      "--XyZ--",
      "--XyZ\r\n\r\n1\r\n--XyZ\r\n\r\n2\r\n--XyZ\r\n\r\n3\r\n--XyZ\r\n\r\n4\r\n--XyZ--",
  };
  const std::string_view content_types[] = {
      "multipart/form-data; boundary=XyZ",  "multipart/form-data; boundary=\"XyZ\"",
      "Multipart/Form-Data;boundary=XyZ;",  "multipart/form-data; charset=utf-8; boundary=XyZ",
      "multipart/form-data; boundary=XyZ ", "multipart/form-data; boundary=XyZ; boundary=XyZ"};
  const MultipartLimits limits{.max_parts = 4, .max_part_header_bytes = 96, .max_header_bytes = 256};

  std::mt19937 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    const std::string body = Mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    // Each content type stays for seven iterations, enough to meet all five seeds and both sets of
    // limits.
    const std::string_view type = content_types[static_cast<std::size_t>(i / 7) % std::size(content_types)];
    // The conditional yields a temporary in either case, and binding it to the reference keeps it
    // alive for the iteration.
    const MultipartLimits& use = (i % 3 == 0) ? limits : MultipartLimits{};
    const Result<MultipartForm> complete = ParseMultipart(type, body, false, use);
    const Result<MultipartForm> cut = ParseMultipart(type, body, true, use);
    SCOPED_TRACE(testing::Message() << "iteration " << i << " body " << testing::PrintToString(body));
    if (complete.ok()) {
      CheckForm(*complete, body);
      // Once the close delimiter has been seen, whatever was cut off could only be epilogue, so
      // the flag must not change the result.
      ASSERT_TRUE(cut.ok()) << KindName(cut);
      EXPECT_EQ(cut->fields.size(), complete->fields.size());
      EXPECT_EQ(cut->files.size(), complete->files.size());
    } else if (complete.error().Is(kErrNoCloseDelimiter)) {
      EXPECT_TRUE(cut.error().Is(kErrBodyTooLarge)) << KindName(cut);
    } else {
      ASSERT_FALSE(cut.ok());
      EXPECT_TRUE(IsInvalidMultipart(complete.error())) << KindName(complete);
      EXPECT_EQ(cut.error().kind(), complete.error().kind()) << KindName(cut) << " vs " << KindName(complete);
    }
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

// The same damaged forms fed in random pieces: the parts reported and the outcome are those of
// the whole body, so no cut can hide a delimiter or invent one.
TEST(MultipartFuzzTest, MutatedFormsGiveTheSameOutcomeInAnyPieces) {
  const std::vector<std::string> seeds = {
      "--XyZ\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nhello\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"screenshot\"; filename=\"a.png\"\r\n"
      "Content-Type: image/png\r\n\r\n\x89PNG\r\n--XyZZ\r\n\r\n--XyZ--\r\n",
      "preamble\r\n--XyZ \t\r\ncontent-disposition: form-data; name=a\r\n\r\n\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"a\"\r\n\r\n--XyZ--epilogue",
      "--XyZ\nContent-Disposition: form-data; name=\"x\"\n\nline\n--XyZ--\n",
      "--XyZ\r\n\r\n1\r\n--XyZ\r\n\r\n2\r\n--XyZ\r\n\r\n3\r\n--XyZ\r\n\r\n4\r\n--XyZ--",
  };
  const MultipartLimits limits{.max_parts = 4, .max_part_header_bytes = 96, .max_header_bytes = 256};
  std::mt19937 rng(20261221);
  for (int i = 0; i < 5000; ++i) {
    const std::string body = Mutate(seeds[static_cast<std::size_t>(i) % seeds.size()], rng);
    const MultipartLimits& use = (i % 3 == 0) ? limits : MultipartLimits{};
    const bool exceeded = i % 2 == 0;
    std::vector<std::size_t> cuts;
    // One to six cuts make up to seven pieces. Cuts may coincide or fall on either end, so empty
    // pieces are tried as well.
    const std::size_t pieces = std::uniform_int_distribution<std::size_t>(1, 6)(rng);
    for (std::size_t c = 0; c < pieces; ++c) {
      cuts.push_back(std::uniform_int_distribution<std::size_t>(0, body.size())(rng));
    }
    // FeedInPieces takes ascending offsets; a smaller one after a larger would make its piece
    // length wrap.
    std::sort(cuts.begin(), cuts.end());
    SCOPED_TRACE(testing::Message() << "iteration " << i << " body " << testing::PrintToString(body));
    const std::string whole = FeedInPieces(kType, body, {}, exceeded, use);
    // Checked on its own, because two runs that deliver the same wrong bytes would still compare
    // equal.
    EXPECT_EQ(whole.find("MISMATCHED"), std::string::npos) << whole;
    EXPECT_EQ(FeedInPieces(kType, body, cuts, exceeded, use), whole) << testing::PrintToString(cuts);
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

}  // namespace
}  // namespace vardelle::http
