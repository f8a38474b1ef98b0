#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vardelle {

// What kind of failure an error is, whatever its identity: the one thing the HTTP answer's
// status is chosen from (response::Fail).
enum class ErrorCategory : std::uint8_t {
  kInternal,         // a storage or programming failure; the default
  kInvalidInput,     // the request is malformed or a business rule refuses it
  kUnauthenticated,  // no, or no valid, credentials
  kForbidden,        // authenticated, but not allowed
  kNotFound,         // the addressed thing does not exist
  kConflict,         // the request contradicts what is stored
  kTooLarge,         // the request body exceeds the endpoint's limit
  kTooManyRequests,  // the caller is over a limit and should come back later
  kUnavailable,      // a dependency is down or busy; trying again later may succeed
};

// A fixed error value. Business refusals are declared once as constants, each with its
// category, and recognised by identity (`err.Is(kErrNotFound)`), never by comparing texts.
struct ErrorKind {
  std::string_view text;
  ErrorCategory category = ErrorCategory::kInternal;
};

// An error travelling as a value: either one of the fixed kinds, or a free text (storage
// failures, parser messages) with a category of its own, internal unless said otherwise.
// Copyable and cheap.
class Error {
 public:
  explicit Error(std::string message, ErrorCategory category = ErrorCategory::kInternal)
      : category_(category), message_(std::move(message)) {}
  // Implicit so that `return kErrX;` reads naturally in functions returning Result/Status.
  Error(const ErrorKind& kind) : kind_(&kind), category_(kind.category), message_(kind.text) {}  // NOLINT

  const std::string& message() const { return message_; }
  bool Is(const ErrorKind& kind) const { return kind_ == &kind; }
  const ErrorKind* kind() const { return kind_; }
  ErrorCategory category() const { return category_; }

  // This error with `prefix` in front of its text; the kind and the category are kept.
  Error Wrap(std::string_view prefix) const {
    Error e = *this;
    e.message_ = std::string(prefix) + message_;
    return e;
  }

 private:
  const ErrorKind* kind_ = nullptr;
  ErrorCategory category_ = ErrorCategory::kInternal;
  std::string message_;
};

// What error() of a success gives in release builds: an internal error, so that a caller who
// forgot to test ok() answers a failure rather than reading undefined memory.
inline constexpr ErrorKind kErrNoError{"internal: no error"};

namespace detail {

// A Result or Status read on the wrong side: a programming error. Debug builds stop at once
// with `what`; release builds go on with the documented fallback of the caller.
inline void Misuse(const char* what) {
#ifndef NDEBUG
  std::fprintf(stderr, "vardelle: %s\n", what);
  std::abort();
#else
  (void)what;
#endif
}

inline const Error& NoError() {
  static const Error none(kErrNoError);
  return none;
}

}  // namespace detail

// Either a value or an error. Misuse: error() of a value, or value() of an error, aborts in
// debug builds; in release error() gives kErrNoError and value() throws std::logic_error (a
// programming error, which the recovery middleware answers with 500).
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(const ErrorKind& kind) : v_(std::in_place_index<1>, Error(kind)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    check();
    return std::get<0>(v_);
  }
  const T& value() const& {
    check();
    return std::get<0>(v_);
  }
  T&& value() && {
    check();
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (ok()) {
      detail::Misuse("Result::error() called on a value");
      return detail::NoError();
    }
    return std::get<1>(v_);
  }

 private:
  void check() const {
    if (ok()) return;
    detail::Misuse("Result::value() called on an error");
    throw std::logic_error("Result::value() called on an error: " + std::get<1>(v_).message());
  }

  std::variant<T, Error> v_;
};

// Success, or an error. Misuse: error() of a success aborts in debug builds and gives
// kErrNoError in release.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT
  Status(const ErrorKind& kind) : error_(Error(kind)) {}  // NOLINT

  static Status Ok() { return {}; }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const {
    if (ok()) {
      detail::Misuse("Status::error() called on success");
      return detail::NoError();
    }
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace vardelle

#define VARDELLE_CONCAT_INNER_(a, b) a##b
#define VARDELLE_CONCAT_(a, b) VARDELLE_CONCAT_INNER_(a, b)

// Passes an error up: evaluates `expr` (a Status or a Result, whose value is dropped) and
// returns its error from the enclosing function if it failed.
//   VARDELLE_TRY(repo_.Delete(id));
#define VARDELLE_TRY(...)                                                   \
  do {                                                                      \
    if (auto&& vardelle_try_ = (__VA_ARGS__); !vardelle_try_.ok()) {        \
      return vardelle_try_.error();                                         \
    }                                                                       \
  } while (false)

// Evaluates `expr` (a Result); on success moves its value into `lhs` (a new variable such as
// `auto rows`, or an existing one), otherwise returns its error from the enclosing function.
//   VARDELLE_ASSIGN_OR_RETURN(std::vector<Row> rows, db_.Query(kSelectAll));
#define VARDELLE_ASSIGN_OR_RETURN(lhs, ...) \
  VARDELLE_ASSIGN_OR_RETURN_(VARDELLE_CONCAT_(vardelle_result_, __LINE__), lhs, __VA_ARGS__)
#define VARDELLE_ASSIGN_OR_RETURN_(tmp, lhs, ...) \
  auto tmp = (__VA_ARGS__);                       \
  if (!tmp.ok()) return tmp.error();              \
  lhs = std::move(tmp).value()
