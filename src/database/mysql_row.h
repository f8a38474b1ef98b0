#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "absl/time/time.h"

namespace vardelle::database {

// One row of a result set, read by column index. Getters convert between the kinds where the
// conversion is obvious (a DECIMAL sum read as Int64, a count read as String); NULL and text that
// is no number read as zero or empty. Reading an index past the end is a programming error.
class Row {
 public:
  using Cell = std::variant<std::monostate, std::int64_t, std::uint64_t, double, std::string,
                            absl::Time>;

  Row() = default;
  explicit Row(std::vector<Cell> cells) : cells_(std::move(cells)) {}

  std::size_t size() const { return cells_.size(); }
  bool IsNull(std::size_t i) const;
  // A DECIMAL or DOUBLE past the int64 range (a sum of client counts) reads as its maximum or
  // minimum; a BIGINT UNSIGNED as the int64 of the same bits.
  std::int64_t Int64(std::size_t i) const;
  std::uint64_t Uint64(std::size_t i) const;
  double Double(std::size_t i) const;
  // Text and binary columns as bytes; numbers in decimal; moments as "YYYY-MM-DD hh:mm:ss.mmm".
  std::string String(std::size_t i) const;
  // DATETIME, DATE and TIMESTAMP columns, taken as wall-clock time of the process's local zone;
  // NULL reads as the Unix epoch.
  absl::Time Time(std::size_t i) const;

  std::optional<std::int64_t> OptInt64(std::size_t i) const;
  std::optional<std::string> OptString(std::size_t i) const;
  std::optional<absl::Time> OptTime(std::size_t i) const;

  const Cell& cell(std::size_t i) const { return cells_.at(i); }

 private:
  std::vector<Cell> cells_;
};

}  // namespace vardelle::database
