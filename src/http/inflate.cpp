#include "http/inflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include <boost/beast/core/string.hpp>

namespace vardelle::http {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// zlib's window bits: 15 (32 KiB, the largest) with the gzip wrapper, the zlib wrapper or none.
constexpr int kGzipBits = 15 + 16;
constexpr int kZlibBits = 15;
constexpr int kRawBits = -15;

// Whether two bytes open a zlib stream (RFC 1950): method 8 with a window of at most 32 KiB,
// and the check bits.
bool IsZlibHeader(unsigned char cmf, unsigned char flg) {
  return (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && ((cmf << 8) | flg) % 31 == 0;
}

}  // namespace

Result<Coding> ParseContentEncoding(const Fields& headers) {
  Coding coding = Coding::kIdentity;
  for (auto [it, end] = headers.equal_range(boost::beast::http::field::content_encoding); it != end; ++it) {
    std::string_view list(it->value().data(), it->value().size());
    while (true) {
      const std::size_t comma = list.find(',');
      const std::string_view name = Trim(list.substr(0, comma));
      Coding found = Coding::kIdentity;
      if (boost::beast::iequals(name, "gzip") || boost::beast::iequals(name, "x-gzip")) {
        found = Coding::kGzip;
      } else if (boost::beast::iequals(name, "deflate")) {
        found = Coding::kDeflate;
      } else if (!name.empty() && !boost::beast::iequals(name, "identity")) {
        return kErrUnsupportedEncoding;
      }
      if (found != Coding::kIdentity) {
        if (coding != Coding::kIdentity) return kErrUnsupportedEncoding;
        coding = found;
      }
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  return coding;
}

// A zlib inflate stream. gzip members may follow each other (the stream restarts after each);
// after the end of a zlib or raw stream nothing may follow.
class Inflater::Stream {
 public:
  Stream(int window_bits, bool members) : members_(members) {
    ok_ = inflateInit2(&z_, window_bits) == Z_OK;
  }
  ~Stream() {
    if (ok_) inflateEnd(&z_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool ok() const { return ok_; }
  // At the end of a complete stream (or gzip member), with nothing after it yet.
  bool ended() const { return ended_; }

  Result<Step> Run(std::string_view in, std::span<char> out) {
    Step step;
    while (true) {
      if (ended_) {
        if (step.consumed == in.size()) break;
        if (!members_) return kErrCorruptBody;
        if (inflateReset(&z_) != Z_OK) return kErrCorruptBody;
        ended_ = false;
      }
      if (step.produced == out.size()) break;
      const std::size_t in_chunk = std::min<std::size_t>(in.size() - step.consumed, UINT_MAX);
      const std::size_t out_chunk = std::min<std::size_t>(out.size() - step.produced, UINT_MAX);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + step.consumed));
      z_.avail_in = static_cast<uInt>(in_chunk);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + step.produced);
      z_.avail_out = static_cast<uInt>(out_chunk);
      const int ret = inflate(&z_, Z_NO_FLUSH);
      step.consumed += in_chunk - z_.avail_in;
      step.produced += out_chunk - z_.avail_out;
      if (ret == Z_STREAM_END) {
        ended_ = true;
        continue;
      }
      if (ret == Z_MEM_ERROR) return kErrInflateFailed;
      // Z_BUF_ERROR: no progress was possible, which is no failure. Z_DATA_ERROR and
      // Z_NEED_DICT (a preset dictionary the client never sends along) are.
      if (ret != Z_OK && ret != Z_BUF_ERROR) return kErrCorruptBody;
      // Room left in the output means all input was taken (or no progress was possible).
      if (z_.avail_out > 0 || ret == Z_BUF_ERROR) break;
    }
    return step;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
  const bool members_;
};

Inflater::Inflater(Coding coding) : coding_(coding) {
  if (coding_ == Coding::kGzip) stream_ = std::make_unique<Stream>(kGzipBits, true);
}

Inflater::~Inflater() = default;

std::size_t Inflater::Start(std::string_view in) {
  const std::size_t taken = std::min(in.size(), 2 - head_.size());
  head_.append(in.substr(0, taken));
  if (head_.size() < 2) return taken;
  const bool zlib = IsZlibHeader(static_cast<unsigned char>(head_[0]), static_cast<unsigned char>(head_[1]));
  stream_ = std::make_unique<Stream>(zlib ? kZlibBits : kRawBits, false);
  return taken;
}

Result<Inflater::Step> Inflater::Inflate(std::string_view in, std::span<char> out) {
  if (failed_) return kErrCorruptBody;
  Step step;
  if (stream_ == nullptr) {
    step.consumed = Start(in);
    in.remove_prefix(step.consumed);
    if (stream_ == nullptr) return step;
  }
  if (!stream_->ok()) {
    failed_ = true;
    return kErrInflateFailed;
  }
  // Bytes held back while the kind of deflate stream was unknown go first.
  if (!head_.empty()) {
    Result<Step> r = stream_->Run(head_, out);
    if (!r.ok()) {
      failed_ = true;
      return r;
    }
    head_.erase(0, r->consumed);
    step.produced += r->produced;
    total_out_ += r->produced;
    out = out.subspan(r->produced);
    if (!head_.empty()) return step;
  }
  Result<Step> r = stream_->Run(in, out);
  if (!r.ok()) {
    failed_ = true;
    return r;
  }
  step.consumed += r->consumed;
  step.produced += r->produced;
  total_out_ += r->produced;
  return step;
}

Status Inflater::Finish() const {
  if (failed_) return kErrCorruptBody;
  if (stream_ == nullptr || !head_.empty() || !stream_->ended()) return kErrTruncatedBody;
  return Status::Ok();
}

}  // namespace vardelle::http
