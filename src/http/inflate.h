#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/context.h"

// Request bodies sent compressed (Content-Encoding), inflated piece by piece as they arrive.
namespace vardelle::http {

// Content-Encoding names a coding the server cannot undo (answered 415).
inline constexpr ErrorKind kErrUnsupportedEncoding{"unsupported content encoding", ErrorCategory::kInvalidInput};
// The compressed stream is damaged, or bytes follow its end.
inline constexpr ErrorKind kErrCorruptBody{"invalid compressed body", ErrorCategory::kInvalidInput};
// The body ended before the compressed stream did.
inline constexpr ErrorKind kErrTruncatedBody{"truncated compressed body", ErrorCategory::kInvalidInput};
// Inflating went past the route's body limit; the route answers it with its own text.
inline constexpr ErrorKind kErrInflatedTooLarge{"inflated body exceeds the limit", ErrorCategory::kTooLarge};
// zlib could not set up a stream (out of memory).
inline constexpr ErrorKind kErrInflateFailed{"inflate: cannot start a stream"};

enum class Coding { kIdentity, kGzip, kDeflate };

// The coding of a body from its Content-Encoding values (all fields of that name, each a
// comma-separated list). Names are case-insensitive; "identity" and empty elements change
// nothing; "gzip" and "x-gzip" are gzip, "deflate" is deflate. kErrUnsupportedEncoding for any
// other name and for more than one real coding (stacked codings are not undone).
Result<Coding> ParseContentEncoding(const Fields& headers);

// Memory one inflating request holds besides its body: zlib's state and its 32 KiB window.
inline constexpr std::size_t kInflaterMemoryBytes = (std::size_t{1} << 15) + 8 * 1024;

// One compressed body being inflated. gzip takes one or more members one after another;
// deflate takes a zlib stream, or a raw deflate stream when the first two bytes are no zlib
// header. Not thread-safe; one per request.
class Inflater {
 public:
  // `coding` is kGzip or kDeflate.
  explicit Inflater(Coding coding);
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  struct Step {
    std::size_t consumed = 0;  // bytes of the input taken
    std::size_t produced = 0;  // bytes written to the output
  };

  // Inflates from the start of `in` into `out`, never writing more than out.size() bytes.
  // When produced == out.size(), more output may be pending: call again (with the rest of
  // `in`, possibly empty). Fails with kErrCorruptBody (damaged stream, bytes after a deflate
  // stream's end or a gzip member that is no gzip member) or kErrInflateFailed; after a
  // failure the inflater takes nothing more.
  Result<Step> Inflate(std::string_view in, std::span<char> out);
  // Ok when the input seen so far ends at the end of a complete stream; kErrTruncatedBody
  // otherwise (an empty input included).
  Status Finish() const;
  // Inflated bytes produced so far.
  std::uint64_t total_out() const { return total_out_; }

 private:
  class Stream;

  // Deflate: takes the first two bytes, then opens the stream they announce. Returns the bytes
  // of `in` taken.
  std::size_t Start(std::string_view in);

  Coding coding_;
  std::unique_ptr<Stream> stream_;
  std::string head_;  // deflate: the first bytes, until the header is known
  bool failed_ = false;
  std::uint64_t total_out_ = 0;
};

}  // namespace vardelle::http
