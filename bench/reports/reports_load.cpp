// Data generator and timer of bench/reports/run.sh: a month of telemetry, then each dashboard
// endpoint through the running service against the very statements it runs sent straight to
// MariaDB, one rollup over the month, and the retention purge while ingest keeps going.
//
//   vardelle-bench-reports generate --config FILE [--events 1000000] [--devices 10000]
//                                   [--days 30] [--old 500000] [--threads 8] [--seed 1]
//                                   [--files DIR]   (rows written to tab-separated files
//                                   for LOAD DATA instead of inserted: events-<n>.tsv of at
//                                   most 1,000,000 rows each, devices.tsv, daily_active.tsv)
//   vardelle-bench-reports rollup   --config FILE
//   vardelle-bench-reports time     --config FILE --port P --phone PHONE [--runs 7]
//                                   [--inproc 1] [--cases LIST] [--answers DIR]
//                                   (password in BENCH_ADMIN_PASSWORD; LIST: case names or
//                                   prefixes, comma-separated; DIR: each answer's body saved)
//   vardelle-bench-reports compare  --config FILE --left DIR --right DIR
//                                   (answers of two `time` runs: same, same rows in another
//                                   order, or different)
//   vardelle-bench-reports fold     --config FILE --port P [--connections 8] [--seconds 10]
//                                   [--state-sql SQL]   (ingest rate, and the fold's progress
//                                   read by SQL, a single number, while batches arrive)
//   vardelle-bench-reports epoch    --config FILE --port P --phone PHONE [--runs 3]
//                                   [--cases LIST] [--answers DIR]   (each report's first
//                                   request after yesterday was re-folded, and the next one)
//   vardelle-bench-reports purge    --config FILE --port P [--connections 8] [--seconds 10]
//                                   [--retention 90]   (app key in INGEST_APP_KEY)
//   vardelle-bench-reports whatif   --config FILE [--runs 7]
//                                   (hides and shows indexes of the benchmark's own database)
//
// Storage settings come from the service's configuration file and its environment overrides.
// Output is "key value" lines, and for `time` one line per case:
//   case <name> http_ms <median> direct_ms <median> ratio <http/direct> baseline_x <direct/baseline>
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "absl/time/clock.h"
#include "config/config.h"
#include "dashboard/model.h"
#include "dashboard/queries.h"
#include "dashboard/rollup_fold.h"
#include "dashboard/service.h"
#include "dashboard/stats.h"
#include "dashboard/window.h"
#include "database/migrate.h"
#include "database/mysql.h"
#include "database/redis.h"
#include "database/statement_log.h"
#include "logger/testing.h"
#include "startup/schema.h"
#include "timex/timex.h"

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace dash = vardelle::dashboard;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using vardelle::Result;
using vardelle::Status;
using vardelle::database::MySQL;
using vardelle::database::Params;
using vardelle::database::Row;

// All modes share this one flat set. ParseArgs fills it once and everything after reads it as
// const; a value a mode does not use is ignored, and an option not given keeps the default written
// here.
struct Options {
  std::string mode;
  std::string config;
  std::string phone;
  int port = 0;
  std::int64_t events = 1'000'000;
  std::int64_t devices = 10'000;
  std::int64_t days = 30;
  // These rows are dated 100 to 129 days back, so with the default retention of 90 they all lie
  // before the purge's cutoff, while the ordinary events of a 30-day run lie after it.
  std::int64_t old_rows = 500'000;
  int threads = 8;
  // An odd number lets Median return a real sample. Time multiplies it by five for cases without
  // direct statements (7 becomes 35), and WhatIf divides it by three for the gameplay statements
  // (7 becomes 2).
  int runs = 7;
  int connections = 8;
  int seconds = 10;
  std::int64_t retention = 90;
  std::uint64_t seed = 1;
  bool inproc = true;
  std::vector<std::string> cases;  // empty: every case
  std::string answers;
  std::string left, right;
  std::string state_sql;
  std::string files;
};

// Empty items are skipped, so "errors,,chart_" gives two entries and "" gives none. Time reads an
// empty list as no filter at all.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

// Can be called from worker threads as well as from main. std::exit does not unwind the stack, so
// the destructors of local objects do not run: statements still queued in an Inserter are not sent
// once this is reached.
[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "vardelle-bench-reports: %s\n", why.c_str());
  std::exit(1);
}

Options ParseArgs(int argc, char** argv) {
  if (argc < 2) Fail("usage: vardelle-bench-reports generate|rollup|time|compare|fold|epoch|purge|whatif --config FILE ...");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; i += 2) {
    const std::string key = argv[i];
    if (i + 1 >= argc) Fail("no value for " + key);
    const std::string v = argv[i + 1];
    if (key == "--config") o.config = v;
    else if (key == "--phone") o.phone = v;
    else if (key == "--port") o.port = std::atoi(v.c_str());
    else if (key == "--events") o.events = std::atoll(v.c_str());
    else if (key == "--devices") o.devices = std::atoll(v.c_str());
    else if (key == "--days") o.days = std::atoll(v.c_str());
    else if (key == "--old") o.old_rows = std::atoll(v.c_str());
    else if (key == "--threads") o.threads = std::atoi(v.c_str());
    else if (key == "--runs") o.runs = std::atoi(v.c_str());
    else if (key == "--connections") o.connections = std::atoi(v.c_str());
    else if (key == "--seconds") o.seconds = std::atoi(v.c_str());
    else if (key == "--retention") o.retention = std::atoll(v.c_str());
    else if (key == "--seed") o.seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (key == "--inproc") o.inproc = v != "0";
    else if (key == "--cases") o.cases = SplitList(v);
    else if (key == "--answers") o.answers = v;
    else if (key == "--left") o.left = v;
    else if (key == "--right") o.right = v;
    else if (key == "--state-sql") o.state_sql = v;
    else if (key == "--files") o.files = v;
    else Fail("unknown option " + key);
  }
  if (o.config.empty()) Fail("--config is required");
  if (o.devices < 1 || o.days < 1 || o.threads < 1 || o.runs < 1 || o.connections < 1) Fail("bad numbers");
  return o;
}

// Takes the result by value and moves the content out, so it also works for types that cannot be
// copied, such as the unique_ptr that MySQL::Open gives. On failure the caller's words go before
// the error's own message.
template <typename T>
T Must(Result<T> r, const std::string& what) {
  if (!r.ok()) Fail(what + ": " + r.error().message());
  return std::move(r).value();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Works on its own copy, so the caller's samples keep their order. The list must not be empty.
// With an even count the two middle values are averaged: 1, 2, 3, 10 gives 2.5.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The values must already be in ascending order; Ingest sorts them before it returns. The result
// is a real sample, without interpolation: for 200 values and p = 0.5 it is index 100. The min
// keeps p = 1 inside the vector.
double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

// ---- HTTP ------------------------------------------------------------------------------

// One keep-alive connection to the service.
class HttpClient {
 public:
  // Nothing is connected yet. The first Request opens the socket, so the cost of connecting falls
  // into that request and not into construction.
  explicit HttpClient(int port) : port_(port) {}

  struct Response {
    // Stays 0 when no HTTP answer arrived. Callers compare with 200, so a lost connection counts
    // as a failed request without a check of its own.
    unsigned status = 0;
    std::string body;
  };

  Response Request(bhttp::verb method, const std::string& target, const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers) {
    // A server may close an idle keep-alive connection between two requests, which shows only when
    // the next write or read fails. The first failure closes the socket, and the second attempt
    // then connects again and sends a freshly built request.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!socket_.is_open()) connect();
      bhttp::request<bhttp::string_body> req{method, target, 11};
      req.set(bhttp::field::host, "127.0.0.1");
      for (const auto& [k, v] : headers) req.set(k, v);
      // The body argument has an effect for POST only. prepare_payload derives Content-Length from
      // the body, so it has to come after the body is set; without the length the server could not
      // tell where the body ends.
      if (method == bhttp::verb::post) {
        req.set(bhttp::field::content_type, "application/json");
        req.body() = body;
        req.prepare_payload();
      }
      beast::error_code ec;
      bhttp::write(socket_, req, ec);
      bhttp::response<bhttp::string_body> res;
      if (!ec) bhttp::read(socket_, buffer_, res, ec);
      if (ec) {
        // Closing overwrites the error that led here. That is fine because the loop goes on to the
        // next attempt and does not look at the old error again.
        socket_.close(ec);
        continue;
      }
      // When the answer says the connection will not be kept, closing it now makes the next
      // Request reconnect at once instead of spending its first attempt on a dead socket.
      if (!res.keep_alive()) socket_.close(ec);
      return {res.result_int(), std::move(res.body())};
    }
    // Reached when a connection was made but both exchanges broke off. A refused connection does
    // not get this far, since connect() ends the program itself.
    return {0, "connection failed"};
  }

 private:
  void connect() {
    tcp::resolver resolver(io_);
    beast::error_code ec;
    boost::asio::connect(socket_, resolver.resolve("127.0.0.1", std::to_string(port_)), ec);
    if (ec) Fail("connect: " + ec.message());
    // Turns off Nagle's algorithm. Otherwise a small packet could be held back until earlier data
    // is acknowledged, and that wait would show up in the measured latencies.
    socket_.set_option(tcp::no_delay(true));
  }

  int port_;
  // Must stay declared before socket_, which is built from it and has to be destroyed first. No
  // run() is needed, because every operation on the socket is a blocking one.
  boost::asio::io_context io_;
  tcp::socket socket_{io_};
  // Lives as long as the connection rather than one request: a read may take in more bytes than
  // the current answer holds, and the rest has to be there for the next read.
  beast::flat_buffer buffer_;
};

// ---- Storage ---------------------------------------------------------------------------

struct Storage {
  vardelle::config::Config cfg;
  // Held by pointer, so the database object keeps its address when Open returns the Storage by
  // value; references taken from *db remain valid for as long as the pointer owns it.
  std::unique_ptr<MySQL> db;
  std::unique_ptr<vardelle::database::Redis> redis;
};

// Opens everything a mode needs from the service's own configuration, and ends the program at the
// first failure, so callers use the result without checks. `connections` should match the number
// of threads that will send statements at once.
Storage Open(const Options& o, int connections) {
  Storage s;
  s.cfg = Must(vardelle::config::Load(o.config), "config");
  // Comes before any date is worked out. The modes call timex::Now and BoundsOf right after Open,
  // and days have to begin and end in the zone the service is configured for.
  if (Status st = vardelle::timex::Init(s.cfg.server.timezone); !st.ok()) Fail(st.error().message());
  vardelle::config::MySQLConfig db = s.cfg.game_db;
  // Both limits get the same value, so that a connection can stay in the pool between statements.
  // With a lower idle limit, reconnecting could become part of the measured times.
  db.max_open_conns = connections;
  db.max_idle_conns = connections;
  s.db = Must(MySQL::Open(db, "info"), "game db");
  // Bulk inserts and report statements are slow by design here; their text would flood the
  // output.
  s.db->set_statement_log(vardelle::database::StatementLog::kOff);
  s.redis = Must(vardelle::database::Redis::Open(s.cfg.redis), "redis");
  return s;
}

// Inserts chunks of rows from a queue on several connections at once.
class Inserter {
 public:
  // The threads start in the constructor's body, when the mutex, the conditions and the queue
  // already exist. They hold `this`, so an Inserter must stay at one address for its whole life.
  Inserter(MySQL& db, int threads) : db_(db) {
    for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { work(); });
  }
  // Destroying a std::thread that is still joinable would terminate the program. Finish skips
  // threads already joined, so it may be called by hand first and again from here.
  ~Inserter() { Finish(); }

  // One multi-row statement; blocks while the queue is full.
  void Push(std::string sql, Params params) {
    std::unique_lock lock(mu_);
    // The limit bounds memory when rows are made faster than the database takes them. With 1000
    // event rows per statement, up to 32,000 rows wait here before the generator is held up.
    space_.wait(lock, [&] { return queue_.size() < 32; });
    queue_.push_back({std::move(sql), std::move(params)});
    ready_.notify_one();
  }
  void Finish() {
    {
      // The flag is set under the mutex. Otherwise a worker could find it false, miss the
      // notification just before going to sleep, and leave the join below waiting for ever.
      std::lock_guard lock(mu_);
      done_ = true;
    }
    ready_.notify_all();
    for (auto& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void work() {
    for (;;) {
      dash::Statement job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return done_ || !queue_.empty(); });
        // Leaves only when the queue is empty, even after done_ is set. Finish therefore lets the
        // workers send everything already pushed before the join returns.
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
        space_.notify_one();
      }
      // Runs after the lock is released, so that several workers insert at the same time. With
      // more than one worker the statements may complete in another order than they were pushed,
      // and the ids of rows then do not follow the order of generation.
      Result<vardelle::database::ExecResult> r = db_.Exec(job.sql, job.params);
      if (!r.ok()) Fail("insert: " + r.error().message());
    }
  }

  MySQL& db_;
  std::mutex mu_;
  std::condition_variable ready_, space_;
  std::deque<dash::Statement> queue_;
  bool done_ = false;
  std::vector<std::thread> workers_;
};

// One value as a field of LOAD DATA's default format: tabs, new lines and backslashes escaped,
// NULL as \N, moments in the process's local zone as the client library writes them.
void AppendField(std::string& out, const vardelle::database::Value& v) {
  // The type of the value picks the branch at compile time, so each branch compiles only for types
  // it can handle. A kind not listed still compiles but ends the program when a row contains it; a
  // new column type needs a branch here.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "\\N";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Escaping keeps a row on one line with the right number of fields. A text of a, tab, b
          // is written as a, backslash, t, b; a raw tab would be read as the start of the next
          // column.
          for (char c : x) {
            if (c == '\t') out += "\\t";
            else if (c == '\n') out += "\\n";
            else if (c == '\\') out += "\\\\";
            else out += c;
          }
        } else if constexpr (std::is_same_v<T, absl::Time>) {
          // %E3S writes the seconds with exactly three decimals, such as 07.250, so the
          // milliseconds of a moment are kept in the file.
          out += vardelle::database::FormatLocal(x, "%Y-%m-%d %H:%M:%E3S");
        } else {
          Fail("a value of this kind is not written to files");
        }
      },
      v.get());
}

// Tab-separated rows of one table in files `<prefix>-<n>.tsv` of at most `per_file` rows
// (`<prefix>.tsv` when per_file is 0).
class RowFiles {
 public:
  RowFiles(std::string prefix, std::size_t per_file) : prefix_(std::move(prefix)), per_file_(per_file) {}
  ~RowFiles() { close(); }
  void Add(const vardelle::database::Params& row) {
    // The file is opened by the first row, so a table without rows leaves no file behind. With a
    // limit of 1,000,000, the row after the millionth closes events-0.tsv and goes into
    // events-1.tsv as its first.
    if (!out_.is_open() || (per_file_ > 0 && rows_ == per_file_)) open();
    // The same string is used for every row, so its memory is reused instead of being allocated
    // again a million times.
    line_.clear();
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line_ += '\t';
      AppendField(line_, row[i]);
    }
    line_ += '\n';
    out_ << line_;
    ++rows_;
  }

 private:
  void open() {
    close();
    // Numbers start at 0 and rise with each file opened. A limit of 0 means one file without a
    // number, and then Add does not come back here after the first row.
    const std::string name = per_file_ > 0 ? prefix_ + "-" + std::to_string(files_++) + ".tsv" : prefix_ + ".tsv";
    out_.open(name, std::ios::binary | std::ios::trunc);
    if (!out_) Fail("cannot write " + name);
    // The count is per file, not per table. Without this reset the limit would be met once and
    // then passed, and all later rows would go into the second file.
    rows_ = 0;
  }
  void close() {
    if (out_.is_open()) out_.close();
  }
  std::string prefix_;
  std::size_t per_file_;
  std::ofstream out_;
  std::size_t rows_ = 0;
  std::size_t files_ = 0;
  std::string line_;
};

// Collects rows of one table and pushes them in statements of up to 1000 rows, or writes them
// to files.
class RowBatcher {
 public:
  // `columns` must equal both the number of placeholders in `row` and the number of arguments
  // given to Add, since rows are counted by dividing the stored values by it. The inserter and the
  // files are only referred to and must outlive the batcher.
  RowBatcher(Inserter& inserter, std::string head, std::string row, std::size_t columns, RowFiles* files = nullptr)
      : inserter_(inserter), head_(std::move(head)), row_(std::move(row)), columns_(columns), files_(files) {}
  // Sends the last, partly filled statement. In file mode no values are stored here, so there is
  // nothing to send.
  ~RowBatcher() { Flush(); }

  template <typename... V>
  void Add(V&&... values) {
    // In file mode the row goes straight to the file and the inserter gets no statement from this
    // batcher. The order of the arguments is then the order of the fields in the file.
    if (files_ != nullptr) {
      vardelle::database::Params row;
      row.reserve(columns_);
      (row.emplace_back(std::forward<V>(values)), ...);
      files_->Add(row);
      return;
    }
    (params_.emplace_back(std::forward<V>(values)), ...);
    // For the events table, with 8 columns, the flush comes at 8000 stored values. Fewer rows stay
    // here until Flush is called or the batcher is destroyed.
    if (params_.size() / columns_ >= kRows) Flush();
  }
  void Flush() {
    const std::size_t rows = params_.size() / columns_;
    if (rows == 0) return;
    std::string sql = head_;
    // Repeats the row's placeholders once per row: two rows of two columns give the head followed
    // by "(?, ?), (?, ?)". The values are bound in the order they were added.
    for (std::size_t i = 0; i < rows; ++i) sql.append(i == 0 ? "" : ", ").append(row_);
    inserter_.Push(std::move(sql), std::move(params_));
    // After the move the vector's content is unspecified, so it is cleared before use; the next
    // batch would otherwise not be sure to start from zero rows.
    params_.clear();
    params_.reserve(kRows * columns_);
  }

 private:
  static constexpr std::size_t kRows = 1000;
  Inserter& inserter_;
  std::string head_, row_;
  std::size_t columns_;
  RowFiles* files_;
  Params params_;
};

// ---- Generator -------------------------------------------------------------------------

struct Device {
  std::string id;
  // Counts backwards, so a larger number means an earlier day: 0 is today, and days - 1 is the
  // first day of the generated period.
  std::int64_t join_ago = 0;  // days before today of the first contact
  std::string platform;
  std::string version;
  std::string env;  // the session_start props
  // This and the two counters below carry over from one session of the device to the next, so the
  // numbers in its events continue instead of starting again.
  std::int64_t game_date = 1;
  std::int64_t level = 1;
  std::int64_t students = 0;
};

// All random draws come from one generator on one thread, so a seed repeats the same choices for
// the same options. An added or removed draw shifts every choice after it. Dates are counted from
// the moment of the run, so two runs on different days differ in their timestamps.
class Generator {
 public:
  Generator(const Options& o, MySQL& db) : o_(o), db_(db), rng_(o.seed) {}

  void Run() {
    const Clock::time_point t0 = Clock::now();
    // Read once and kept, so that a run that passes midnight still measures all its days from the
    // same today.
    now_ = vardelle::timex::Now();
    today_ = dash::BusinessDay(now_);
    makeDevices();
    std::int64_t events = 0;
    // Holds pairs of device index and day, so several sessions of one device on one day become a
    // single daily_active row: device 7 played twice three days ago is stored once as {7, 3}.
    std::set<std::pair<std::size_t, std::int64_t>> active;
    {
      const bool to_files = !o_.files.empty();
      if (to_files) std::filesystem::create_directories(o_.files);
      std::optional<RowFiles> event_files, device_files, daily_files;
      if (to_files) {
        event_files.emplace(o_.files + "/events", 1'000'000);
        device_files.emplace(o_.files + "/devices", 0);
        daily_files.emplace(o_.files + "/daily_active", 0);
      }
      // Gives the batcher a pointer to the open file set, or nullptr to make it insert instead.
      // The optionals are declared before the batchers and so outlive them.
      const auto sink = [](std::optional<RowFiles>& f) { return f ? &*f : nullptr; };
      // When rows go to files, no statement is pushed and the single worker just waits until the
      // end.
      Inserter inserter(db_, to_files ? 1 : o_.threads);
      // The column list, the placeholders and the number 8 belong together with the argument order
      // in session() and in the old rows below. A changed column has to be changed in all of these
      // places.
      RowBatcher rows(inserter,
                      "INSERT INTO events (device_id, session_id, app_version, platform, name, props, "
                      "client_ts, received_at) VALUES ",
                      "(?, ?, ?, ?, ?, ?, ?, ?)", 8, sink(event_files));
      // The remaining budget is passed to session(), which writes at least one event, so each turn
      // makes progress and the total ends exactly on the requested number: with 5 events left, the
      // last session has 5.
      while (events < o_.events) {
        // Days alike, each played by devices that had joined by then.
        const std::int64_t ago = static_cast<std::int64_t>(pick(static_cast<std::size_t>(o_.days)));
        std::size_t d = pick(devices_.size());
        while (devices_[d].join_ago < ago) d = pick(devices_.size());
        active.insert({d, ago});
        events += session(rows, devices_[d], ago, o_.events - events);
      }
      // Rows older than any retention the reports look at, for the purge.
      for (std::int64_t i = 0; i < o_.old_rows; ++i) {
        // pick(30) gives 0 to 29, hence 100 to 129 days ago, at a random second of that day. These
        // device ids appear in events alone; no rows for them go into devices or daily_active.
        const std::int64_t ago = 100 + static_cast<std::int64_t>(pick(30));
        const absl::Time at = dash::BoundsOf(today_ - ago).start + absl::Seconds(static_cast<std::int64_t>(pick(86400)));
        rows.Add("old" + std::to_string(i % 5000), "", "0.9.0", "Windows", "ui_click", "{}",
                 absl::ToUnixMillis(at), at);
      }
      rows.Flush();
      RowBatcher devices(inserter,
                         "INSERT INTO devices (device_id, first_seen, last_seen, app_version, platform) VALUES ",
                         "(?, ?, ?, ?, ?)", 5, sink(device_files));
      for (const Device& dev : devices_) {
        const absl::Time first = dash::BoundsOf(today_ - dev.join_ago).start + absl::Seconds(60);
        // Every device gets the moment of the run as last_seen, whatever day its last generated
        // session falls on.
        devices.Add(dev.id, first, now_, dev.version, dev.platform);
      }
      devices.Flush();
      RowBatcher daily(inserter, "INSERT INTO daily_active (device_id, date) VALUES ", "(?, ?)", 2, sink(daily_files));
      for (const auto& [d, ago] : active) daily.Add(devices_[d].id, dash::BoundsOf(today_ - ago).text);
      daily.Flush();
    }
    // The block above has ended, so the batchers are flushed, the inserter's threads joined and
    // the files closed. The time printed therefore includes the last row written, not just the
    // last one generated.
    std::printf("events %lld\nold_events %lld\ndevices %zu\ndaily_active %zu\nseconds %.1f\n",
                static_cast<long long>(events), static_cast<long long>(o_.old_rows), devices_.size(),
                active.size(), Ms(Clock::now() - t0) / 1000);
  }

 private:
  // Uniform over 0 to n - 1, both included. n must be at least 1, since n - 1 would wrap round for
  // 0.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
  template <std::size_t N>
  const char* one(const char* const (&list)[N]) { return list[pick(N)]; }

  void makeDevices() {
    static const char* const kGPUs[] = {"NVIDIA GeForce RTX 3060", "NVIDIA GeForce RTX 4070", "NVIDIA GeForce GTX 1660",
                                        "AMD Radeon RX 6600",      "AMD Radeon RX 7800 XT",   "Intel UHD Graphics 620",
                                        "Intel Arc A770",          "NVIDIA GeForce RTX 2060", "Apple M1",
                                        "Apple M2",                "NVIDIA GeForce GTX 1050 Ti", "AMD Radeon Vega 8"};
    static const char* const kRes[] = {"1920x1080", "2560x1440", "3840x2160", "1366x768", "1280x720", "2560x1600"};
    // Entries are drawn evenly, so an entry listed twice is twice as likely: 16384 comes up in 2
    // of 6 draws. The lists of players and versions are weighted the same way.
    static const std::int64_t kMem[] = {4096, 8192, 16384, 16384, 32768, 65536};
    static const char* const kPlayers[] = {"Windows", "Windows", "Windows", "Mac", "Linux"};
    static const char* const kEditors[] = {"WindowsEditor", "MacEditor"};
    // As text "1.10.0" sorts before "1.2.0", as a version after it. The two are among the most
    // frequent versions here, so the order a report puts them in is visible.
    static const char* const kVersions[] = {"1.0.0", "1.1.0", "1.2.0", "1.2.0", "1.10.0", "1.10.0"};
    devices_.reserve(static_cast<std::size_t>(o_.devices));
    for (std::int64_t i = 0; i < o_.devices; ++i) {
      Device d;
      // Starting at 100000 keeps the ids at equal length for up to 900,000 devices: the first is
      // bd100000.
      d.id = "bd" + std::to_string(100000 + i);
      // Many players were there before the month began; the others joined during it.
      d.join_ago = chance(0.4) ? o_.days - 1 : static_cast<std::int64_t>(pick(static_cast<std::size_t>(o_.days)));
      d.platform = chance(0.08) ? one(kEditors) : one(kPlayers);
      d.version = one(kVersions);
      // One device in fifty reports its memory as the text "8GB" instead of a number, so the
      // reports also meet a value that cannot be used as a number directly.
      const std::string mem = chance(0.02) ? "\"8GB\"" : std::to_string(kMem[pick(6)]);
      // The JSON is put together by hand without escaping, so names in the lists above must not
      // contain quotes or backslashes. The memory value brings its own quotes when it is text.
      d.env = std::string(R"({"gpu":")") + one(kGPUs) + R"(","mem_mb":)" + mem + R"(,"res":")" + one(kRes) +
              R"(","quality":)" + std::to_string(pick(5)) + R"(,"lang":)" + std::to_string(pick(4)) +
              R"(,"mod_subscribed":)" + std::to_string(chance(0.5) ? 0 : pick(40)) + "}";
      devices_.push_back(std::move(d));
    }
  }

  // One game session of about twenty events on the day `ago` days before today; returns the
  // number of events written (at most `budget`).
  std::int64_t session(RowBatcher& rows, Device& dev, std::int64_t ago, std::int64_t budget) {
    static const char* const kBattles[] = {"pve", "pvp", "boss", "raid", "arena"};
    static const char* const kScenes[] = {"town", "battle", "menu", "world", "shop", "story"};
    static const char* const kTags[] = {"boot", "world", "battle", "town"};
    const dash::DayBounds day = dash::BoundsOf(today_ - ago);
    const absl::Time last = ago == 0 ? now_ : day.end;
    // pick needs at least 1, and the span would be 0 for a run in the first second of the day. For
    // today it ends at the moment of the run, so that no session starts in the future.
    const std::int64_t span = std::max<std::int64_t>(1, absl::ToInt64Seconds(last - day.start));
    absl::Time at = day.start + absl::Seconds(static_cast<std::int64_t>(pick(static_cast<std::size_t>(span))));
    // A session has 10 to 30 events, 20 on average, and fewer only when the budget for the whole
    // run is nearly used up.
    const std::int64_t target = std::min<std::int64_t>(budget, 10 + static_cast<std::int64_t>(pick(21)));
    std::int64_t n = 0;
    const auto emit = [&](std::string_view name, std::string props) {
      // Callers need not count: an event beyond the target is dropped here. Its properties have
      // been built and its random numbers drawn by then, so a drop does not disturb the sequence
      // of draws.
      if (n >= target) return;
      // Only the received time is held at `last`; the client's time goes on. For a session
      // starting 30 seconds before `last`, the third event is 10 seconds past it by the client's
      // clock but is received exactly at `last`.
      rows.Add(dev.id, "", dev.version, dev.platform, std::string(name), std::move(props),
               absl::ToUnixMillis(at), std::min(at, last));
      at += absl::Seconds(20);
      ++n;
    };
    const auto num = [](std::int64_t v) { return std::to_string(v); };
    emit("session_start", dev.env);
    emit("load_perf", std::string(R"({"tag":")") + one(kTags) + R"(","total_ms":)" + num(200 + pick(8000)) + "}");
    // Leaves one place for the closing event. A branch may write two or three events and fill it:
    // with a target of 12 and 10 written, a story start and its choice bring the count to 12, and
    // the session has no closing event.
    while (n < target - 1) {
      // The limits below add up: each branch's share is its limit minus the one before. Battles
      // get 25 of 100, dispatches 10, the story 10, and the last branch the remaining 12.
      const std::size_t roll = pick(100);
      if (roll < 25) {
        const char* bt = one(kBattles);
        emit("battle_start", std::string(R"({"btype":")") + bt + "\"}");
        // One battle in ten gets no end event. The end repeats the type of its start, so that the
        // two can be matched by type.
        if (chance(0.9)) {
          // The second draw happens only after the first fails, so the shares are 60% win, 0.4 x
          // 0.75 = 30% lose and 10% giveup.
          const char* result = chance(0.6) ? "win" : chance(0.75) ? "lose" : "giveup";
          emit("battle_end", std::string(R"({"btype":")") + bt + R"(","result":")" + result +
                                 R"(","duration_sec":)" + num(30 + pick(870)) + "}");
        }
      } else if (roll < 35) {
        emit("dispatch_finish", R"({"oa":"oa_)" + num(pick(30)) + R"(","result":")" +
                                    (chance(0.7) ? "success" : "fail") + "\"}");
      } else if (roll < 45) {
        const std::string id = "story_" + num(pick(80));
        emit("story_event_start", R"({"id":")" + id + R"(","qiyu":)" + (chance(0.1) ? "true" : "false") + "}");
        // The choice and the end are drawn independently, so a story can have an end without a
        // choice or a choice without an end. All three events carry the same id, under "story_id"
        // in the choice and "id" in the others.
        if (chance(0.8)) emit("story_choice_made", R"({"story_id":")" + id + R"(","option_id":"o)" + num(1 + pick(4)) + "\"}");
        if (chance(0.85)) emit("story_event_end", R"({"id":")" + id + "\"}");
      } else if (roll < 55) {
        emit("day_advanced", R"({"date":)" + num(++dev.game_date) + "}");
      } else if (roll < 60) {
        // At level 12 this branch writes nothing and the loop draws again, so the count of events
        // is still reached. The increment happens while the text is built, even if emit then drops
        // the event.
        if (dev.level < 12) emit("school_level_up", R"({"level":)" + num(++dev.level) + R"(,"game_date":)" + num(dev.game_date) + "}");
      } else if (roll < 68) {
        emit("building_upgraded", R"({"building_id":"b)" + num(pick(20)) + R"(","level":)" + num(1 + pick(5)) + "}");
      } else if (roll < 75) {
        emit("recruit_student", R"({"students":)" + num(++dev.students) + "}");
      } else if (roll < 78) {
        // Keeps the count from going below zero. The event is written even for a device that had
        // no students, with 0 in it.
        if (dev.students > 0) --dev.students;
        emit("student_lost", R"({"students":)" + num(dev.students) + R"(,"dead":)" + (chance(0.3) ? "true" : "false") + "}");
      } else if (roll < 83) {
        emit("save_load", std::string(R"({"new_game":)") + (chance(0.1) ? "true" : "false") + R"(,"elapsed_ms":)" +
                              num(100 + pick(4900)) + "}");
      } else if (roll < 86) {
        // A few fingerprints are far more common than the rest.
        const std::size_t fp = chance(0.5) ? pick(5) : pick(60);
        // Half the draws fall on fingerprints 0 to 4 and half on all sixty, so each of the first
        // five gets 10% + 0.83% of the errors and each of the others 0.83%. The message depends on
        // the fingerprint, so equal fingerprints have equal texts.
        emit("client_error", R"({"fp":"fp)" + num(fp) + R"(","type":"NullReference","msg":"Object reference not set )" +
                                 num(fp) + R"(","scene":")" + one(kScenes) + "\"}");
      } else if (roll < 88) {
        emit("client_error_count", R"({"fp":"fp)" + num(pick(60)) + R"(","count":)" + num(1 + pick(20)) + "}");
      } else {
        emit(chance(0.5) ? "ui_click" : "shop_open", "{}");
      }
    }
    // The game date advances by at least one per session, even when no day_advanced event was
    // drawn.
    dev.game_date += 1;
    // Two sessions in a hundred close with an abnormal exit in place of session_end, so they have
    // no duration.
    if (chance(0.02)) {
      emit("abnormal_exit", "{}");
    } else {
      emit("session_end", R"({"duration_sec":)" + num(60 + pick(9000)) + R"(,"scene":")" + one(kScenes) +
                              R"(","game_date":)" + num(dev.game_date) + R"(,"school_level":)" + num(dev.level) + "}");
    }
    // Equals the target: the loop leaves at most one place, the closing event takes it, and emit
    // drops anything beyond.
    return n;
  }

  const Options& o_;
  MySQL& db_;
  std::mt19937_64 rng_;
  absl::Time now_;
  absl::CivilDay today_;
  std::vector<Device> devices_;
};

// ---- Timing ----------------------------------------------------------------------------

// Runs the statements one after the other and reads every row, as the service does.
void RunStatements(MySQL& db, const std::vector<dash::Statement>& statements) {
  for (const dash::Statement& s : statements) {
    // The rows are read completely and then thrown away; what counts is the time to fetch them. An
    // error ends the program, so that a failed statement is not taken for a fast one.
    Result<std::vector<Row>> rows = db.Query(s.sql, s.params);
    if (!rows.ok()) Fail("direct: " + rows.error().message());
  }
}

// Runs the statements as the reports do: at most kReportParallelism at a time, each on a
// pooled connection of its own.
void RunConcurrently(MySQL& db, const std::vector<dash::Statement>& statements) {
  // Each thread takes the next free index, so a statement is run exactly once and a slow one holds
  // up its own thread only. Three statements start at most three threads.
  std::atomic<std::size_t> next{0};
  // A jthread joins when it is destroyed, so the function returns only after the last statement is
  // done. The counter is declared first because the threads use it until then.
  std::vector<std::jthread> threads;
  for (std::size_t t = 0; t < std::min(dash::kReportParallelism, statements.size()); ++t) {
    threads.emplace_back([&] {
      for (std::size_t i = next++; i < statements.size(); i = next++) RunStatements(db, {statements[i]});
    });
  }
}

// The list given by inOrder holds pointers, and most callers build the statements as a temporary
// that is gone after the same expression. The copies are what a Case can keep.
std::vector<dash::Statement> Copy(const std::vector<const dash::Statement*>& list) {
  std::vector<dash::Statement> out;
  for (const dash::Statement* s : list) out.push_back(*s);
  return out;
}

// The name does three jobs: it is printed, matched by prefix against --cases, and used as the file
// name under --answers. Whether `direct` is empty also decides the number of runs and the form of
// the output line.
struct Case {
  std::string name;
  std::string target;
  std::vector<dash::Statement> direct;  // empty: no direct counterpart
  std::function<void()> before;         // run before each timed request, untimed
  std::function<void()> inproc;         // the service's operation called in this process
  bool concurrent = false;              // the service runs `direct` as RunConcurrently does
};

// The case's direct statements, sent as the service sends them.
void RunDirect(MySQL& db, const Case& c) {
  if (c.concurrent) {
    RunConcurrently(db, c.direct);
  } else {
    RunStatements(db, c.direct);
  }
}

// The operation's answer as the handler would write it; a failure ends the benchmark.
template <typename T>
void Serialize(const Result<T>& r, const char* what) {
  if (!r.ok()) Fail(std::string(what) + ": " + r.error().message());
  (void)boost::json::serialize(dash::ToJSON(*r));
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Signs the benchmark's administrator in (password in BENCH_ADMIN_PASSWORD); the header that
// carries the token.
Headers SignIn(HttpClient& client, const Options& o) {
  const char* password = std::getenv("BENCH_ADMIN_PASSWORD");
  if (password == nullptr || o.phone.empty() || o.port <= 0) Fail("--port, --phone and BENCH_ADMIN_PASSWORD are required");
  const auto login = client.Request(bhttp::verb::post, "/admin/api/auth/login",
                                    std::string(R"({"phone":")") + o.phone + R"(","password":")" + password + "\"}", {});
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(login.body, ec);
  if (ec || login.status != 200) Fail("log-in: " + login.body);
  return {{"Authorization", "Bearer " + std::string(v.at("data").at("token").as_string())}};
}

// --cases: every case when empty, else the cases named or prefixed.
bool Wanted(const Options& o, const std::string& name) {
  return o.cases.empty() ||
         std::any_of(o.cases.begin(), o.cases.end(), [&](const std::string& want) { return name.starts_with(want); });
}

struct ReportCase {
  std::string report;  // errors, gameplay or quality
  std::string name;
  std::string target;
  std::int64_t days = 0;
  dash::Scope scope;
};

// Each report over 7 and 30 days, for players only and for every client.
std::vector<ReportCase> ReportCases() {
  std::vector<ReportCase> out;
  for (const std::int64_t days : {std::int64_t{7}, std::int64_t{30}}) {
    for (const bool everyone : {false, true}) {
      const std::string suffix = std::to_string(days) + "d" + (everyone ? "_all" : "");
      const std::string query = "?days=" + std::to_string(days) + (everyone ? "&source=all" : "");
      const dash::Scope scope = everyone ? dash::Scope{.source = dash::Source::kAll, .version = ""} : dash::Scope{};
      for (const char* report : {"errors", "gameplay", "quality"}) {
        out.push_back({report, std::string(report) + "_" + suffix, std::string("/admin/api/dashboard/") + report + query,
                       days, scope});
      }
    }
  }
  return out;
}

void Time(const Options& o) {
  // As many connections as a report uses at once.
  Storage s = Open(o, static_cast<int>(dash::kReportParallelism));
  HttpClient client(o.port);
  const Headers auth = SignIn(client, o);

  const absl::Time now = vardelle::timex::Now();
  const dash::DayBounds today = dash::BoundsOf(dash::BusinessDay(now));
  const dash::Scope player{};
  const std::string first_day = dash::BoundsOf(today.day - 29).text;
  const std::string cache_key = dash::OverviewCacheKey(today.text, player);
  auto& redis = *s.redis;
  const dash::Service service(*s.db, redis);

  std::vector<Case> cases;
  // The floor of the HTTP path: no guard, then the token guard without storage.
  cases.push_back({"health", "/health", {}, nullptr, nullptr});
  cases.push_back({"sys_config", "/admin/api/sys-config", {}, nullptr, nullptr});
  const auto overview = [&] { Serialize(service.GetOverview(player), "overview"); };
  cases.push_back({"overview_uncached", "/admin/api/dashboard/overview",
                   Copy(dash::inOrder(dash::overviewStatements(player, today.start, today.text))),
                   [&] { (void)redis.Command({"DEL", cache_key}); }, overview});
  cases.push_back({"overview_cached", "/admin/api/dashboard/overview", {}, nullptr, overview});
  for (auto [name, type] : {std::pair{"new_devices", dash::ChartType::kNewDevices},
                            std::pair{"events", dash::ChartType::kEvents},
                            std::pair{"active_devices", dash::ChartType::kActiveDevices}}) {
    std::vector<dash::Statement> direct;
    for (absl::CivilDay d = today.day - 29; d <= today.day; ++d) {
      const dash::DayBounds b = dash::BoundsOf(d);
      const dash::ChartDay which = b.text == today.text ? dash::ChartDay::kToday : dash::ChartDay::kOther;
      direct.push_back(dash::chartStatement(type, player, b, which));
    }
    const dash::ChartRequest request{
        .type = name, .period = "day", .start = first_day, .end = today.text, .scope = player};
    cases.push_back({std::string("chart_") + name,
                     std::string("/admin/api/dashboard/chart?type=") + name + "&start=" + first_day + "&end=" + today.text,
                     std::move(direct), nullptr, [&service, request] { Serialize(service.GetChart(request), "chart"); }});
  }
  // Each report over 7 and 30 days, for players only and for every client.
  for (const ReportCase& r : ReportCases()) {
    const absl::Time start = dash::WindowStart(now, r.days);
    const std::int64_t days = r.days;
    const dash::Scope sc = r.scope;
    if (r.report == "errors") {
      cases.push_back({r.name, r.target, Copy(dash::inOrder(dash::errorsStatements(sc, start))), nullptr,
                       [&service, days, sc] { Serialize(service.GetErrors(days, sc), "errors"); }, true});
    } else if (r.report == "gameplay") {
      cases.push_back({r.name, r.target, Copy(dash::inOrder(dash::gameplayStatements(sc, start))), nullptr,
                       [&service, days, sc] { Serialize(service.GetGameplay(days, sc), "gameplay"); }, true});
    } else {
      cases.push_back({r.name, r.target, Copy(dash::inOrder(dash::qualityStatements(sc, start))), nullptr,
                       [&service, days, sc] { Serialize(service.GetQuality(days, sc), "quality"); }, true});
    }
  }
  // The first quality read of 30 days after an epoch change, which reads the window's closed
  // days again; last, since the new epoch sends every report's kept merges away.
  cases.push_back({"quality_epoch_change", "/admin/api/dashboard/quality?days=30",
                   Copy(dash::inOrder(dash::qualityStatements(player, dash::WindowStart(now, 30)))),
                   [&s] { (void)s.db->Exec("UPDATE report_fold SET epoch = epoch + 1 WHERE id = 1"); }, nullptr, true});
  std::erase_if(cases, [&](const Case& c) { return !Wanted(o, c.name); });
  if (!o.inproc) {
    for (Case& c : cases) c.inproc = nullptr;
  }
  if (!o.answers.empty()) std::filesystem::create_directories(o.answers);

  // Every event of the window, counted from the (name, received_at) index alone.
  const std::vector<dash::Statement> baseline = {
      {"SELECT COUNT(*) FROM events FORCE INDEX (idx_events_name_received) WHERE received_at >= ?",
       {dash::WindowStart(now, 30)}}};
  std::vector<double> base_runs;
  RunStatements(*s.db, baseline);
  for (int r = 0; r < o.runs; ++r) {
    const Clock::time_point t = Clock::now();
    RunStatements(*s.db, baseline);
    base_runs.push_back(Ms(Clock::now() - t));
  }
  const double base = Median(base_runs);
  const Result<std::optional<Row>> window_rows = s.db->QueryRow(baseline[0].sql, baseline[0].params);
  std::printf("baseline_ms %.3f\nwindow_events %lld\n", base,
              static_cast<long long>(window_rows.ok() && *window_rows ? (*window_rows)->Int64(0) : 0));

  for (const Case& c : cases) {
    // One untimed request warms the caches of both paths alike.
    if (c.before) c.before();
    const auto warm = client.Request(bhttp::verb::get, c.target, "", auth);
    if (warm.status != 200) Fail(c.name + ": HTTP " + std::to_string(warm.status) + " " + warm.body.substr(0, 200));
    if (!c.direct.empty()) RunDirect(*s.db, c);
    std::vector<double> http_runs, direct_runs, inproc_runs;
    std::size_t bytes = 0;
    // Cheap cases get more runs, so that a stray scheduling delay does not decide the median.
    const int runs = c.direct.empty() ? o.runs * 5 : o.runs;
    // Alternating runs: other load on the machine hits both alike.
    for (int r = 0; r < runs; ++r) {
      if (c.before) c.before();
      Clock::time_point t = Clock::now();
      const auto res = client.Request(bhttp::verb::get, c.target, "", auth);
      http_runs.push_back(Ms(Clock::now() - t));
      if (res.status != 200) Fail(c.name + ": HTTP " + std::to_string(res.status));
      bytes = res.body.size();
      if (r == 0 && !o.answers.empty()) std::ofstream(o.answers + "/" + c.name + ".json") << res.body;
      if (!c.direct.empty()) {
        t = Clock::now();
        RunDirect(*s.db, c);
        direct_runs.push_back(Ms(Clock::now() - t));
      }
      if (c.inproc) {
        if (c.before) c.before();
        t = Clock::now();
        c.inproc();
        inproc_runs.push_back(Ms(Clock::now() - t));
      }
    }
    const double inproc_ms = inproc_runs.empty() ? 0 : Median(inproc_runs);
    const double http_ms = Median(http_runs);
    const auto [lo, hi] = std::minmax_element(http_runs.begin(), http_runs.end());
    if (c.direct.empty()) {
      std::printf("case %s http_ms %.3f direct_ms - ratio - baseline_x - statements - bytes %zu http_min %.3f "
                  "http_max %.3f inproc_ms %.3f\n",
                  c.name.c_str(), http_ms, bytes, *lo, *hi, inproc_ms);
      continue;
    }
    const double direct_ms = Median(direct_runs);
    std::printf("case %s http_ms %.3f direct_ms %.3f ratio %.3f baseline_x %.2f statements %zu bytes %zu "
                "http_min %.3f http_max %.3f inproc_ms %.3f\n",
                c.name.c_str(), http_ms, direct_ms, direct_ms > 0 ? http_ms / direct_ms : 0,
                base > 0 ? direct_ms / base : 0, c.direct.size(), bytes, *lo, *hi, inproc_ms);
  }

  // Where each report statement spends its time, as the server plans it.
  std::vector<std::pair<std::string, std::vector<dash::Statement>>> plans;
  for (const Case& c : cases) {
    if (c.name == "overview_uncached" || c.name == "errors_30d" || c.name == "gameplay_30d" || c.name == "quality_30d") {
      plans.push_back({c.name, c.direct});
    }
  }
  for (const Case& c : cases) {
    if (c.name == "chart_active_devices" || c.name == "chart_new_devices") {
      plans.push_back({c.name + "(one day)", {c.direct.front()}});
    }
  }
  for (const auto& [name, statements] : plans) {
    for (std::size_t i = 0; i < statements.size(); ++i) {
      const Clock::time_point t = Clock::now();
      RunStatements(*s.db, {statements[i]});
      const double ms = Ms(Clock::now() - t);
      Result<std::vector<Row>> rows = s.db->Query("EXPLAIN " + statements[i].sql, statements[i].params);
      std::string plan;
      if (rows.ok()) {
        for (const Row& r : *rows) {
          // id, select_type, table, type, possible_keys, key, key_len, ref, rows, Extra
          plan += " [" + r.String(2) + " " + r.String(3) + " key=" + (r.IsNull(5) ? "-" : r.String(5)) +
                  " rows=" + r.String(8) + (r.IsNull(9) ? "" : " " + r.String(9)) + "]";
        }
      }
      std::printf("plan %s#%zu ms %.2f%s\n", name.c_str(), i + 1, ms, plan.c_str());
    }
  }
}

// ---- What faster storage would change ---------------------------------------------------

double TimeStatements(MySQL& db, const std::vector<dash::Statement>& statements, int runs) {
  // The first pass is not timed; it brings the pages the statements need into memory, so that the
  // median compares warm runs.
  RunStatements(db, statements);
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const Clock::time_point t = Clock::now();
    RunStatements(db, statements);
    times.push_back(Ms(Clock::now() - t));
  }
  return Median(times);
}

// The statements run at once, each on a connection of its own.
double TimeInParallel(MySQL& db, const std::vector<dash::Statement>& statements, int runs) {
  std::vector<double> times;
  // Goes round runs + 1 times, and pass 0 is the untimed warm-up: for 2 runs there are three
  // passes and two samples. Starting and joining the threads is part of each sample.
  for (int r = 0; r <= runs; ++r) {
    const Clock::time_point t = Clock::now();
    std::vector<std::thread> threads;
    // Each thread refers to its statement inside the caller's list, which is valid because all
    // threads are joined before the pass ends.
    for (const dash::Statement& st : statements) threads.emplace_back([&db, &st] { RunStatements(db, {st}); });
    for (auto& th : threads) th.join();
    if (r > 0) times.push_back(Ms(Clock::now() - t));
  }
  return Median(times);
}

// Times the slow statements as they are, then with the events table's battle query forced onto
// the (name, received_at) index, the gameplay statements run concurrently, and the counts
// again with the covering indexes hidden from the optimizer (on this benchmark's database only).
void WhatIf(const Options& o) {
  // More connections than the other modes use, because TimeInParallel starts one thread for every
  // gameplay statement.
  Storage s = Open(o, 12);
  const absl::Time now = vardelle::timex::Now();
  const dash::DayBounds today = dash::BoundsOf(dash::BusinessDay(now));
  const dash::Scope player{};
  const auto chart = [&](dash::ChartType type) {
    std::vector<dash::Statement> out;
    for (absl::CivilDay d = today.day - 29; d <= today.day; ++d) {
      const dash::DayBounds b = dash::BoundsOf(d);
      const dash::ChartDay which = b.text == today.text ? dash::ChartDay::kToday : dash::ChartDay::kOther;
      out.push_back(dash::chartStatement(type, player, b, which));
    }
    return out;
  };
  const std::vector<std::pair<std::string, std::vector<dash::Statement>>> counted = {
      {"overview_uncached", Copy(dash::inOrder(dash::overviewStatements(player, today.start, today.text)))},
      {"chart_new_devices", chart(dash::ChartType::kNewDevices)},
      {"chart_events", chart(dash::ChartType::kEvents)},
      {"chart_active_devices", chart(dash::ChartType::kActiveDevices)},
  };
  // The table is emptied first, outside the measured time, so that every day is missing and has to
  // be computed. Without this the second measurement would find the days already there and have
  // nothing to do.
  const auto rollup = [&] {
    Must(s.db->Exec("TRUNCATE TABLE daily_stats"), "truncate daily_stats");
    const Clock::time_point t = Clock::now();
    dash::aggregateMissingDays(*s.db);
    return Ms(Clock::now() - t);
  };

  std::vector<double> before;
  // Has to run while the indexes are still visible. The results are matched to `counted` by
  // position later, so both must keep the same order.
  for (const auto& [name, statements] : counted) before.push_back(TimeStatements(*s.db, statements, o.runs));
  const double rollup_before = rollup();

  const dash::GameplayStatements gameplay = dash::gameplayStatements(player, dash::WindowStart(now, 30));
  const std::vector<dash::Statement> all = Copy(dash::inOrder(gameplay));
  // The gameplay statements are slow, so they get a third of the runs, but at least one: 7 gives
  // 2, and 1 would give 0 without the max.
  const int runs = std::max(1, o.runs / 3);
  std::printf("whatif gameplay_in_sequence ms %.1f\n", TimeStatements(*s.db, all, runs));
  std::printf("whatif gameplay_in_parallel ms %.1f\n", TimeInParallel(*s.db, all, runs));
  dash::Statement forced = gameplay.battles;
  const std::string from = "FROM events WHERE";
  // Relies on the battle query containing this exact text. If the query is written differently,
  // find returns npos and replace throws std::out_of_range, so the two have to be changed
  // together.
  forced.sql.replace(forced.sql.find(from), from.size(), "FROM events FORCE INDEX (idx_events_name_received) WHERE");
  std::printf("whatif battles_as_planned ms %.1f\n", TimeStatements(*s.db, {gameplay.battles}, runs));
  std::printf("whatif battles_forced_onto_name_index ms %.1f\n", TimeStatements(*s.db, {forced}, runs));

  // The covering indexes the schema declares, hidden from the optimizer (kept up to date, not
  // used) and shown again: what they bring.
  const std::pair<const char*, const char*> indexes[] = {
      {"events", "idx_events_received_scope_name"},
      {"daily_active", "idx_daily_active_date_device"},
      {"devices", "idx_devices_first_seen_scope"},
  };
  // The setting belongs to the table's definition and outlasts the connection. The closing call
  // with NOT IGNORED is therefore part of the measurement; a run that stops before it leaves the
  // indexes hidden.
  const auto show = [&](const char* how) {
    for (const auto& [table, index] : indexes) {
      Must(s.db->Exec(std::string("ALTER TABLE ") + table + " ALTER INDEX " + index + " " + how), index);
    }
  };
  show("IGNORED");
  for (std::size_t i = 0; i < counted.size(); ++i) {
    std::printf("whatif %s covering_ms %.1f without_ms %.1f\n", counted[i].first.c_str(), before[i],
                TimeStatements(*s.db, counted[i].second, o.runs));
  }
  // The second rollup runs here, while the arguments are evaluated, and so still without the
  // indexes. It has to come before they are shown again.
  std::printf("whatif rollup covering_ms %.1f without_ms %.1f\n", rollup_before, rollup());
  // The purge runs afterwards on the schema as declared.
  show("NOT IGNORED");
}

// ---- Rollup ----------------------------------------------------------------------------

void Rollup(const Options& o) {
  Storage s = Open(o, 2);
  // An empty table makes every day count as missing, so the figure covers the whole period. It is
  // done before the clock starts.
  Must(s.db->Exec("TRUNCATE TABLE daily_stats"), "truncate daily_stats");
  const Clock::time_point t = Clock::now();
  dash::aggregateMissingDays(*s.db);
  const double ms = Ms(Clock::now() - t);
  const Result<std::optional<Row>> days = s.db->QueryRow("SELECT COUNT(*) FROM daily_stats");
  // The rows are taken as days. If the count fails or is zero, per_day_ms is printed as 0 instead
  // of dividing by zero.
  const std::int64_t n = days.ok() && *days ? (*days)->Int64(0) : 0;
  std::printf("rollup_days %lld\nrollup_ms %.1f\nper_day_ms %.2f\n", static_cast<long long>(n), ms,
              n > 0 ? ms / static_cast<double>(n) : 0);
}

// ---- Purge while ingest goes on --------------------------------------------------------

struct Load {
  std::uint64_t events = 0;
  std::uint64_t errors = 0;
  std::vector<double> latencies_ms;
  // The time that really passed, not the time asked for: a request under way when the stop comes
  // is still finished, and rates divided by the nominal time would be too high.
  double seconds = 0;
};

// Posts batches of 20 events from `connections` connections until `stop`.
Load Ingest(int port, int connections, const std::atomic<bool>& stop) {
  const char* key = std::getenv("INGEST_APP_KEY");
  if (key == nullptr) Fail("INGEST_APP_KEY is required");
  // One entry per connection, sized before the threads start and not changed afterwards. Each
  // thread writes to its own entry, so no lock is needed, and the entries are added up after the
  // join.
  std::vector<Load> per(static_cast<std::size_t>(connections));
  std::vector<std::thread> threads;
  const Clock::time_point t0 = Clock::now();
  for (int c = 0; c < connections; ++c) {
    // The number is captured by value because the loop changes it while the threads are starting.
    // Each thread also has its own client, as one connection carries one request at a time.
    threads.emplace_back([&, c] {
      HttpClient client(port);
      Load& mine = per[static_cast<std::size_t>(c)];
      std::string events;
      for (int i = 0; i < 20; ++i) {
        events += std::string(i ? "," : "") + R"({"name":"battle_start","ts":1,"props":{"btype":"pve"}})";
      }
      // Built once and sent again and again, so that making the text is not part of the latency.
      // The device id differs per connection: ing0, ing1 and so on.
      const std::string body = R"({"device_id":"ing)" + std::to_string(c) +
                               R"(","session_id":"s","app_version":"1.10.0","platform":"Windows","events":[)" + events + "]}";
      const std::vector<std::pair<std::string, std::string>> headers = {{"X-App-Key", key}};
      // Looked at between requests, so a thread finishes the one under way. Ingest thus returns
      // only after someone else sets the flag, and that thread must be started beforehand.
      while (!stop.load()) {
        const Clock::time_point t = Clock::now();
        const auto res = client.Request(bhttp::verb::post, "/api/v1/events", body, headers);
        // Failed requests are timed too, so errors also shape the percentiles. The 20 counted
        // below is the number of events in the body and has to change with it.
        mine.latencies_ms.push_back(Ms(Clock::now() - t));
        if (res.status == 200) mine.events += 20;
        else ++mine.errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  Load sum;
  sum.seconds = Ms(Clock::now() - t0) / 1000;
  for (Load& l : per) {
    sum.events += l.events;
    sum.errors += l.errors;
    sum.latencies_ms.insert(sum.latencies_ms.end(), l.latencies_ms.begin(), l.latencies_ms.end());
  }
  // Percentile needs sorted values, and joining the lists of several connections does not give
  // that even if each were sorted.
  std::sort(sum.latencies_ms.begin(), sum.latencies_ms.end());
  return sum;
}

// The phase is put before every key, so that two loads in one output can be told apart, such as
// before_p50_ms and during_p50_ms. 48,000 events in 10 seconds print as 4800 per second.
void PrintLoad(const char* phase, Load& l) {
  std::printf("%s_events_per_s %.0f\n%s_p50_ms %.2f\n%s_p99_ms %.2f\n%s_errors %llu\n", phase,
              static_cast<double>(l.events) / l.seconds, phase, Percentile(l.latencies_ms, 0.5), phase,
              Percentile(l.latencies_ms, 0.99), phase, static_cast<unsigned long long>(l.errors));
}

void Purge(const Options& o) {
  if (o.port <= 0) Fail("--port is required");
  Storage s = Open(o, 2);
  // The start of the business day lying `retention` days back: with 90, rows of that day itself
  // still count as kept, and those of the day before it as old.
  const absl::Time cutoff = dash::BoundsOf(dash::BusinessDay(vardelle::timex::Now()) - o.retention).start;
  const auto old_rows = [&] {
    const Result<std::optional<Row>> r = s.db->QueryRow("SELECT COUNT(*) FROM events WHERE received_at < ?", {cutoff});
    // -1 marks a failed count, so that it differs from a table that has no old rows.
    return r.ok() && *r ? (*r)->Int64(0) : -1;
  };
  const std::int64_t before = old_rows();

  std::atomic<bool> stop{false};
  std::thread timer([&] {
    std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
    stop = true;
  });
  // First load without a purge, as the figure to compare with. It blocks until the timer sets the
  // flag, which is why the timer starts first.
  Load baseline = Ingest(o.port, o.connections, stop);
  timer.join();

  // The purge logs a line per batch; count them instead of printing them.
  const std::string log_path = "/tmp/vardelle-bench-purge-" + std::to_string(::getpid()) + ".log";
  // "w+" because the file is written by the logger through its descriptor and then read back here.
  // The process id in the name keeps two runs at once apart.
  std::FILE* log = std::fopen(log_path.c_str(), "w+");
  if (log == nullptr) Fail("cannot open " + log_path);
  vardelle::logger::InitForTest(vardelle::logger::Level::kInfo, ::fileno(log));

  // The timer left the flag set. Without the reset the second load would stop before its first
  // request.
  stop = false;
  double purge_ms = 0;
  std::thread purger([&] {
    const Clock::time_point t = Clock::now();
    dash::purgeOldEvents(*s.db, o.retention);
    purge_ms = Ms(Clock::now() - t);
    // The purge's end stops the second load, so that load lasts as long as the purge and --seconds
    // applies to the first one only. purge_ms needs no atomic, because it is read after the join.
    stop = true;
  });
  Load during = Ingest(o.port, o.connections, stop);
  purger.join();

  std::fflush(log);
  // The descriptor stands at the end after the log lines were written, so it has to go back to the
  // start before reading.
  std::rewind(log);
  std::size_t batches = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, log) != nullptr) {
    // Counts by the wording of the purge's log message. If that text changes, the number of
    // batches becomes 0 without an error.
    if (std::string_view(line).find("events purge: deleted batch") != std::string_view::npos) ++batches;
  }
  std::fclose(log);
  std::remove(log_path.c_str());

  std::printf("purge_rows %lld\npurge_left %lld\npurge_batches %zu\npurge_ms %.0f\npurge_rows_per_s %.0f\n",
              static_cast<long long>(before), static_cast<long long>(old_rows()), batches, purge_ms,
              purge_ms > 0 ? static_cast<double>(before) / (purge_ms / 1000) : 0);
  PrintLoad("before", baseline);
  PrintLoad("during", during);
}

// ---- Answers of two runs ---------------------------------------------------------------

// Arrays of objects sorted by their text, at every depth: two answers whose rows differ only in
// order become equal.
boost::json::value Canonical(const boost::json::value& v) {
  if (v.is_object()) {
    boost::json::object out;
    // The values are brought into canonical form, the keys are left as they are, so that lists
    // deep inside an object are also sorted.
    for (const auto& kv : v.get_object()) out[kv.key()] = Canonical(kv.value());
    return out;
  }
  if (!v.is_array()) return v;
  boost::json::array out;
  bool objects = true;
  for (const boost::json::value& e : v.get_array()) {
    // The elements are canonical before they are sorted by their text. Two equal rows whose inner
    // lists were ordered differently would otherwise have different texts and land in different
    // places.
    out.push_back(Canonical(e));
    objects = objects && e.is_object();
  }
  // Only lists made up of objects are taken as rows: [{"a":2},{"a":1}] is sorted, while [2,1]
  // stays, since the position of a plain value can carry meaning, as in a chart's series.
  if (objects) {
    std::sort(out.begin(), out.end(), [](const boost::json::value& a, const boost::json::value& b) {
      return boost::json::serialize(a) < boost::json::serialize(b);
    });
  }
  return out;
}

// A file that is missing and one that is not valid JSON both give nullopt. Compare treats either
// as a difference instead of stopping.
std::optional<boost::json::value> ReadAnswer(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text.str(), ec);
  if (ec) return std::nullopt;
  return v;
}

// Every answer saved by one `time` run against the same answer of another: "same" (JSON
// equal), "same_rows" (equal once arrays of rows are taken as sets; rows the statements order
// only partly may come in another order) or "DIFFERENT".
void Compare(const Options& o) {
  if (o.left.empty() || o.right.empty()) Fail("--left and --right are required");
  std::vector<std::filesystem::path> files;
  // The left directory decides what is compared. An answer missing on the right is reported as
  // DIFFERENT; one that exists only on the right is not looked at.
  for (const auto& e : std::filesystem::directory_iterator(o.left)) {
    if (e.path().extension() == ".json") files.push_back(e.path());
  }
  // A directory is listed in no particular order; sorting makes the output of two comparisons line
  // up.
  std::sort(files.begin(), files.end());
  int different = 0;
  int compared = 0;
  for (const std::filesystem::path& f : files) {
    const std::string name = f.stem().string();
    if (name == "health" || name == "sys_config") continue;
    ++compared;
    const std::optional<boost::json::value> a = ReadAnswer(f);
    const std::optional<boost::json::value> b = ReadAnswer(std::filesystem::path(o.right) / f.filename());
    const char* verdict = "DIFFERENT";
    // The plain comparison comes first, so that "same_rows" is printed only when the order of rows
    // is really the difference, and the sorting is done only when it is needed.
    if (a && b && *a == *b) {
      verdict = "same";
    } else if (a && b && Canonical(*a) == Canonical(*b)) {
      verdict = "same_rows";
    } else {
      ++different;
    }
    std::printf("answer %s %s\n", name.c_str(), verdict);
  }
  std::printf("answers_compared %d\nanswers_different %d\n", compared, different);
}

// ---- Fold while ingest goes on ---------------------------------------------------------

// Event batches for --seconds, with the ingest rate; when --state-sql reads the fold's progress
// (the highest event id folded), also events folded per second meanwhile and how long the fold
// then takes to reach the last id written (at most 120 s).
void Fold(const Options& o) {
  if (o.port <= 0) Fail("--port is required");
  Storage s = Open(o, 2);
  const auto folded = [&]() -> std::optional<double> {
    if (o.state_sql.empty()) return std::nullopt;
    const Result<std::optional<Row>> r = s.db->QueryRow(o.state_sql);
    if (!r.ok() || !*r || (*r)->IsNull(0)) return std::nullopt;
    return (*r)->Double(0);
  };
  const auto max_id = [&] {
    const Result<std::optional<Row>> r = s.db->QueryRow("SELECT COALESCE(MAX(id), 0) FROM events");
    return r.ok() && *r ? (*r)->Double(0) : 0.0;
  };
  // Events with an id in (after, through]: ids alone would count the holes that deleted events
  // leave (a kept database put back after a run), which the fold passes in one step.
  const auto events_in = [&](double after, double through) {
    const Result<std::optional<Row>> r = s.db->QueryRow("SELECT COUNT(*) FROM events WHERE id > ? AND id <= ?",
                                                        {static_cast<std::int64_t>(after), static_cast<std::int64_t>(through)});
    return r.ok() && *r ? (*r)->Double(0) : 0.0;
  };
  // How far the fold is behind: the highest id written, the events not folded, and the age of
  // the oldest of them.
  const auto behind = [&](double id) -> std::array<double, 3> {
    const Result<std::optional<Row>> r = s.db->QueryRow(
        "SELECT COALESCE(MAX(id), 0), (SELECT received_at FROM events WHERE id > ? ORDER BY id LIMIT 1) FROM events",
        {static_cast<std::int64_t>(id)});
    if (!r.ok() || !*r) return {id, 0.0, 0.0};
    const std::optional<absl::Time> oldest = (*r)->OptTime(1);
    const double last = (*r)->Double(0);
    return {last, events_in(id, last), oldest ? absl::ToDoubleSeconds(vardelle::timex::Now() - *oldest) : 0.0};
  };
  // The fold's runs so far and the seconds they took, from the service's job metrics.
  const auto runs = [&]() -> std::pair<double, double> {
    HttpClient client(o.port);
    const HttpClient::Response res = client.Request(bhttp::verb::get, "/metrics", "", {});
    const auto value = [&](std::string_view series) {
      const std::size_t at = res.body.find(series);
      return at == std::string::npos ? 0.0 : std::atof(res.body.c_str() + at + series.size());
    };
    return {value("vardelle_job_duration_seconds_count{job=\"report_fold\"} "),
            value("vardelle_job_duration_seconds_sum{job=\"report_fold\"} ")};
  };
  const std::pair<double, double> runs_before = runs();
  const std::optional<double> before = folded();
  std::atomic<bool> stop{false};
  // The first and the last sample: seconds, ids written, ids folded.
  std::optional<std::array<double, 3>> first_sample, last_sample;
  std::thread timer([&] {
    const Clock::time_point t0 = Clock::now();
    for (int t = 5; t <= o.seconds; t += 5) {
      std::this_thread::sleep_until(t0 + std::chrono::seconds(t));
      // The lag over time: bounded when the fold keeps up, growing when it does not.
      if (const std::optional<double> id = folded()) {
        const auto [last, events, age] = behind(*id);
        std::printf("lag %d s: %.0f events, oldest unfolded %.1f s old\n", t, events, age);
        last_sample = std::array<double, 3>{static_cast<double>(t), last, *id};
        if (!first_sample) first_sample = last_sample;
      }
    }
    std::this_thread::sleep_until(t0 + std::chrono::seconds(o.seconds));
    stop = true;
  });
  Load load = Ingest(o.port, o.connections, stop);
  timer.join();
  const std::optional<double> after = folded();
  const double last_id = max_id();
  PrintLoad("ingest", load);
  if (!before || !after) {
    std::printf("folded_per_s -\nfold_lag_ids -\ncatch_up_s -\n");
    return;
  }
  // Past the first sample the fold's start (the grace it leaves) no longer counts: both rates
  // of the same stretch of time.
  if (first_sample && last_sample && (*last_sample)[0] > (*first_sample)[0]) {
    const double span = (*last_sample)[0] - (*first_sample)[0];
    std::printf("steady_arrived_per_s %.0f\nsteady_folded_per_s %.0f\n",
                events_in((*first_sample)[1], (*last_sample)[1]) / span,
                events_in((*first_sample)[2], (*last_sample)[2]) / span);
  }
  const std::pair<double, double> runs_after = runs();
  const double busy_s = runs_after.second - runs_before.second;
  const double folded_events = events_in(*before, *after);
  std::printf("folded_per_s %.0f\nfold_lag_ids %.0f\n", folded_events / load.seconds, events_in(*after, last_id));
  // How much of the time the fold was at work, and what it folds per second of its work: the
  // rate it could keep up with.
  std::printf("fold_runs %.0f\nfold_busy_s %.1f\nfold_busy_pct %.1f\nfold_capacity_per_s %.0f\n",
              runs_after.first - runs_before.first, busy_s, 100 * busy_s / load.seconds,
              busy_s > 0 ? folded_events / busy_s : 0.0);
  const Clock::time_point t = Clock::now();
  std::optional<double> now = after;
  while (now && *now < last_id && Clock::now() - t < std::chrono::seconds(120)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    now = folded();
  }
  if (now && *now >= last_id) {
    std::printf("catch_up_s %.1f\n", Ms(Clock::now() - t) / 1000);
  } else {
    std::printf("catch_up_s -\n");
  }
}

// ---- First reads after the fold's epoch moved -------------------------------------------

// For each report case: yesterday re-folded through the fold engine's rebuild (what
// `-rebuild-reports` runs; rows of a closed day change, so the epoch moves and every read kept
// for the old epoch is stale), then the first request afterwards and the next one. Each run
// re-folds again, so every first request is one after an epoch change.
void Epoch(const Options& o) {
  Storage s = Open(o, 2);
  HttpClient client(o.port);
  const Headers auth = SignIn(client, o);
  dash::Rollups rollups(*s.db);
  const dash::DayBounds yesterday = dash::BoundsOf(dash::BusinessDay(vardelle::timex::Now()) - 1);
  const auto epoch = [&] { return Must(rollups.State(), "fold state").epoch; };
  const auto get = [&](const ReportCase& c) {
    const Clock::time_point t = Clock::now();
    HttpClient::Response res = client.Request(bhttp::verb::get, c.target, "", auth);
    if (res.status != 200) Fail(c.name + ": HTTP " + std::to_string(res.status));
    return std::pair{Ms(Clock::now() - t), std::move(res.body)};
  };
  if (!o.answers.empty()) std::filesystem::create_directories(o.answers);
  std::printf("refolded_day %s\n", yesterday.text.c_str());
  for (const ReportCase& c : ReportCases()) {
    if (!Wanted(o, c.name)) continue;
    // The entry of the current epoch exists before the first change.
    (void)get(c);
    std::vector<double> refold_runs, first_runs, next_runs;
    for (int r = 0; r < o.runs; ++r) {
      const std::int64_t before = epoch();
      Clock::time_point t = Clock::now();
      if (Status st = rollups.Rebuild(yesterday.day, yesterday.day); !st.ok()) Fail("rebuild: " + st.error().message());
      refold_runs.push_back(Ms(Clock::now() - t));
      // Another layout or zone than the service's: the rebuild changed nothing.
      if (epoch() == before) Fail("the rebuild did not move the fold's epoch (built from another layout?)");
      auto [first_ms, body] = get(c);
      first_runs.push_back(first_ms);
      if (r == 0 && !o.answers.empty()) std::ofstream(o.answers + "/" + c.name + ".json") << body;
      next_runs.push_back(get(c).first);
    }
    const auto [lo, hi] = std::minmax_element(first_runs.begin(), first_runs.end());
    std::printf("epoch %s refold_ms %.3f first_ms %.3f next_ms %.3f first_min %.3f first_max %.3f\n", c.name.c_str(),
                Median(refold_runs), Median(first_runs), Median(next_runs), *lo, *hi);
  }
}

}  // namespace

// Own main: this tool is a data generator and a paired timer, not a micro-benchmark.
int main(int argc, char** argv) {
  const Options o = ParseArgs(argc, argv);
  // The rollup's line per day would mix with the figures printed here.
  (void)vardelle::logger::Init("error");
  if (o.mode == "generate") {
    Storage s = Open(o, o.threads);
    if (Status st = vardelle::database::AutoMigrate(*s.db, vardelle::startup::GameSchema()); !st.ok()) Fail("migrate: " + st.error().message());
    Generator(o, *s.db).Run();
  } else if (o.mode == "rollup") {
    Rollup(o);
  } else if (o.mode == "time") {
    Time(o);
  } else if (o.mode == "purge") {
    Purge(o);
  } else if (o.mode == "whatif") {
    WhatIf(o);
  } else if (o.mode == "compare") {
    Compare(o);
  } else if (o.mode == "fold") {
    Fold(o);
  } else if (o.mode == "epoch") {
    Epoch(o);
  } else {
    Fail("unknown mode " + o.mode);
  }
  return 0;
}
