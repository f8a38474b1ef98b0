#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vardelle {

// A fixed error value. Business refusals are declared once as constants and recognised by
// identity (`err.Is(kErrNotFound)`), never by comparing texts.
struct ErrorKind {
  std::string_view text;
};

// An error travelling as a value: either one of the fixed kinds, or a free text (storage
// failures, parser messages). Copyable and cheap.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // Implicit so that `return kErrX;` reads naturally in functions returning Result/Status.
  Error(const ErrorKind& kind) : kind_(&kind), message_(kind.text) {}  // NOLINT

  const std::string& message() const { return message_; }
  bool Is(const ErrorKind& kind) const { return kind_ == &kind; }
  const ErrorKind* kind() const { return kind_; }

  // This error with `prefix` in front of its text; the kind is kept.
  Error Wrap(std::string_view prefix) const {
    Error e = *this;
    e.message_ = std::string(prefix) + message_;
    return e;
  }

 private:
  const ErrorKind* kind_ = nullptr;
  std::string message_;
};

// Either a value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  Result(const ErrorKind& kind) : v_(std::in_place_index<1>, Error(kind)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success, or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT
  Status(const ErrorKind& kind) : error_(Error(kind)) {}  // NOLINT

  static Status Ok() { return {}; }
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

}  // namespace vardelle
