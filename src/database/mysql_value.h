#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/time/time.h"

// The values a statement binds, and what a statement without a result set reports.
namespace vardelle::database {

// A text whose value is shown as '***' in the statement log (password hashes, tokens).
struct Secret {
  explicit Secret(std::string value) : text(std::move(value)) {}
  std::string text;
};

// Raw bytes bound as a BLOB and shown only by length in the statement log.
struct Bytes {
  explicit Bytes(std::string value) : data(std::move(value)) {}
  std::string data;
};

// One bound parameter: NULL, an integer, a double, text, bytes, a moment or a secret.
// A moment is written as the wall-clock time of the process's local zone, to the millisecond.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}  // NOLINT
  template <typename T>
    requires(std::signed_integral<T> && !std::same_as<T, bool>)
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  template <typename T>
    requires(std::unsigned_integral<T> && !std::same_as<T, bool>)
  Value(T v) : v_(static_cast<std::uint64_t>(v)) {}  // NOLINT
  template <typename T>
    requires std::same_as<T, bool>
  Value(T v) : v_(static_cast<std::int64_t>(v ? 1 : 0)) {}  // NOLINT
  Value(double v) : v_(v) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}  // NOLINT
  Value(std::string v) : v_(std::move(v)) {}  // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}  // NOLINT
  Value(absl::Time v) : v_(v) {}  // NOLINT
  Value(Secret v) : v_(std::move(v)) {}  // NOLINT
  Value(Bytes v) : v_(std::move(v)) {}  // NOLINT
  // An empty optional binds NULL.
  template <typename T>
  Value(const std::optional<T>& v) {  // NOLINT
    if (v) *this = Value(*v);
  }

  using Variant = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string,
                               absl::Time, Secret, Bytes>;
  const Variant& get() const { return v_; }
  bool is_null() const { return v_.index() == 0; }

 private:
  Variant v_;
};

using Params = std::vector<Value>;

// The outcome of a statement without a result set.
struct ExecResult {
  std::uint64_t affected_rows = 0;
  std::uint64_t last_insert_id = 0;
};

}  // namespace vardelle::database
