#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "common/result.h"
#include "http/context.h"

// The JSON envelope {code, message[, data]} of every API answer. A failure's code is its HTTP
// status times 1000 plus 1; success is HTTP 200, code 0, "success".
namespace vardelle::response {

inline constexpr std::string_view kSuccessMessage = "success";

// 200 with `data` = the payload.
void Success(http::Context& ctx, boost::json::value data);
// 200 without `data` (operations that return nothing).
void SuccessNoData(http::Context& ctx);
// The given status with `code` and `message`, no `data`.
void Error(http::Context& ctx, unsigned status, int code, std::string_view message);

// The business code that goes with an HTTP failure status.
constexpr int CodeFor(unsigned status) { return static_cast<int>(status) * 1000 + 1; }

// The HTTP status of a category on its own: 400, 401, 403, 404, 409, 413, 429, 500, 503.
unsigned StatusOf(ErrorCategory category);

// How one operation answers one error kind other than by its category and text.
struct Override {
  constexpr Override() = default;
  constexpr Override(const ErrorKind& k, std::string_view m) : kind(&k), message(m) {}
  constexpr Override(const ErrorKind& k, unsigned s) : kind(&k), status(s) {}
  constexpr Override(const ErrorKind& k, unsigned s, std::string_view m) : kind(&k), status(s), message(m) {}

  const ErrorKind* kind = nullptr;
  unsigned status = 0;       // 0: the category's status
  std::string_view message;  // empty: the error's text
};

// The overrides of one operation, written as a braced list of at most kCapacity entries (more
// do not compile in a constexpr declaration).
class Overrides {
 public:
  static constexpr std::size_t kCapacity = 12;

  constexpr Overrides() = default;
  constexpr Overrides(std::initializer_list<Override> list) {  // NOLINT: written as a braced list
    if (list.size() > kCapacity) throw std::length_error("response: too many overrides");
    for (const Override& o : list) items_[size_++] = o;
  }

  // The entry for `error`'s kind, or nullptr (always for free-text errors).
  constexpr const Override* Find(const vardelle::Error& error) const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (error.Is(*items_[i].kind)) return &items_[i];
    }
    return nullptr;
  }

 private:
  std::array<Override, kCapacity> items_{};
  std::size_t size_ = 0;
};

// Whether a failure answer shows the underlying error's text after the operation's message.
enum class Cause { kHidden, kAppended };

// How one operation answers its failures, declared next to its handler as one constexpr
// value. An error listed in `overrides` gets its entry; an internal or unavailable error is
// the operation's failure: `failure_status` with `failure` (with the error's text after it when
// `cause` is kAppended; the error's text alone when `failure` is empty); any other error gets
// its category's status and its own text.
struct Answers {
  std::string_view failure{};
  Cause cause = Cause::kHidden;
  unsigned failure_status = 500;
  Overrides overrides{};
};

// A failure answer: the HTTP status (the code follows from it) and the message.
struct Answer {
  unsigned status = 0;
  std::string message;
};

// The answer to `error` of an operation with `answers` (see Answers).
Answer AnswerFor(const vardelle::Error& error, const Answers& answers);
// The answer to `error` outside any operation: its category's status and its own text, so an
// unavailable error is 503 here (an operation answers it as its failure, 500).
Answer AnswerFor(const vardelle::Error& error);

// Writes the failure answer to `error`: status, code = status * 1000 + 1, message. Headers set
// before (Retry-After) stay. Does not stop the chain: a guard also calls ctx.Abort().
void Fail(http::Context& ctx, const vardelle::Error& error, const Answers& answers);
void Fail(http::Context& ctx, const vardelle::Error& error);

}  // namespace vardelle::response
