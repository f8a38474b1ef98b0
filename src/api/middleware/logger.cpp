#include "api/middleware/logger.h"

#include <chrono>
#include <string>

#include "logger/logger.h"

namespace vardelle::api::middleware {

http::HandlerFunc Logger(std::string_view log_level) {
  // The raw name is compared on purpose: "DEBUG" keeps successful requests quiet.
  const bool log_success = log_level == "debug";
  return [log_success](http::Context& ctx) {
    // A request whose chain ran twice (guards before its body was read) is timed from its
    // arrival and logged once, by the second run.
    const auto start = ctx.Resumed() ? ctx.received_at() : std::chrono::steady_clock::now();
    std::string path = ctx.path();
    std::string query = ctx.raw_query();
    ctx.Next();
    if (ctx.Suspended()) return;
    const auto latency = std::chrono::steady_clock::now() - start;
    const unsigned status = ctx.response().status();

    logger::Level level;
    if (status >= 500) {
      level = logger::Level::kError;
    } else if (status >= 400) {
      level = logger::Level::kWarn;
    } else if (log_success) {
      level = logger::Level::kDebug;
    } else {
      return;
    }
    if (!logger::Enabled(level)) return;
    logger::Log(level, "HTTP request",
                {logger::Int("status", status), logger::String("method", ctx.request().method_text),
                 logger::String("path", std::move(path)),
                 logger::Incidental(logger::String("query", std::move(query))),
                 logger::Duration("latency", latency), logger::Incidental(logger::String("ip", ctx.ClientIP()))});
  };
}

}  // namespace vardelle::api::middleware
