#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional/optional.hpp>

#include "common/result.h"
#include "http/context.h"
#include "http/inflate.h"
#include "http/transport.h"

// How much a request body may take: its route's limit, and its share of the memory that all
// bodies being read hold together.
namespace vardelle::http::detail {

// Body storage reserved up front: a declared length is not trusted beyond this.
constexpr std::size_t kInitialBodyReserve = 64 * 1024;
// Chunked bodies take their share of the body memory in steps of this size.
constexpr std::size_t kBudgetStep = 64 * 1024;
// Compressed bodies are inflated in pieces of this size (on the network thread's stack).
constexpr std::size_t kInflatePieceBytes = 8 * 1024;

// What the bodies of all requests being read may hold together. Lock-free; shared by the
// network threads.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t cap) : cap_(cap) {}

  // Takes `n` bytes; false, taking nothing, when that would go over the cap.
  bool TryReserve(std::size_t n) {
    std::size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held > cap_ || n > cap_ - held) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void Release(std::size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const std::size_t cap_;
  std::atomic<std::size_t> held_{0};
};

// Makes a request's share of the budget (`reserved`) equal to the `held` bytes of its sink:
// growth is taken, shrinkage given back. False, leaving the share as it was, when the growth
// does not fit.
bool MatchShare(BodyBudget& budget, std::size_t& reserved, std::size_t held);

// The body of a request read into a string of at most `limit` bytes, or handed to a sink. One
// byte more stops the parser with error::body_limit and sets `exceeded`; a body ending exactly
// at the limit is complete. A string body grows only within its share of the body budget
// (`reserved`, taken in steps when the length was not declared); a sink's share follows what
// the sink says it keeps in memory after each piece. Running out stops the parser the same way
// and sets `over_budget`. A sink refusing bytes sets `refused`.
// With an `inflater` the bytes on the wire are compressed: they are inflated piece by piece,
// the limit and the share count inflated bytes (the share also the inflater's own `overhead`),
// and inflating stops at the first byte past the limit, so at most limit + 1 bytes are ever
// inflated. A damaged or truncated stream stops the parser the same way and sets
// `decode_error`.
struct LimitedBody {
  struct value_type {
    std::string data;
    std::size_t limit = 0;
    bool exceeded = false;
    BodySink* sink = nullptr;
    std::size_t streamed = 0;  // bytes given to the sink
    bool refused = false;
    BodyBudget* budget = nullptr;
    std::size_t* reserved = nullptr;
    bool over_budget = false;
    Inflater* inflater = nullptr;
    std::size_t overhead = 0;
    std::atomic<std::uint64_t>* inflated = nullptr;  // counts every inflated byte
    std::optional<Error> decode_error;
  };

  class reader {
   public:
    template <bool isRequest, class FieldsT>
    reader(bhttp::header<isRequest, FieldsT>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      // A compressed length says little about the inflated one.
      if (length && body_.inflater == nullptr) {
        body_.data.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>({*length, body_.limit, kInitialBodyReserve})));
      }
      ec = {};
    }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        const std::string_view bytes(static_cast<const char*>(b.data()), b.size());
        taken += body_.inflater != nullptr ? Inflate(bytes, ec) : Take(bytes, ec);
        if (ec) break;
      }
      return taken;
    }

    void finish(error_code& ec) {
      ec = {};
      if (body_.inflater == nullptr) return;
      if (Status s = body_.inflater->Finish(); !s.ok()) {
        body_.decode_error = s.error();
        ec = bhttp::error::body_limit;
      }
    }

   private:
    // Takes body bytes as they are to be kept, up to the limit; returns how many.
    std::size_t Take(std::string_view bytes, error_code& ec) {
      const std::size_t have = body_.sink != nullptr ? body_.streamed : body_.data.size();
      const std::size_t n = std::min(body_.limit - have, bytes.size());
      const std::string_view kept = bytes.substr(0, n);
      if (n > 0 && body_.sink != nullptr) {
        const bool accepted = body_.sink->Write(kept);
        if (body_.budget != nullptr &&
            !MatchShare(*body_.budget, *body_.reserved, body_.sink->memory_bytes() + body_.overhead)) {
          body_.over_budget = true;
          ec = bhttp::error::body_limit;
          return 0;
        }
        if (!accepted) {
          body_.refused = true;
          ec = bhttp::error::body_limit;
          return 0;
        }
        body_.streamed += n;
      } else if (n > 0) {
        if (!Grow(n)) {
          body_.over_budget = true;
          ec = bhttp::error::body_limit;
          return 0;
        }
        body_.data.append(kept);
      }
      if (n < bytes.size()) {
        body_.exceeded = true;
        ec = bhttp::error::body_limit;
      }
      return n;
    }

    // Inflates compressed bytes and takes the result; returns the compressed bytes used.
    std::size_t Inflate(std::string_view in, error_code& ec) {
      std::array<char, kInflatePieceBytes> piece;
      std::size_t used = 0;
      while (true) {
        const std::size_t have = body_.sink != nullptr ? body_.streamed : body_.data.size();
        // One byte past the limit tells that the body exceeds it.
        const std::size_t room = std::min(piece.size(), body_.limit - have + 1);
        Result<Inflater::Step> step = body_.inflater->Inflate(in.substr(used), std::span(piece.data(), room));
        if (!step.ok()) {
          body_.decode_error = step.error();
          ec = bhttp::error::body_limit;
          return used;
        }
        used += step->consumed;
        if (body_.inflated != nullptr) body_.inflated->fetch_add(step->produced, std::memory_order_relaxed);
        Take(std::string_view(piece.data(), step->produced), ec);
        if (ec) return used;
        // A full piece may leave more output pending; otherwise all input was taken.
        if (step->produced < room) return used;
      }
    }

    // Makes room in the budget for `n` more bytes of the string.
    bool Grow(std::size_t n) {
      if (body_.budget == nullptr) return true;
      std::size_t& reserved = *body_.reserved;
      const std::size_t needed = body_.overhead + body_.data.size() + n;
      if (needed <= reserved) return true;
      const std::size_t most = body_.overhead + body_.limit;
      const std::size_t step = std::max(needed - reserved, std::min(kBudgetStep, most - std::min(most, reserved)));
      if (!body_.budget->TryReserve(step)) return false;
      reserved += step;
      return true;
    }

    value_type& body_;
  };
};

using RequestParser = bhttp::request_parser<LimitedBody>;

}  // namespace vardelle::http::detail
