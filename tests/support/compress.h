#pragma once

// Compressed request bodies for tests, made with zlib directly.
//
//   std::string body = Compress(R"({"device_id":"d"})", Wrapper::kGzip);

#include <zlib.h>

#include <climits>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vardelle::testing {

// The framing around the deflate data: gzip (RFC 1952), zlib (RFC 1950), or none (raw).
enum class Wrapper { kGzip, kZlib, kRaw };

// `bytes` as one complete stream; throws std::runtime_error when zlib refuses.
inline std::string Compress(std::string_view bytes, Wrapper wrapper, int level = Z_BEST_COMPRESSION) {
  const int bits = wrapper == Wrapper::kGzip ? 15 + 16 : wrapper == Wrapper::kZlib ? 15 : -15;
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, bits, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  if (bytes.size() > UINT_MAX) throw std::runtime_error("input too large");
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

}  // namespace vardelle::testing
