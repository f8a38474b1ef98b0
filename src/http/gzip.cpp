/*
 * Compresses response bodies with zlib once the rest of the handler chain has produced them. The
 * handler judges the request first, runs the chain, then judges status, body and content type
 * before it touches headers or body. Ordinary bodies go through a Deflater borrowed from a pool,
 * while whole built-in ones are looked up in a cache and compressed only on a miss. Pool and cache
 * have separate locks, and neither is held while zlib compresses. If compression fails, the body
 * goes out as it was, without Content-Encoding.
 */
#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vardelle::http {

namespace {

// One zlib deflate stream with a gzip wrapper, reset between uses.
class Deflater {
 public:
  explicit Deflater(int level) {
    // 15 window bits + 16 selects the gzip wrapper; 8 is zlib's default memory level.
    ok_ = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok_) deflateEnd(&z_);
  }
  // zlib's internal state points back to its z_stream, so a stream must stay at one address. The
  // pool therefore passes Deflaters around by pointer.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  bool ok() const { return ok_; }

  // The whole input as one gzip member; the stream is ready for the next input afterwards.
  // After a failure the stream must not be reused.
  Result<std::string> Compress(std::string_view in) {
    // deflateBound gives the worst-case size for this input, so one deflate call normally does the
    // whole job and the loop is for the remaining cases.
    std::string out(deflateBound(&z_, static_cast<uLong>(in.size())), '\0');
    std::size_t in_pos = 0;
    std::size_t out_pos = 0;
    int ret = Z_OK;
    do {
      if (out_pos == out.size()) out.resize(out.size() * 2 + 64);
      // zlib counts both buffers in uInt, so sizes above UINT_MAX are handed over in pieces.
      const std::size_t in_chunk = std::min<std::size_t>(in.size() - in_pos, UINT_MAX);
      const std::size_t out_chunk = std::min<std::size_t>(out.size() - out_pos, UINT_MAX);
      z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + in_pos));
      z_.avail_in = static_cast<uInt>(in_chunk);
      z_.next_out = reinterpret_cast<Bytef*>(out.data() + out_pos);
      z_.avail_out = static_cast<uInt>(out_chunk);
      // Z_FINISH writes the gzip trailer, so it may go only with the piece that reaches the end of
      // the input. Empty input gets it at once and yields a valid empty member.
      const int flush = in_pos + in_chunk == in.size() ? Z_FINISH : Z_NO_FLUSH;
      ret = deflate(&z_, flush);
      // avail_in and avail_out now hold what zlib left over; the differences are what it read and
      // wrote.
      in_pos += in_chunk - z_.avail_in;
      out_pos += out_chunk - z_.avail_out;
      // Z_BUF_ERROR only means that no progress was possible with the given room, so the loop goes
      // on and enlarges a full buffer.
      if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) {
        // `ok_` says that the stream still has to be ended. Clearing it here keeps the destructor
        // from ending it twice and makes Release drop this Deflater.
        ok_ = false;
        deflateEnd(&z_);
        return kErrGzipFailed;
      }
    } while (ret != Z_STREAM_END);
    out.resize(out_pos);
    // A failed reset does not spoil the finished output, so that is still returned; only the
    // stream is given up.
    if (deflateReset(&z_) != Z_OK) {
      ok_ = false;
      deflateEnd(&z_);
    }
    return out;
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

bool ValidLevel(int level) { return level >= -1 && level <= 9; }

bool WantsGzip(const Context& ctx) {
  if (ctx.Header("Accept-Encoding").find("gzip") == std::string_view::npos) return false;
  if (ctx.Header("Connection").find("Upgrade") != std::string_view::npos) return false;
  const std::string_view path = ctx.path();
  // Spares the usual image paths the later checks. Other images are held back by Compressible,
  // through their Content-Type.
  for (std::string_view ext : {".png", ".gif", ".jpeg", ".jpg"}) {
    if (path.ends_with(ext)) return false;
  }
  return true;
}

// The sizes are compared first because std::equal reads as many characters from `b` as `a` has.
// The casts are needed because std::tolower is undefined for negative char values.
bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Text-like media types shrink under gzip; images, archives and fonts of the usual kinds are
// compressed already, and compressing them again costs time for nothing.
bool Compressible(std::string_view content_type) {
  // Cuts off parameters: "text/html; charset=utf-8" is judged as "text/html". Without a ';' find
  // returns npos and substr keeps the whole value.
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  if (type.size() > 5 && IEquals(type.substr(0, 5), "text/")) return true;
  // Structured types are known by their ending, so "image/svg+xml" and "application/problem+json"
  // pass without an entry in the table.
  for (std::string_view suffix : {"+json", "+xml"}) {
    if (type.size() > suffix.size() && IEquals(type.substr(type.size() - suffix.size()), suffix)) return true;
  }
  static constexpr std::string_view kTypes[] = {
      "application/json",       "application/javascript", "application/x-javascript",
      "application/ecmascript", "application/xml",        "application/wasm",
      "image/bmp",              "image/x-icon",           "image/vnd.microsoft.icon",
      "font/ttf",               "font/otf",               "application/vnd.ms-fontobject",
  };
  for (std::string_view t : kTypes) {
    if (IEquals(type, t)) return true;
  }
  return false;
}

// Walks a comma-separated header value and compares whole items without regard to case. "*" counts
// as a match for whatever token is asked for, since Vary: * already covers every request header.
bool ListsToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Leaves the headers alone if a Vary field already covers Accept-Encoding. Otherwise it joins all
// Vary fields into one, because set replaces every field of that name: "Origin" and
// "Accept-Language" become "Origin, Accept-Language, Accept-Encoding".
void AddVaryAcceptEncoding(Fields& h) {
  std::string combined;
  for (auto [it, end] = h.equal_range("Vary"); it != end; ++it) {
    const std::string_view v(it->value().data(), it->value().size());
    if (ListsToken(v, "Accept-Encoding")) return;
    if (v.empty()) continue;
    if (!combined.empty()) combined += ", ";
    combined.append(v);
  }
  if (!combined.empty()) combined += ", ";
  combined += "Accept-Encoding";
  h.set("Vary", combined);
}

}  // namespace

class GzipCompressor::Impl {
 public:
  explicit Impl(GzipOptions options) : options_(options) {}

  Result<std::string> Compress(std::string_view in) {
    std::unique_ptr<Deflater> d = Acquire();
    if (!d->ok()) return kErrGzipFailed;
    Result<std::string> out = d->Compress(in);
    // Returned after a failure too; Release keeps only streams that are still usable.
    Release(std::move(d));
    compressions_.fetch_add(1, std::memory_order_relaxed);
    return out;
  }

  Result<std::string_view> CompressStatic(std::string_view in) {
    // The key is the address and length, not the content, so a lookup does not read the body. This
    // holds only for bytes that stay unchanged at their address.
    const Key key{in.data(), in.size()};
    {
      std::shared_lock lock(cache_mu_);
      if (auto it = cache_.find(key); it != cache_.end()) return std::string_view(*it->second);
    }
    VARDELLE_ASSIGN_OR_RETURN(std::string out, Compress(in));
    // Compression ran without a lock, so several first requests may each get here with a copy.
    // try_emplace keeps the first and the others are freed. Entries are not erased or replaced,
    // which keeps the returned views valid.
    auto owned = std::make_unique<const std::string>(std::move(out));
    std::unique_lock lock(cache_mu_);
    // A concurrent first request may have won; either copy is the same bytes.
    auto [it, inserted] = cache_.try_emplace(key, std::move(owned));
    return std::string_view(*it->second);
  }

  std::uint64_t compressions() const { return compressions_.load(std::memory_order_relaxed); }

 private:
  struct Key {
    const char* data;
    std::size_t size;
    bool operator==(const Key&) const = default;
  };
  // Mixes in the size so that pieces of different length from one address spread out. A collision
  // costs only time, as equality compares both fields.
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<const void*>{}(k.data) ^ (std::hash<std::size_t>{}(k.size) * 0x9E3779B97F4A7C15ULL);
    }
  };

  // Builds a new stream outside the lock when the pool is empty, so callers do not wait for each
  // other. `pool_size` thus limits idle streams, not those in use, and a new stream may have
  // failed to initialise.
  std::unique_ptr<Deflater> Acquire() {
    {
      std::lock_guard lock(pool_mu_);
      if (!pool_.empty()) {
        auto d = std::move(pool_.back());
        pool_.pop_back();
        return d;
      }
    }
    return std::make_unique<Deflater>(options_.level);
  }

  // A stream beyond `pool_size` is destroyed with `d`; a size of 0 turns reuse off.
  void Release(std::unique_ptr<Deflater> d) {
    if (!d->ok()) return;
    std::lock_guard lock(pool_mu_);
    if (pool_.size() < options_.pool_size) pool_.push_back(std::move(d));
  }

  const GzipOptions options_;
  std::atomic<std::uint64_t> compressions_{0};
  std::mutex pool_mu_;
  std::vector<std::unique_ptr<Deflater>> pool_;
  std::shared_mutex cache_mu_;
  std::unordered_map<Key, std::unique_ptr<const std::string>, KeyHash> cache_;
};

GzipCompressor::GzipCompressor(GzipOptions options) {
  // Checked before any stream exists, so a bad level shows when the chain is built and not at the
  // first request.
  if (!ValidLevel(options.level)) throw std::invalid_argument("gzip: invalid compression level");
  impl_ = std::make_unique<Impl>(options);
}

// Defined here because unique_ptr can destroy Impl only where its type is complete.
GzipCompressor::~GzipCompressor() = default;

Result<std::string> GzipCompressor::Compress(std::string_view bytes) { return impl_->Compress(bytes); }

Result<std::string_view> GzipCompressor::CompressStatic(std::string_view bytes) {
  return impl_->CompressStatic(bytes);
}

std::uint64_t GzipCompressor::compressions() const { return impl_->compressions(); }

Result<std::string> GzipCompress(std::string_view bytes, int level) {
  if (!ValidLevel(level)) return kErrGzipLevel;
  Deflater d(level);
  if (!d.ok()) return kErrGzipFailed;
  return d.Compress(bytes);
}

HandlerFunc Gzip(GzipOptions options) { return Gzip(std::make_shared<GzipCompressor>(options)); }

HandlerFunc Gzip(std::shared_ptr<GzipCompressor> compressor) {
  // The captured pointer keeps the pool and the cache alive as long as the handler, and copies of
  // the handler share them.
  return [compressor = std::move(compressor)](Context& ctx) {
    if (!WantsGzip(ctx)) {
      ctx.Next();
      return;
    }
    ctx.Next();
    // The second run, with the body read, compresses.
    if (ctx.Suspended()) return;

    Response& res = ctx.response();
    Fields& h = res.headers();
    const unsigned status = res.status();
    // The error body stays as the chain left it; headers set for the intended answer are removed.
    if (status >= 400) {
      h.erase("Content-Encoding");
      h.erase("Vary");
      h.erase("ETag");
      return;
    }
    // A part of the body is counted in raw bytes by Content-Range, so it goes out as it is;
    // answers without a body have nothing to compress.
    if (status == 204 || status == 206 || status == 304) {
      AddVaryAcceptEncoding(h);
      return;
    }
    // A body without a Content-Type is treated as not compressible. An empty body skips the test,
    // so its headers are still rewritten below.
    if (!res.body().empty()) {
      const auto type = h.find(boost::beast::http::field::content_type);
      if (type == h.end() || !Compressible(type->value())) return;
    }
    // Set before the outcome is known, since even a plain fallback was chosen by looking at
    // Accept-Encoding. Content-Length goes because it counts the uncompressed bytes.
    AddVaryAcceptEncoding(h);
    h.erase("Content-Length");
    // No body, no gzip stream.
    if (res.body().empty()) {
      h.set("Content-Encoding", "gzip");
      return;
    }
    // Only whole built-in files are cached: slices of them (ranges) would grow it unbounded.
    if (res.has_static_body() && res.status() == 200) {
      // The view points into the compressor's cache, so the compressor must outlive the use of
      // this body.
      Result<std::string_view> packed = compressor->CompressStatic(res.body());
      if (packed.ok()) {
        h.set("Content-Encoding", "gzip");
        res.SetStaticBody(*packed);
      }
      return;
    }
    // Also takes built-in bodies with a status other than 200, which are compressed anew each
    // time.
    Result<std::string> packed = compressor->Compress(res.body());
    if (packed.ok()) {
      h.set("Content-Encoding", "gzip");
      res.SetBody(std::move(packed).value());
    }
  };
}

}  // namespace vardelle::http
