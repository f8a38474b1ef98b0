/*
 * Turns counts, timings and client-reported numbers into report rows, class indexes and labels.
 * The index functions pick a position in the matching label array of the header, and FixedBuckets
 * counts by such a position, so boundaries and label order must change together. perfRow and
 * upperMedian share one percentile rule, and decodeEnvProps supplies the client values that the
 * quality classes work on. Nothing here keeps state between calls except the counters inside a
 * FixedBuckets.
 */
#include "dashboard/buckets.h"

#include <algorithm>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace vardelle::dashboard {

std::vector<BucketStat> topBuckets(const LabelCounts& counts, std::size_t n) {
  std::vector<BucketStat> out;
  out.reserve(counts.size());
  for (const auto& [label, count] : counts) out.push_back({.bucket = label, .devices = count});
  // The map hands labels over in byte order; a stable sort keeps it among equal counts.
  std::stable_sort(out.begin(), out.end(),
                   [](const BucketStat& a, const BucketStat& b) { return a.devices > b.devices; });
  // Cut only after sorting, so the labels dropped are those with the fewest devices; n = 0 keeps
  // the full list.
  if (n > 0 && out.size() > n) out.resize(n);
  return out;
}

std::vector<BucketStat> FixedBuckets::Stats() const {
  std::vector<BucketStat> out;
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (counts_[i] > 0) out.push_back({.bucket = std::string(labels_[i]), .devices = counts_[i]});
  }
  return out;
}

namespace {

// Rounds (n - 1) * p to the nearest index: n = 4, p = 0.5 gives 2, and n = 20, p = 0.95 gives
// 18.55, so 18. n must be at least 1, because n - 1 is unsigned and would wrap at 0.
std::size_t percentileIndex(std::size_t n, double p) {
  const auto index = static_cast<std::size_t>(static_cast<double>(n - 1) * p + 0.5);
  return std::min(index, n - 1);
}

}  // namespace

// Takes the values by copy because it sorts them; the percentiles rely on that order. The list
// must not be empty, since n is the divisor of the mean.
LoadPerfRow perfRow(std::string tag, std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  // Client timings may be any int64: sum wide so that no sum can overflow.
  __int128 sum = 0;
  for (std::int64_t v : values) sum += v;
  return LoadPerfRow{
      .tag = std::move(tag),
      .count = static_cast<std::int64_t>(n),
      .avg_ms = static_cast<std::int64_t>(sum / static_cast<__int128>(n)),
      .p50_ms = values[percentileIndex(n, 0.5)],
      .p95_ms = values[percentileIndex(n, 0.95)],
  };
}

std::int64_t upperMedian(std::vector<std::int64_t> values) {
  std::sort(values.begin(), values.end());
  return values[percentileIndex(values.size(), 0.5)];
}

std::optional<std::size_t> progressYearIndex(std::int64_t day) {
  if (day <= 0) return std::nullopt;
  // Subtracting 1 first keeps day 360 in year 1, while day 361 starts year 2. Day 3601 gives 11,
  // the open last class, and later years are capped to it.
  const std::int64_t year = (day - 1) / 360 + 1;
  return static_cast<std::size_t>(std::min<std::int64_t>(year, kProgressYearBuckets)) - 1;
}

std::string progressYearLabel(std::size_t index) {
  // The last index is the open class: 10 gives "10年+", while 9 still gives "第10年".
  if (index + 1 >= kProgressYearBuckets) return std::to_string(kProgressYearBuckets - 1) + "年+";
  return "第" + std::to_string(index + 1) + "年";
}

std::optional<std::size_t> studentIndex(std::int64_t students) {
  if (students <= 0) return std::nullopt;
  if (students <= 5) return 0;
  if (students <= 10) return 1;
  if (students <= 20) return 2;
  if (students <= 50) return 3;
  return 4;
}

std::size_t memoryIndex(std::int64_t mem_mb) {
  // The division drops the remainder, so 5119 MiB counts as 4 GiB and stays in class 0; 5120 MiB
  // moves to class 1.
  const std::int64_t gb = mem_mb / 1024;
  if (gb <= 4) return 0;
  if (gb <= 8) return 1;
  if (gb <= 16) return 2;
  if (gb <= 32) return 3;
  return 4;
}

std::size_t modIndex(std::int64_t subscribed) {
  if (subscribed == 0) return 0;
  if (subscribed <= 5) return 1;
  if (subscribed <= 20) return 2;
  return 3;
}

std::string_view languageLabel(std::int64_t lang) {
  switch (lang) {
    case 0:
      return "简体中文";
    case 1:
      return "繁体中文";
    case 2:
      return "韩语";
    default:
      return "其他";
  }
}

std::size_t sessionIndex(std::int64_t seconds) {
  // Upper bounds are exclusive: 299 seconds is class 0, 300 is class 1, and 7200 is already class
  // 5.
  if (seconds < 300) return 0;
  if (seconds < 900) return 1;
  if (seconds < 1800) return 2;
  if (seconds < 3600) return 3;
  if (seconds < 7200) return 4;
  return 5;
}

namespace {

// Reads one key: false when its value has the wrong kind. Absent and null leave `out` unset.
bool readText(const boost::json::object& o, std::string_view key, std::string& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

bool readInteger(const boost::json::object& o, std::string_view key,
                 std::optional<std::int64_t>& out) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  // The parser keeps integers above int64 as uint64 and anything with a fraction or exponent
  // as double: neither is an int64.
  return false;
}

}  // namespace

std::optional<EnvProps> decodeEnvProps(std::string_view json) {
  boost::system::error_code ec;
  const boost::json::value parsed = boost::json::parse(json, ec);
  // Syntax errors arrive through ec instead of an exception, and a valid array or bare number is
  // refused as well.
  if (ec || !parsed.is_object()) return std::nullopt;
  const boost::json::object& o = parsed.get_object();
  EnvProps env;
  std::optional<std::int64_t> mem;
  // The chain stops at the first value of the wrong kind and discards the whole record, so a
  // caller never gets a partly filled EnvProps.
  if (!readText(o, "gpu", env.gpu) || !readInteger(o, "mem_mb", mem) ||
      !readText(o, "res", env.res) || !readInteger(o, "quality", env.quality) ||
      !readInteger(o, "lang", env.lang) || !readInteger(o, "mod_subscribed", env.mod_subscribed)) {
    return std::nullopt;
  }
  // Absent memory becomes 0, while the other numbers stay optional because 0 is a real value for
  // them, such as language 0.
  env.mem_mb = mem.value_or(0);
  return env;
}

}  // namespace vardelle::dashboard
