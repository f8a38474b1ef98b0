/*
 * Checks the logger by writing real entries to a descriptor and comparing the bytes read back. The
 * fixture points the process-wide logger at a temporary file through InitForTest, with a frozen
 * clock and a set time zone, so expected lines can be spelled out in full. A test picks level and
 * output with Use or InitForTest, logs through the free functions, then calls Take, which returns
 * the text and empties the file for the next step. The sink is shared by the whole process, so
 * configuration must come before logging. Tests of repeated errors use a clock they can move, and
 * the fatal ones run in a child process.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "absl/time/civil_time.h"
#include "logger/testing.h"

namespace vardelle::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// 2024-03-01 17:30:05 UTC.
absl::Time FixedInstant() {
  // Under the fixture's zone, Asia/Shanghai (UTC+8), this is already 01:30:05 on the next day,
  // which is why expected entries start with 01:30:05 and the JSON ones carry 2024-03-02.
  return absl::FromCivil(absl::CivilSecond(2024, 3, 1, 17, 30, 5), absl::UTCTimeZone());
}

// Selects the terminal flag handed to InitForTest. The descriptor is the same file either way, so
// terminal behaviour is tested without a terminal.
enum class Output { kFile, kTerminal };

// Returns one part more than there are separators and keeps empty ones: "a\n" split at '\n' gives
// "a" and "", and an empty input gives one empty part. Tests use that last empty part to see that
// the output ends with a line feed. The parts are copies, so a temporary such as the result of
// Take may be passed in.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t next = s.find(sep, at);
    out.emplace_back(s.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
    if (next == std::string_view::npos) return out;
    at = next + 1;
  }
}

// Captures entries in a temporary file.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkstemp writes the chosen name over the XXXXXX, so this must be a writable array and not a
    // pointer to a literal.
    char path[] = "/tmp/logger_test_XXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    // Only the name is removed; the open descriptor keeps the file usable, and its space is freed
    // once fd_ is closed, even when a test crashes.
    unlink(path);
    // Set again before each test, so the one that switches to New York does not shift the times
    // expected by those after it.
    setenv("TZ", "Asia/Shanghai", 1);
  }
  void TearDown() override {
    // The logger has to let go of fd_ before it is closed. Otherwise a later entry would go to a
    // closed descriptor, or to an unrelated file that had since received the same number.
    InitForTest(Level::kInfo, STDOUT_FILENO);
    close(fd_);
  }

  // Leaves repeat_interval and format at their defaults, which the tests expect to mean that
  // repeats are written out and entries are tab-separated text.
  void Use(Level level, Output output = Output::kFile) {
    InitForTest(level, fd_, {.terminal = output == Output::kTerminal, .clock = FixedInstant});
  }

  // Everything written so far; the file is emptied.
  std::string Take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    // pread takes its own offset, so reading does not move the position at which the logger
    // writes. The loop ends at end of file or on a read error.
    while ((n = pread(fd_, buf, sizeof buf, at)) > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    EXPECT_EQ(ftruncate(fd_, 0), 0);
    // Truncating does not move the write position. Without this seek the next entry would land at
    // the old offset, and the file would begin with a gap of zero bytes.
    EXPECT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    return out;
  }

  int fd_ = -1;
};

// The fields column and the tab before it appear only when an entry has fields.
TEST_F(LoggerTest, EntryLayoutIsTimeLevelMessageFields) {
  Use(Level::kDebug);
  Info("server started");
  EXPECT_EQ(Take(), "01:30:05\tINFO\tserver started\n");
  Info("HTTP request", {Int("status", 200), String("path", "/health")});
  EXPECT_EQ(Take(), "01:30:05\tINFO\tHTTP request\t{\"status\":200,\"path\":\"/health\"}\n");
  Debug("---------- 服务就绪 ----------");
  EXPECT_EQ(Take(), "01:30:05\tDEBUG\t---------- 服务就绪 ----------\n");
}

TEST_F(LoggerTest, TimeOfDayFollowsTheLocalZone) {
  // On 1 March New York is still on standard time, UTC-5, so 17:30:05 becomes 12:30:05.
  setenv("TZ", "America/New_York", 1);
  Use(Level::kInfo);
  Info("x");
  EXPECT_EQ(Take(), "12:30:05\tINFO\tx\n");
}

TEST_F(LoggerTest, FieldValuesAsJson) {
  Use(Level::kInfo);
  struct Case {
    Field field;
    std::string_view json;
  };
  const Case cases[] = {
      {String("s", "plain"), R"({"s":"plain"})"},
      {String("s", "a\"b\\c"), R"({"s":"a\"b\\c"})"},
      {String("s", "line\nnext\ttab\rret"), R"({"s":"line\nnext\ttab\rret"})"},
      {String("s", std::string("\x01\x1f\x7f", 3)), "{\"s\":\"\\u0001\\u001f\x7f\"}"},
      {String("s", "超级管理员 ✓ 😀"), R"({"s":"超级管理员 ✓ 😀"})"},
      {String("s", "bad\xff\xc3"), R"({"s":"bad\ufffd\ufffd"})"},
      {String("s", "\xed\xa0\x80"), R"({"s":"\ufffd\ufffd\ufffd"})"},
      {String("s", ""), R"({"s":""})"},
      {String("k\"ey", "v"), R"({"k\"ey":"v"})"},
      {Int("n", -42), R"({"n":-42})"},
      {Int("n", std::numeric_limits<std::int64_t>::min()), R"({"n":-9223372036854775808})"},
      {Uint("n", std::numeric_limits<std::uint64_t>::max()), R"({"n":18446744073709551615})"},
      {Double("d", 1.5), R"({"d":1.5})"},
      {Double("d", 0.1), R"({"d":0.1})"},
      {Double("d", 100), R"({"d":100})"},
      {Double("d", std::numeric_limits<double>::quiet_NaN()), R"({"d":"NaN"})"},
      {Double("d", -std::numeric_limits<double>::infinity()), R"({"d":"-Inf"})"},
      {Bool("b", true), R"({"b":true})"},
      {Bool("b", false), R"({"b":false})"},
      {Duration("latency", 1500us), R"({"latency":"1.5ms"})"},
      {Err(vardelle::Error("dial tcp: refused")), R"({"error":"dial tcp: refused"})"},
  };
  for (const Case& c : cases) {
    Info("m", {c.field});
    EXPECT_EQ(Take(), "01:30:05\tINFO\tm\t" + std::string(c.json) + "\n");
  }
}

TEST_F(LoggerTest, FieldsKeepTheGivenOrder) {
  Use(Level::kInfo);
  // The key "z" is given twice and must come out twice: fields are a sequence, neither sorted nor
  // merged by key.
  Info("m", {String("z", "1"), Int("a", 2), Bool("m", true), String("z", "again")});
  EXPECT_EQ(Take(), "01:30:05\tINFO\tm\t{\"z\":\"1\",\"a\":2,\"m\":true,\"z\":\"again\"}\n");
}

TEST(FormatDurationTest, ShortForm) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string_view text;
  };
  // Below one second a single unit with a fraction is used, and the value is not rounded up into
  // the next one: 999999999ns stays 999.999999ms. From a minute on, smaller units are written even
  // when zero, as in 1m0s and 1h0m0s. The last case has no positive counterpart in 64 bits, so
  // negating it to format the magnitude would overflow.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {12ns, "12ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1100ns, "1.1µs"},
      {850us, "850µs"},
      {1500us, "1.5ms"},
      {200ms, "200ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {3s, "3s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {60s, "1m0s"},
      {90s, "1m30s"},
      {62500ms, "1m2.5s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s, "1h2m3s"},
      {-1500us, "-1.5ms"},
      {-90s, "-1m30s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
  }
}

TEST(ParseLevelTest, NamesAreCaseInsensitiveAndDefaultToInfo) {
  struct Case {
    std::string_view name;
    Level level;
  };
  // The whole name must match apart from case. Surrounding blanks are not trimmed and
  // abbreviations such as "err" are not accepted; those, like "fatal" and the empty name, give
  // kInfo.
  const Case cases[] = {
      {"debug", Level::kDebug}, {"DEBUG", Level::kDebug},   {"Debug", Level::kDebug},
      {"info", Level::kInfo},   {"INFO", Level::kInfo},     {"warn", Level::kWarn},
      {"WARN", Level::kWarn},   {"warning", Level::kWarn},  {"Warning", Level::kWarn},
      {"error", Level::kError}, {"ERROR", Level::kError},   {"fatal", Level::kInfo},
      {"verbose", Level::kInfo}, {"", Level::kInfo},        {" debug", Level::kInfo},
      {"debug ", Level::kInfo}, {"err", Level::kInfo},
  };
  for (const Case& c : cases) {
    // The quotes make blanks and an empty name visible in a failure message.
    EXPECT_EQ(ParseLevel(c.name), c.level) << '"' << c.name << '"';
  }
}

TEST_F(LoggerTest, EntriesBelowTheLevelAreDropped) {
  struct Case {
    Level threshold;
    std::string_view written;  // level words of the entries that appear
  };
  const Case cases[] = {
      {Level::kDebug, "DEBUG INFO WARN ERROR "},
      {Level::kInfo, "INFO WARN ERROR "},
      {Level::kWarn, "WARN ERROR "},
      {Level::kError, "ERROR "},
  };
  for (const Case& c : cases) {
    Use(c.threshold);
    Debug("m");
    Info("m");
    Warn("m");
    Error("m");
    std::string words;
    for (const std::string& line : Split(Take(), '\n')) {
      // Stack trace lines carry no tab-separated level.
      const std::vector<std::string> parts = Split(line, '\t');
      // "01:30:05\tWARN\tm" splits into three parts with the message last. The stack lines that
      // follow the error entry, and the empty rest after the last line feed, do not have that
      // shape and are skipped.
      if (parts.size() == 3 && parts[2] == "m") words += std::string(parts[1]) + " ";
    }
    EXPECT_EQ(words, c.written);
    // Enabled has to agree with what was written: debug passes at the debug threshold alone, error
    // at each of the four.
    EXPECT_EQ(Enabled(Level::kDebug), c.threshold == Level::kDebug);
    EXPECT_TRUE(Enabled(Level::kError));
  }
}

TEST_F(LoggerTest, LevelWordsAreColouredOnlyOnATerminal) {
  struct Case {
    Level level;
    std::string_view colour;
    std::string_view word;
  };
  const Case cases[] = {
      {Level::kDebug, "\x1b[35m", "DEBUG"},
      {Level::kInfo, "\x1b[34m", "INFO"},
      {Level::kWarn, "\x1b[33m", "WARN"},
      {Level::kError, "\x1b[31m", "ERROR"},
  };
  for (const Case& c : cases) {
    Use(Level::kDebug, Output::kTerminal);
    Log(c.level, "m");
    // Only a prefix is compared because warn and error entries are followed by a stack here. The
    // reset sequence stands before the tab, so the colour covers the level word and nothing after
    // it.
    EXPECT_THAT(Take(), StartsWith("01:30:05\t" + std::string(c.colour) + std::string(c.word) + "\x1b[0m\tm\n"));
    Use(Level::kDebug, Output::kFile);
    Log(c.level, "m");
    const std::string plain = Take();
    EXPECT_THAT(plain, StartsWith("01:30:05\t" + std::string(c.word) + "\tm\n"));
    // Searches the stack lines as well, not just the entry line.
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
  }
}

// The stack of the logging thread follows the entry from the threshold on.
TEST_F(LoggerTest, StackTraceFromWarnOnATerminalAndFromErrorOtherwise) {
  struct Case {
    Output output;
    Level level;
    bool traced;
  };
  const Case cases[] = {
      {Output::kFile, Level::kInfo, false},     {Output::kFile, Level::kWarn, false},
      {Output::kFile, Level::kError, true},     {Output::kTerminal, Level::kInfo, false},
      {Output::kTerminal, Level::kWarn, true},  {Output::kTerminal, Level::kError, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.output == Output::kTerminal ? "terminal " : "file ") +
                 std::to_string(static_cast<int>(c.level)));
    Use(Level::kDebug, c.output);
    Log(c.level, "m", {Int("n", 1)});
    const std::string out = Take();
    const std::vector<std::string> lines = Split(out, '\n');
    // An entry without a stack splits into two parts, the line itself and the empty rest after its
    // line feed.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("\tm\t{\"n\":1}"));
    EXPECT_EQ(lines.back(), "");  // the entry ends with a line feed
    if (!c.traced) {
      EXPECT_EQ(lines.size(), 2u) << out;
      continue;
    }
    // Pairs of "function" and "\tmodule+0xoffset", starting below the logger.
    ASSERT_GE(lines.size(), 4u) << out;
    // One entry line, two lines per frame and the empty rest make an even count; a single frame
    // gives four.
    ASSERT_EQ(lines.size() % 2, 0u) << out;
    for (std::size_t i = 1; i + 1 < lines.size(); i += 2) {
      EXPECT_NE(lines[i].front(), '\t') << lines[i];
      EXPECT_THAT(lines[i + 1], MatchesRegex("\t.+\\+0x[0-9a-f]+")) << lines[i + 1];
    }
    // The innermost frame is the caller of Log.
    EXPECT_THAT(lines[1], HasSubstr("LoggerTest_StackTraceFromWarnOnATerminalAndFromErrorOtherwise_Test::TestBody()"));
  }
}

TEST_F(LoggerTest, ConcurrentEntriesNeverInterleave) {
  Use(Level::kInfo);
  constexpr int kThreads = 8;
  constexpr int kEntries = 500;
  // Makes each entry longer than 300 bytes, so that a write split into pieces would have room to
  // mix with another thread's.
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEntries; ++i) Info("entry", {Int("thread", t), Int("i", i), String("p", payload)});
    });
  }
  for (auto& th : threads) th.join();
  const std::string out = Take();
  std::vector<std::string> lines = Split(out, '\n');
  ASSERT_EQ(lines.back(), "");
  // Drops the empty rest after the last line feed, leaving one element for each of the 8 * 500 =
  // 4000 entries.
  lines.pop_back();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEntries));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1;
    int i = -1;
    // A result of 2 shows that the line starts as an entry should and that both numbers were read.
    // The tail is checked separately below.
    ASSERT_EQ(std::sscanf(line.c_str(), "01:30:05\tINFO\tentry\t{\"thread\":%d,\"i\":%d,", &t, &i), 2)
        << line;
    // Must be fatal, since t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // Threads may alternate in any way, but the entries of one thread must appear in the order it
    // logged them: 0, 1, 2 and so on.
    EXPECT_EQ(i, next[t]++);
    EXPECT_TRUE(line.ends_with("\"p\":\"" + payload + "\"}")) << line;
  }
}

TEST_F(LoggerTest, WriteFailureIsReportedOnStandardError) {
  // Writing to a descriptor opened for reading only fails with EBADF, whose text is "Bad file
  // descriptor".
  const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  InitForTest(Level::kInfo, read_only);
  ::testing::internal::CaptureStderr();
  Info("lost");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The logger still holds this number until TearDown gives it another sink, so nothing may be
  // logged from here on.
  close(read_only);
  EXPECT_EQ(err, "logger: write error: Bad file descriptor\n");
}

// The lines of `out` that begin an entry (stack-trace lines do not carry a time of day).
std::vector<std::string> EntryLines(std::string_view out) {
  std::vector<std::string> lines;
  for (std::string& line : Split(out, '\n')) {
    // "01:30:05\t" has its colons at 2 and 5 and the tab at 8; the size check comes first so that
    // these positions exist.
    if (line.size() > 9 && line[2] == ':' && line[5] == ':' && line[8] == '\t') lines.push_back(std::move(line));
  }
  return lines;
}

// Adds a sink that collapses repeated errors. Time is an offset in seconds from FixedInstant, held
// in seconds_ and read by the clock on each call, so an interval can pass without waiting.
class RepeatedErrorsTest : public LoggerTest {
 protected:
  // A sink that collapses repeats within 10 s, on a clock the test moves.
  void UseCollapsing() {
    // The clock outlives the test: the logger's reporter thread may still read it.
    InitForTest(Level::kInfo, fd_,
                {.clock = [seconds = seconds_] { return FixedInstant() + absl::Seconds(seconds->load()); },
                 .repeat_interval = absl::Seconds(10)});
  }
  // Takes the offset from FixedInstant, not a step: SetClock(10) means 01:30:15 however often it
  // is called.
  void SetClock(std::int64_t seconds) { *seconds_ = seconds; }
  // Atomic because the test changes it while the logger's reporter thread may be reading it.
  std::shared_ptr<std::atomic<std::int64_t>> seconds_ = std::make_shared<std::atomic<std::int64_t>>(0);
};

TEST_F(RepeatedErrorsTest, AThousandIdenticalErrorsWriteOneEntryAndThenTheirCount) {
  const auto store_failed = [] { Error("ingest: insert events failed", {String("error", "connection refused")}); };
  // Both prefixes stop before the closing brace, so that further fields or the repeat count can be
  // appended.
  const std::string store_line = "ERROR\tingest: insert events failed\t{\"error\":\"connection refused\"";
  const std::string http_line = R"(ERROR	HTTP request	{"status":500,"method":"POST","path":"/api/v1/events")";
  UseCollapsing();
  // Latency and ip change from round to round, yet the requests must count as repeats: durations
  // and fields marked Incidental do not tell two errors apart. The entry that is written keeps the
  // values of the first round, 100µs and 10.0.0.0.
  for (int i = 0; i < 1000; ++i) {
    store_failed();
    Error("HTTP request", {Int("status", 500), String("method", "POST"), String("path", "/api/v1/events"),
                           Incidental(String("query", "")), Duration("latency", std::chrono::microseconds(100 + i)),
                           Incidental(String("ip", "10.0.0." + std::to_string(i % 200)))});
  }
  std::string out = Take();
  EXPECT_EQ(EntryLines(out), (std::vector<std::string>{
                                 "01:30:05\t" + store_line + "}",
                                 "01:30:05\t" + http_line + R"(,"query":"","latency":"100µs","ip":"10.0.0.0"})",
                             }));
  EXPECT_LT(out.size(), 16u * 1024) << "two stack traces at most";

  // Past the interval the counts are reported (by the next entry at the latest) and the failure
  // is written again; the order of the two depends on who reports first.
  SetClock(10);
  store_failed();
  // One of the 1000 was written, which leaves 999. The report has only the fields that identify
  // the error, so query, latency and ip are missing from it.
  const std::string counted = R"(,"suppressed":999,"interval":"10s"})";
  EXPECT_THAT(EntryLines(Take()), ::testing::UnorderedElementsAre("01:30:15\t" + store_line + counted,
                                                                  "01:30:15\t" + http_line + counted,
                                                                  "01:30:15\t" + store_line + "}"));

  // Sync reports what was counted so far without waiting for the interval.
  for (int i = 0; i < 5; ++i) store_failed();
  // Logged once, so Sync must not add a count for it. The five calls before it are repeats of the
  // entry written at 01:30:15 and produce only the count.
  Error("no repeats");
  Sync();
  EXPECT_THAT(EntryLines(Take()),
              ::testing::ElementsAre("01:30:15\tERROR\tno repeats",
                                     "01:30:15\t" + store_line + R"(,"suppressed":5,"interval":"10s"})"));
}

TEST_F(RepeatedErrorsTest, OnlyTheSameMessageWithTheSameFieldsIsARepeat) {
  using Entry = std::function<void()>;
  // The factories capture by copy because the returned function runs after their parameters are
  // gone.
  const auto error = [](std::string message, std::string key, std::string value) -> Entry {
    return [=] { Error(message, {String(key, value)}); };
  };
  const auto http = [](std::int64_t status, std::string path, std::string ip, std::string query) -> Entry {
    return [=] {
      Error("HTTP request", {Int("status", status), String("path", path), Incidental(String("query", query)),
                             Duration("latency", 5ms), Incidental(String("ip", ip))});
    };
  };
  struct Case {
    const char* what;
    Entry first;
    Entry second;
    bool repeat;
  };
  // What makes a field irrelevant is the Incidental mark, not its key: a plain "ip" separates two
  // errors, a marked one does not. Warnings are never collapsed, even when identical.
  const Case cases[] = {
      {"same error text", error("m", "error", "e1"), error("m", "error", "e1"), true},
      {"other error text", error("m", "error", "e1"), error("m", "error", "e2"), false},
      {"other message", error("m", "error", "e1"), error("n", "error", "e1"), false},
      {"other day field", error("m", "date", "2024-03-01"), error("m", "date", "2024-03-02"), false},
      {"an unmarked ip field counts", error("m", "ip", "1.1.1.1"), error("m", "ip", "2.2.2.2"), false},
      {"no fields", [] { Error("m"); }, [] { Error("m"); }, true},
      {"other client, query and latency", http(500, "/a", "1.1.1.1", "x=1"), http(500, "/a", "2.2.2.2", "x=2"), true},
      {"other path", http(500, "/a", "1.1.1.1", ""), http(500, "/b", "1.1.1.1", ""), false},
      {"other status", http(500, "/a", "1.1.1.1", ""), http(503, "/a", "1.1.1.1", ""), false},
      {"warnings are all written", [] { Warn("m", {String("error", "e1")}); },
       [] { Warn("m", {String("error", "e1")}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh sink. The entry "m" with "e1" opens several cases and has to be
    // written anew in each, not counted as a repeat from the one before.
    UseCollapsing();
    c.first();
    c.second();
    EXPECT_EQ(EntryLines(Take()).size(), c.repeat ? 1u : 2u);
  }
}

TEST_F(LoggerTest, TestSinksWriteEveryRepeatUnlessAskedToCollapse) {
  Use(Level::kInfo);
  for (int i = 0; i < 3; ++i) Error("m", {String("error", "e")});
  EXPECT_EQ(EntryLines(Take()).size(), 3u);
}

TEST_F(LoggerTest, JsonFormatWritesOneObjectPerEntry) {
  struct Case {
    const char* what;
    std::function<void()> log;
    std::string_view line;
  };
  // The keys time, level, message and stack belong to the entry, so fields with those names get
  // the prefix "fields."; this holds for stack even on an entry that has none.
  const Case cases[] = {
      {"message only", [] { Info("server started"); },
       R"({"time":"2024-03-02T01:30:05.000+08:00","level":"info","message":"server started"})"},
      {"fields follow in their order", [] { Warn("HTTP request", {Int("status", 404), Duration("latency", 1500us)}); },
       R"({"time":"2024-03-02T01:30:05.000+08:00","level":"warn","message":"HTTP request","status":404,"latency":"1.5ms"})"},
      {"debug, escaped message", [] { Debug("say \"hi\"\n", {String("s", "超级管理员")}); },
       R"({"time":"2024-03-02T01:30:05.000+08:00","level":"debug","message":"say \"hi\"\n","s":"超级管理员"})"},
      {"fields named like the entry's own keys are renamed",
       [] { Info("m", {String("message", "x"), Int("time", 1), String("level", "y"), String("stack", "z")}); },
       R"({"time":"2024-03-02T01:30:05.000+08:00","level":"info","message":"m","fields.message":"x","fields.time":1,"fields.level":"y","fields.stack":"z"})"},
  };
  for (Output output : {Output::kFile, Output::kTerminal}) {
    // Never coloured, on a terminal either; warn entries on a terminal carry a stack.
    InitForTest(Level::kDebug, fd_, {.terminal = output == Output::kTerminal, .clock = FixedInstant,
                                     .format = Format::kJson});
    for (const Case& c : cases) {
      c.log();
      const std::string got = Take();
      // Warn is the only level among the cases that gets a stack on a terminal. The stack is a
      // further member, so the expected line is compared without its closing brace.
      if (output == Output::kTerminal && std::string_view(c.line).find("\"warn\"") != std::string_view::npos) {
        EXPECT_THAT(got, StartsWith(std::string(c.line.substr(0, c.line.size() - 1)) + ",\"stack\":\"")) << c.what;
      } else {
        EXPECT_EQ(got, std::string(c.line) + "\n") << c.what;
      }
    }
  }
}

TEST_F(LoggerTest, JsonErrorEntriesCarryTheirStackAsAMemberOfOneLine) {
  InitForTest(Level::kInfo, fd_, {.clock = FixedInstant, .format = Format::kJson});
  Error("ingest: insert events failed", {Err(vardelle::Error("connection refused"))});
  const std::string out = Take();
  // On empty output find returns npos and out.size() - 1 wraps round to the same value, so the
  // next check would pass without this one.
  ASSERT_FALSE(out.empty());
  // The first line feed is also the last byte, so those inside the stack must have been escaped.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line";
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(out, ec);
  ASSERT_FALSE(ec) << out;
  EXPECT_EQ(v.at("level").as_string(), "error");
  EXPECT_EQ(v.at("error").as_string(), "connection refused");
  EXPECT_THAT(std::string(v.at("stack").as_string()), HasSubstr("JsonErrorEntriesCarryTheirStack"));
}

TEST_F(RepeatedErrorsTest, JsonRepeatCountsAreObjectsToo) {
  InitForTest(Level::kInfo, fd_,
              {.clock = [seconds = seconds_] { return FixedInstant() + absl::Seconds(seconds->load()); },
               .repeat_interval = absl::Seconds(10),
               .format = Format::kJson});
  // The first of each group is written and discarded by Take below; 4 and 3 calls leave 3 and 2 to
  // be reported by Sync.
  for (int i = 0; i < 4; ++i) Error("db down", {String("error", "refused"), String("message", "m")});
  for (int i = 0; i < 3; ++i) Error("no fields");
  (void)Take();
  Sync();
  const std::vector<std::string> lines = Split(Take(), '\n');
  ASSERT_EQ(lines.size(), 3u);  // two reports and the empty rest after the last line feed
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.end() - 1),
              ::testing::UnorderedElementsAre(
                  R"({"time":"2024-03-02T01:30:05.000+08:00","level":"error","message":"db down","error":"refused","fields.message":"m","suppressed":3,"interval":"10s"})",
                  R"({"time":"2024-03-02T01:30:05.000+08:00","level":"error","message":"no fields","suppressed":2,"interval":"10s"})"));
}

TEST(LoggerFatalTest, FatalWritesErrorFirstAndExitsWithStatusOne) {
  struct Case {
    const vardelle::Error* error;
    std::string_view regex;
  };
  const vardelle::Error disk("disk full");
  // Braces are escaped because they are repetition operators in a regular expression. The time of
  // day is left out, as these sinks run on the default clock. A null error leaves out the "error"
  // field.
  const Case cases[] = {
      {&disk, "\tFATAL\tHTTP server error\t\\{\"error\":\"disk full\",\"port\":8080\\}\n"},
      {nullptr, "\tFATAL\tHTTP server error\t\\{\"port\":8080\\}\n"},
  };
  for (const Case& c : cases) {
    // The statement runs in a child process, so neither the exit nor the new sink affects this
    // one. The sink is standard error because that is the stream the pattern is matched against.
    EXPECT_EXIT(
        {
          InitForTest(Level::kError, STDERR_FILENO);
          Fatal("HTTP server error", c.error, {Int("port", 8080)});
        },
        ::testing::ExitedWithCode(1), std::string(c.regex));
  }
  EXPECT_EXIT(
      {
        InitForTest(Level::kError, STDERR_FILENO);
        Fatal("no error", nullptr);
      },
      ::testing::ExitedWithCode(1), "\tFATAL\tno error\n");
}

}  // namespace
}  // namespace vardelle::logger
