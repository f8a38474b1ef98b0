#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "config/config.h"
#include "database/redis.h"
#include "feedback/repository.h"
#include "http/context.h"
#include "ingest/repository.h"

namespace vardelle::ingest {

// Body limits of the three client endpoints (RouteOptions::body_limit).
inline constexpr std::size_t kEventsBodyLimit = 262144;
inline constexpr std::size_t kHeartbeatBodyLimit = 4096;
inline constexpr std::size_t kFeedbackBodyLimit = 5242880;

// The online presence set: member device id, score Unix seconds of its latest heartbeat.
inline constexpr std::string_view kOnlineDevicesKey = "online:devices";
// Heartbeats older than this leave the presence set on the next heartbeat of any device.
inline constexpr std::int64_t kOnlineRetainSeconds = 600;

// Records a heartbeat of `device_id` at Unix second `unix` in the presence set and trims the
// entries older than kOnlineRetainSeconds. Both commands go in one round trip: Redis, not the
// database, is what bounds the heartbeat rate. The error is the ZADD's (or the connection's).
Status MarkOnline(database::Redis& redis, std::string_view device_id, std::int64_t unix);

// The HTTP side of the three telemetry endpoints under /api/v1 (behind the app-key and
// rate-limit guards). Built once; keeps no per-request state, so it is safe for concurrent use.
class Handler {
 public:
  Handler(Repository& repo, feedback::Repository& feedbacks, database::Redis& redis,
          const config::IngestConfig& config)
      : repo_(repo), feedbacks_(feedbacks), redis_(redis), config_(config) {}

  // POST /api/v1/events: stores a batch of 1 to 100 events with one insert, then upserts the
  // device; answers {accepted: n}. A batch is stored whole or not at all.
  void Events(http::Context& ctx);
  // POST /api/v1/heartbeat: presence in Redis (best effort), the day's activity row (required),
  // the device's last contact; answers success without data.
  void Heartbeat(http::Context& ctx);
  // POST /api/v1/feedback: a multipart form with an optional PNG/JPEG screenshot; stores the
  // file, then the row (the file is removed again when the row fails), then upserts the
  // device; answers {id}. Reads the form from the request's sink (NewFeedbackSink), or from
  // Request::body when the server collected the body instead.
  void Feedback(http::Context& ctx);
  // The body sink of POST /api/v1/feedback (RouteOptions::body_sink): the screenshot goes to a
  // temporary file in the upload directory as it arrives.
  std::unique_ptr<http::BodySink> NewFeedbackSink(const http::Context& ctx) const;

 private:
  Repository& repo_;
  feedback::Repository& feedbacks_;
  database::Redis& redis_;
  const config::IngestConfig& config_;
};

}  // namespace vardelle::ingest
