/*
 * Keeps gauges and histograms in atomics and renders registered metrics as text with "# HELP" and
 * "# TYPE" lines. Measuring code updates its metric objects directly, without going through the
 * registry. The registry holds only pointers or callbacks to them, grouped into families that
 * share a name, help text and type, so a registered object must stay at its address for as long as
 * rendering can happen. Rendering reads each source at that moment, and one mutex guards the
 * family list during registration and rendering.
 */
#include "metrics/metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <variant>

namespace vardelle::metrics {

// The gauge's double is stored as its 64-bit pattern, so adding takes a compare-and-swap loop. A
// failed exchange reloads `old`, and the sum is computed again from it: with 2.0 read and a delta
// of 0.5, another thread storing 3.0 first leads to 3.5, so neither update is lost.
void Gauge::Add(double delta) {
  std::uint64_t old = bits_.load(std::memory_order_relaxed);
  while (!bits_.compare_exchange_weak(old, std::bit_cast<std::uint64_t>(std::bit_cast<double>(old) + delta),
                                      std::memory_order_relaxed)) {
  }
}

// There is one bucket more than bounds, for values above the last one; with no bounds it is the
// only bucket. Observe stops at the first bound that is not below the value, so unsorted bounds
// would put values in the wrong bucket.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()), buckets_(new std::atomic<std::uint64_t>[bounds.size() + 1]) {
  if (!std::is_sorted(bounds_.begin(), bounds_.end())) throw std::invalid_argument("histogram bounds must ascend");
  for (std::size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

// Raises exactly one bucket; Read does the accumulating. Upper bounds are inclusive: with bounds
// {1, 5}, 1 goes to bucket 0, 3 to bucket 1 and 7 to bucket 2.
void Histogram::Observe(double value) {
  // A handful of bounds: a straight walk beats a binary search.
  std::size_t i = 0;
  while (i < bounds_.size() && value > bounds_[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.Add(value);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Turns per-bucket counts into running totals: 2, 3, 1 becomes 2, 5, 6. Observations may arrive
// during the loop, so the sum can be slightly out of step with the buckets. Taking the count from
// the buckets rather than `count_` keeps it equal to the last total even then.
Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  s.bounds = bounds_;
  s.cumulative.resize(bounds_.size() + 1);
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative[i] = running;
  }
  s.sum = sum_.Value();
  // The +Inf bucket and the count are the same number in the format.
  s.count = running;
  return s;
}

// Failed runs count towards the duration too, but leave `last_success` alone, so its age shows how
// long a job has gone without succeeding.
void JobMetrics::Record(bool ok, std::chrono::nanoseconds took) {
  duration.ObserveDuration(took);
  if (!ok) {
    failed.Inc();
    return;
  }
  succeeded.Inc();
  last_success.Set(std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
}

namespace {

void AppendNumber(std::string& out, double v) {
  // These are handled apart because to_chars would write "nan" and "inf", not the spellings used
  // here.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale; that fits in 32 characters.
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, ec == std::errc() ? end : buf);
  }
}

// Keeps bucket counts as integers, since a double can't hold every whole number above 2^53. The
// largest value has 20 digits.
void AppendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, ec == std::errc() ? end : buf);
}

// A label value: backslash, double quote and line feed escaped.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (const char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
}

// "a=\"x\",b=\"y\"" without the braces; empty for no labels.
std::string LabelText(Labels labels) {
  // The text also serves as the series' identity in `add`, so label order matters: the same labels
  // in another order make a different series.
  std::string out;
  for (const auto& [name, value] : labels) {
    if (!out.empty()) out.push_back(',');
    out.append(name);
    out += "=\"";
    AppendLabelValue(out, value);
    out.push_back('"');
  }
  return out;
}

// name{labels[,extra]} value
void AppendSample(std::string& out, std::string_view name, std::string_view labels, std::string_view extra,
                  const auto& value) {
  out.append(name);
  if (!labels.empty() || !extra.empty()) {
    out.push_back('{');
    out.append(labels);
    if (!labels.empty() && !extra.empty()) out.push_back(',');
    out.append(extra);
    out.push_back('}');
  }
  out.push_back(' ');
  AppendNumber(out, value);
  out.push_back('\n');
}

}  // namespace

// Labels are rendered once, at registration. The pointers are not owned.
struct Registry::Series {
  std::string labels;
  std::variant<const Counter*, const Gauge*, const Histogram*, std::function<double()>> source;
};

struct Registry::Family {
  std::string name;
  std::string help;
  Type type;
  std::vector<Series> series;
};

// Defined here, where Family is a complete type, as destroying the owned families requires.
Registry::Registry() = default;
Registry::~Registry() = default;

// Finds or creates a family; the caller must hold `mu_`. Type and help must match because they are
// written once per family.
Registry::Family& Registry::family(std::string_view name, std::string_view help, Type type) {
  for (const auto& f : families_) {
    if (f->name != name) continue;
    if (f->type != type || f->help != help) {
      throw std::logic_error("metrics: " + std::string(name) + " registered with another type or help");
    }
    return *f;
  }
  families_.push_back(std::make_unique<Family>(Family{std::string(name), std::string(help), type, {}}));
  return *families_.back();
}

void Registry::add(std::string_view name, std::string_view help, Type type, Labels labels, Series series) {
  series.labels = LabelText(labels);
  std::lock_guard lock(mu_);
  Family& f = family(name, help, type);
  for (const Series& s : f.series) {
    if (s.labels == series.labels) {
      throw std::logic_error("metrics: " + std::string(name) + "{" + series.labels + "} registered twice");
    }
  }
  f.series.push_back(std::move(series));
}

void Registry::Add(std::string_view name, std::string_view help, Labels labels, const Counter& counter) {
  add(name, help, Type::kCounter, labels, {.labels = {}, .source = &counter});
}

void Registry::Add(std::string_view name, std::string_view help, Labels labels, const Gauge& gauge) {
  add(name, help, Type::kGauge, labels, {.labels = {}, .source = &gauge});
}

void Registry::Add(std::string_view name, std::string_view help, Labels labels, const Histogram& histogram) {
  add(name, help, Type::kHistogram, labels, {.labels = {}, .source = &histogram});
}

// The callback runs on each Render with `mu_` held, so it should be quick and not call back into
// the registry.
void Registry::AddCounterFunc(std::string_view name, std::string_view help, Labels labels,
                              std::function<double()> read) {
  add(name, help, Type::kCounter, labels, {.labels = {}, .source = std::move(read)});
}

void Registry::AddGaugeFunc(std::string_view name, std::string_view help, Labels labels,
                            std::function<double()> read) {
  add(name, help, Type::kGauge, labels, {.labels = {}, .source = std::move(read)});
}

// The two outcomes are series of one family, told apart by `result`, so their help texts must stay
// identical. Adding the same job twice throws.
void Registry::AddJob(std::string_view job, const JobMetrics& m) {
  Add("vardelle_job_runs_total", "Background job runs by outcome.", {{"job", job}, {"result", "ok"}}, m.succeeded);
  Add("vardelle_job_runs_total", "Background job runs by outcome.", {{"job", job}, {"result", "failed"}}, m.failed);
  Add("vardelle_job_duration_seconds", "Duration of background job runs.", {{"job", job}}, m.duration);
  Add("vardelle_job_last_success_timestamp_seconds", "Unix time of the end of the last successful run (0: none yet).",
      {{"job", job}}, m.last_success);
}

std::string Registry::Render() const {
  // Indexed by the numeric value of Type, so the order must follow its enumerators.
  static constexpr std::string_view kTypeNames[] = {"counter", "gauge", "histogram"};
  std::string out;
  out.reserve(16384);
  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    out += "# HELP ";
    out += f->name;
    out.push_back(' ');
    out += f->help;
    out += "\n# TYPE ";
    out += f->name;
    out.push_back(' ');
    out += kTypeNames[static_cast<int>(f->type)];
    out.push_back('\n');
    for (const Series& s : f->series) {
      std::visit(
          [&](const auto& source) {
            using T = std::decay_t<decltype(source)>;
            if constexpr (std::is_same_v<T, const Counter*>) {
              AppendSample(out, f->name, s.labels, "", source->Value());
            } else if constexpr (std::is_same_v<T, const Gauge*>) {
              AppendSample(out, f->name, s.labels, "", source->Value());
            } else if constexpr (std::is_same_v<T, const Histogram*>) {
              // One snapshot feeds all lines of the histogram, so its buckets and count agree.
              const Histogram::Snapshot snap = source->Read();
              const std::string bucket = f->name + "_bucket";
              for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
                std::string le = "le=\"";
                // The last bucket has no bound of its own: bounds {0.5, 1} give le="0.5", le="1"
                // and le="+Inf".
                if (i < snap.bounds.size()) {
                  AppendNumber(le, snap.bounds[i]);
                } else {
                  le += "+Inf";
                }
                le.push_back('"');
                AppendSample(out, bucket, s.labels, le, snap.cumulative[i]);
              }
              AppendSample(out, f->name + "_sum", s.labels, "", snap.sum);
              AppendSample(out, f->name + "_count", s.labels, "", snap.count);
            } else {
              AppendSample(out, f->name, s.labels, "", source());
            }
          },
          s.source);
    }
  }
  return out;
}

}  // namespace vardelle::metrics
