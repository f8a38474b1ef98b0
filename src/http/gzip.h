#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/context.h"

namespace vardelle::http {

// The standard default level of the usual 0 to 9 scale.
inline constexpr int kGzipDefaultLevel = 6;

// GzipCompress was given a level outside -1 to 9.
inline constexpr ErrorKind kErrGzipLevel{"gzip: invalid compression level"};
// zlib refused the input or ran out of memory.
inline constexpr ErrorKind kErrGzipFailed{"gzip: compression failed"};

// `bytes` as one complete gzip stream at `level` (0 to 9, or -1 for zlib's default).
Result<std::string> GzipCompress(std::string_view bytes, int level = kGzipDefaultLevel);

struct GzipOptions {
  int level = kGzipDefaultLevel;
  // Idle compressors kept for reuse across requests.
  std::size_t pool_size = 8;
};

// What the compression step shares between requests: a pool of zlib streams and the compressed
// forms of built-in bodies. Safe for concurrent use.
class GzipCompressor {
 public:
  // Throws std::invalid_argument for a level outside -1 to 9.
  explicit GzipCompressor(GzipOptions options = {});
  ~GzipCompressor();
  GzipCompressor(const GzipCompressor&) = delete;
  GzipCompressor& operator=(const GzipCompressor&) = delete;

  // `bytes` as one gzip stream, on a pooled zlib stream.
  Result<std::string> Compress(std::string_view bytes);
  // The same for bytes that never change and outlive this object (built-in files): compressed
  // on first use, then taken from the cache; the view lives as long as this object.
  Result<std::string_view> CompressStatic(std::string_view bytes);
  // Bodies compressed so far; cache hits do not count.
  std::uint64_t compressions() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The compression step. Takes part only when Accept-Encoding contains "gzip", Connection does not contain "Upgrade", and the path does not end in ".png", ".gif",
// ".jpeg" or ".jpg"; otherwise the chain runs untouched. After the chain: status 400 or more
// is sent uncompressed without Content-Encoding, Vary and ETag; 204, 206 (a range counted in
// raw bytes) and 304 go out as they are, with Vary naming "Accept-Encoding"; a non-empty body
// whose Content-Type is not text-like (text/*, JSON, JavaScript, XML, SVG...) goes out
// untouched. Otherwise Content-Encoding is "gzip", Vary names "Accept-Encoding",
// Content-Length is dropped and a non-empty body is compressed (an empty one stays empty).
// Built-in bodies (Response::has_static_body) of whole 200 answers are compressed once and
// served from a cache afterwards; a HEAD answer carries the head of the GET answer, so the
// compressed length. The first run of a suspended chain (Context::Suspended)
// leaves everything to the second.
// Throws std::invalid_argument for a level outside -1 to 9.
HandlerFunc Gzip(GzipOptions options = {});
// The same step over a compressor that the caller keeps (and may share).
HandlerFunc Gzip(std::shared_ptr<GzipCompressor> compressor);

}  // namespace vardelle::http
