// The inflater of compressed request bodies: which codings a Content-Encoding names, streams
// inflated whole whatever pieces they arrive and leave in, and damaged or cut streams told apart.
#include "http/inflate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/compress.h"

namespace vardelle::http {
namespace {

using vardelle::testing::Compress;
using vardelle::testing::Wrapper;

// Gives each value its own header field, so a case can tell two Content-Encoding lines from one
// line holding a comma-separated list.
Fields EncodingFields(const std::vector<std::string>& values) {
  Fields f;
  for (const std::string& v : values) f.insert(boost::beast::http::field::content_encoding, v);
  return f;
}

// Empty list elements and identity count as no coding, and what remains must be at most one known
// name. " gzip ,identity" is trimmed and reduced to gzip, whereas "gzip, gzip" is refused although
// both names are known, because the body would be encoded twice.
TEST(ParseContentEncodingTest, NamesTheOneCodingOrRefuses) {
  struct Case {
    std::vector<std::string> values;
    std::optional<Coding> coding;  // nullopt: kErrUnsupportedEncoding
  };
  const Case cases[] = {
      {{}, Coding::kIdentity},
      {{""}, Coding::kIdentity},
      {{"identity"}, Coding::kIdentity},
      {{"gzip"}, Coding::kGzip},
      {{"GZip"}, Coding::kGzip},
      {{"x-gzip"}, Coding::kGzip},
      {{"deflate"}, Coding::kDeflate},
      {{" gzip ,identity"}, Coding::kGzip},
      {{"identity, deflate,"}, Coding::kDeflate},
      {{"identity", "gzip"}, Coding::kGzip},
      {{"br"}, std::nullopt},
      {{"compress"}, std::nullopt},
      {{"gzip;q=1"}, std::nullopt},
      {{"gzip, br"}, std::nullopt},
      {{"gzip, gzip"}, std::nullopt},
      {{"gzip", "deflate"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The brackets keep cases apart in a failure message: one field shows as [gzip, br], two
    // fields as [gzip][deflate].
    std::string shown;
    for (const std::string& v : c.values) shown += "[" + v + "]";
    SCOPED_TRACE(shown);
    Result<Coding> got = ParseContentEncoding(EncodingFields(c.values));
    if (!c.coding) {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().Is(kErrUnsupportedEncoding)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, *c.coding);
  }
}

// What feeding a whole body through an inflater gave.
struct Outcome {
  // After a failure this holds only what was produced by the calls before the failing one.
  std::string out;
  std::optional<Error> error;  // from Inflate
  // Filled on both paths, so a test can also see what a failed inflater reports at the end.
  Status finish;
};

// Feeds `in` in pieces of `in_piece` bytes into outputs of `out_piece` bytes, as the body reader
// does, checking the contract on the way: never more output than room, and room left over only
// when all input was taken.
Outcome Feed(Coding coding, std::string_view in, std::size_t in_piece, std::size_t out_piece) {
  Inflater inflater(coding);
  Outcome o;
  std::vector<char> buf(out_piece);
  // The second condition lets an empty body through once, so that Inflate is called with no input
  // too. With 2500 bytes in pieces of 1000 the last piece is simply the remaining 500, since
  // substr stops at the end.
  for (std::size_t at = 0; at < in.size() || at == 0; at += in_piece) {
    std::string_view rest = in.substr(at, in_piece);
    // Inflate is repeated until it leaves room in the buffer, because a full buffer may mean that
    // more output is waiting even when the whole piece has been taken. With room for 7 bytes, a
    // piece that yields 20 comes out as 7, 7 and 6; one that yields 14 needs a third call that
    // produces 0.
    while (true) {
      Result<Inflater::Step> step = inflater.Inflate(rest, std::span(buf.data(), buf.size()));
      if (!step.ok()) {
        o.error = step.error();
        o.finish = inflater.Finish();
        return o;
      }
      EXPECT_LE(step->produced, buf.size());
      EXPECT_LE(step->consumed, rest.size());
      o.out.append(buf.data(), step->produced);
      rest.remove_prefix(step->consumed);
      if (step->produced < buf.size()) {
        EXPECT_TRUE(rest.empty()) << "room left with " << rest.size() << " bytes untaken";
        break;
      }
    }
    if (in.empty()) break;
  }
  // The inflater's own running total must match what was collected over all the calls.
  EXPECT_EQ(inflater.total_out(), o.out.size());
  o.finish = inflater.Finish();
  return o;
}

// Cuts repetitive text to exactly n bytes; the varying numbers keep it from being one constant
// run.
std::string Text(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "event " + std::to_string(i * 7919 % 1000) + ", ";
  s.resize(n);
  return s;
}

TEST(InflaterTest, InflatesEachFramingWhateverThePieces) {
  const std::string text = Text(100000);
  struct Case {
    const char* name;
    Coding coding;
    std::string body;
  };
  // Deflate stands for two framings, with and without the zlib wrapper, and the inflater has to
  // tell them apart from the bytes alone. The last case joins two complete gzip members, split at
  // byte 30000, which must come out as one continuous text.
  const Case cases[] = {
      {"gzip", Coding::kGzip, Compress(text, Wrapper::kGzip)},
      {"zlib", Coding::kDeflate, Compress(text, Wrapper::kZlib)},
      {"raw deflate", Coding::kDeflate, Compress(text, Wrapper::kRaw)},
      // Stored (uncompressed) blocks: a raw stream whose first byte is no zlib method.
      {"raw stored", Coding::kDeflate, Compress(text, Wrapper::kRaw, 0)},
      {"gzip members", Coding::kGzip,
       Compress(text.substr(0, 30000), Wrapper::kGzip) + Compress(text.substr(30000), Wrapper::kGzip)},
  };
  struct Pieces {
    std::size_t in;
    std::size_t out;
  };
  // The first pair hands over everything at once. Single-byte input splits headers, trailers and
  // the border between members at every possible place, and single-byte output fills the buffer on
  // every producing call. The other pairs mix sizes that do not line up.
  const Pieces pieces[] = {{1 << 20, 1 << 20}, {1, 8192}, {8192, 1}, {3, 7}, {1000, 64 * 1024}};
  for (const Case& c : cases) {
    for (const Pieces& p : pieces) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(p.in) + " out " + std::to_string(p.out));
      Outcome o = Feed(c.coding, c.body, p.in, p.out);
      ASSERT_FALSE(o.error) << o.error->message();
      EXPECT_TRUE(o.finish.ok()) << o.finish.error().message();
      EXPECT_EQ(o.out.size(), text.size());
      // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 100000 bytes.
      EXPECT_TRUE(o.out == text);
    }
  }
}

// Compressed nothing is still a complete stream with its own framing, so it must finish cleanly,
// unlike a body of zero bytes, which counts as truncated further down.
TEST(InflaterTest, EmptyContentInflatesToNothing) {
  for (const auto& [coding, wrapper] : {std::pair{Coding::kGzip, Wrapper::kGzip},
                                        std::pair{Coding::kDeflate, Wrapper::kZlib},
                                        std::pair{Coding::kDeflate, Wrapper::kRaw}}) {
    Outcome o = Feed(coding, Compress("", wrapper), 1, 16);
    EXPECT_FALSE(o.error);
    EXPECT_TRUE(o.finish.ok());
    EXPECT_EQ(o.out, "");
  }
}

TEST(InflaterTest, OutputStopsWhereTheCallerSaysHoweverMuchTheInputHolds) {
  // 10 MB of one byte compress to about 10 KB.
  const std::string bomb = Compress(std::string(10 << 20, 'a'), Wrapper::kGzip);
  // Confirms the premise: input this small really does stand for more than ten million bytes of
  // output.
  ASSERT_LT(bomb.size(), 16u * 1024);
  Inflater inflater(Coding::kGzip);
  std::vector<char> out(1000);
  Result<Inflater::Step> step = inflater.Inflate(bomb, std::span(out.data(), out.size()));
  ASSERT_TRUE(step.ok()) << step.error().message();
  EXPECT_EQ(step->produced, 1000u);
  // Input is left untaken once the 1000 bytes of room are used up, so the caller decides whether
  // to go on, and can enforce a size limit before more is inflated.
  EXPECT_LT(step->consumed, bomb.size());
  EXPECT_EQ(inflater.total_out(), 1000u);
  // Stopping in the middle of a sound stream counts as truncated, not corrupt.
  EXPECT_TRUE(inflater.Finish().error().Is(kErrTruncatedBody));
}

TEST(InflaterTest, DamagedStreamsAreCorruptAndCutOnesTruncated) {
  const std::string text = Text(20000);
  const std::string gz = Compress(text, Wrapper::kGzip);
  const std::string zl = Compress(text, Wrapper::kZlib);
  const std::string raw = Compress(text, Wrapper::kRaw);
  std::string bad_crc = gz;
  // The gzip trailer is 8 bytes, the checksum followed by the length, so the sixth byte from the
  // end is the third byte of the checksum.
  bad_crc[bad_crc.size() - 6] ^= 0x01;  // in the CRC-32 of the trailer
  std::string bad_adler = zl;
  // A zlib stream ends with its Adler-32 checksum, so flipping a bit in the last byte leaves the
  // data intact and only the check fails.
  bad_adler.back() ^= 0x01;
  std::string bad_magic = gz;
  bad_magic[0] = 0x1e;
  std::string bad_block = raw;
  // In binary 0x07 ends in 111: the lowest bit marks the final block and the next two give type 3.
  // The low four bits are 7 rather than zlib's method 8, so the stream is still read as raw
  // deflate.
  bad_block[0] = static_cast<char>(0x07);  // block type 3 does not exist
  struct Case {
    const char* name;
    Coding coding;
    std::string body;
    const ErrorKind* error;  // from Inflate, or else from Finish
  };
  // A cut stream is a valid prefix that more bytes could complete, such as the single first byte
  // of a two-byte zlib header. Damage is something no further input could repair, and that
  // includes extra bytes after a finished stream.
  const Case cases[] = {
      {"gzip crc", Coding::kGzip, bad_crc, &kErrCorruptBody},
      {"zlib adler", Coding::kDeflate, bad_adler, &kErrCorruptBody},
      {"gzip magic", Coding::kGzip, bad_magic, &kErrCorruptBody},
      {"raw block type", Coding::kDeflate, bad_block, &kErrCorruptBody},
      {"zlib declared as gzip", Coding::kGzip, zl, &kErrCorruptBody},
      {"bytes after a zlib stream", Coding::kDeflate, zl + "x", &kErrCorruptBody},
      {"bytes after a raw stream", Coding::kDeflate, raw + "xyz", &kErrCorruptBody},
      {"junk after a gzip member", Coding::kGzip, gz + "junk-junk-junk", &kErrCorruptBody},
      {"plain text as gzip", Coding::kGzip, text, &kErrCorruptBody},
      {"empty gzip", Coding::kGzip, "", &kErrTruncatedBody},
      {"empty deflate", Coding::kDeflate, "", &kErrTruncatedBody},
      {"one byte of deflate", Coding::kDeflate, zl.substr(0, 1), &kErrTruncatedBody},
      {"gzip without its trailer", Coding::kGzip, gz.substr(0, gz.size() - 8), &kErrTruncatedBody},
      {"half a zlib stream", Coding::kDeflate, zl.substr(0, zl.size() / 2), &kErrTruncatedBody},
      {"half a raw stream", Coding::kDeflate, raw.substr(0, raw.size() / 2), &kErrTruncatedBody},
      {"a gzip member and a cut one", Coding::kGzip, gz + gz.substr(0, 30), &kErrTruncatedBody},
  };
  for (const Case& c : cases) {
    // One byte at a time and all at once must give the same verdict, so the result cannot depend
    // on how the body was split on arrival.
    for (std::size_t piece : {std::size_t{1}, std::size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(piece));
      Outcome o = Feed(c.coding, c.body, piece, 4096);
      // Corruption has to be reported by Inflate itself, while truncation can only be known at
      // Finish, because until then the missing bytes might still arrive.
      if (c.error == &kErrCorruptBody) {
        ASSERT_TRUE(o.error);
        EXPECT_TRUE(o.error->Is(kErrCorruptBody)) << o.error->message();
        // A failed inflater stays failed.
        EXPECT_TRUE(o.finish.error().Is(kErrCorruptBody));
      } else {
        ASSERT_FALSE(o.error) << o.error->message();
        ASSERT_FALSE(o.finish.ok());
        EXPECT_TRUE(o.finish.error().Is(kErrTruncatedBody)) << o.finish.error().message();
      }
    }
  }
}

// The second stream is perfectly valid and is refused only because of the earlier failure, so an
// inflater cannot be reused once it has reported an error.
TEST(InflaterTest, TakesNothingMoreAfterAFailure) {
  Inflater inflater(Coding::kGzip);
  std::vector<char> out(64);
  ASSERT_FALSE(inflater.Inflate("not gzip at all", std::span(out.data(), out.size())).ok());
  const std::string good = Compress("hello", Wrapper::kGzip);
  Result<Inflater::Step> again = inflater.Inflate(good, std::span(out.data(), out.size()));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(kErrCorruptBody));
}

}  // namespace
}  // namespace vardelle::http
