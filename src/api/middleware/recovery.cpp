/*
 * Wraps the later steps in a try block and turns an escaping exception into a report on standard
 * error and an empty 500. The report is written before the response is reset, and nothing is
 * rethrown, so steps outside this one see an ordinary answer.
 */
#include "api/middleware/recovery.h"

#include <unistd.h>

#include <exception>
#include <sstream>
#include <string>

#include <boost/stacktrace.hpp>

#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace vardelle::api::middleware {
namespace {

// The process's local zone, looked up like every other zone (the built-in database included).
std::string Timestamp() { return absl::FormatTime("%Y/%m/%d - %H:%M:%S", absl::Now(), absl::LocalTimeZone()); }

void Report(std::string_view what) {
  std::ostringstream out;
  out << "[Recovery] " << Timestamp() << " panic recovered:\n" << what << "\n"
      << boost::stacktrace::stacktrace() << "\n";
  const std::string text = out.str();
  // One write keeps reports of concurrent requests apart.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

// Clears what a failed step may have left behind. The four erased headers describe the dropped
// body; others, such as the CORS ones, stay on the answer.
void Answer500(http::Context& ctx) {
  auto& res = ctx.response();
  res.SetBody({});
  res.headers().erase("Content-Type");
  res.headers().erase("Content-Encoding");
  res.headers().erase("Content-Length");
  res.headers().erase("Vary");
  res.set_status(500);
  res.MarkWritten();
  ctx.Abort();
}

}  // namespace

http::HandlerFunc Recovery() {
  return [](http::Context& ctx) {
    try {
      ctx.Next();
    } catch (const std::exception& e) {
      Report(e.what());
      Answer500(ctx);
    } catch (...) {
      // A thrown value that is not a std::exception has no message to read.
      Report("unknown exception");
      Answer500(ctx);
    }
  };
}

}  // namespace vardelle::api::middleware
