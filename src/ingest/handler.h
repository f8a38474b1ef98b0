#pragma once

#include <cstddef>
#include <memory>

#include "common/result.h"
#include "config/config.h"
#include "http/context.h"
#include "ingest/screenshot.h"
#include "ingest/service.h"
#include "metrics/metrics.h"
#include "response/response.h"

namespace vardelle::ingest {

// Body limits of the three client endpoints (RouteOptions::body_limit).
inline constexpr std::size_t kEventsBodyLimit = 262144;
inline constexpr std::size_t kHeartbeatBodyLimit = 4096;
inline constexpr std::size_t kFeedbackBodyLimit = 5242880;

// A compressed heartbeat inflates past kHeartbeatBodyLimit (a plain one that long is invalid
// json).
inline constexpr ErrorKind kErrHeartbeatTooLarge{"body exceeds 4KB", ErrorCategory::kTooLarge};
// The feedback form needs more than kFeedbackBodyLimit bytes, or cannot be read.
inline constexpr ErrorKind kErrFeedbackTooLarge{"body exceeds 5MB", ErrorCategory::kTooLarge};
inline constexpr ErrorKind kErrInvalidForm{"invalid multipart form", ErrorCategory::kInvalidInput};

// The HTTP side of the three telemetry endpoints under /api/v1 (behind the app-key and
// rate-limit guards): reads the request, lets the service take it in, answers. A refusal is
// answered by its category and text; a storage failure is "store failed" (500), its cause only
// in the log. Built once; keeps no per-request state, so it is safe for concurrent use.
class Handler {
 public:
  // `config` gives the upload directory and screenshot limit of the feedback body sink.
  Handler(const Service& service, const config::IngestConfig& config) : service_(service), config_(config) {}

  // POST /api/v1/events: stores a batch of 1 to 100 events with one insert, then upserts the
  // device; answers {accepted, duplicates}: the events stored now and those skipped because
  // their `event_id` was already stored for the device. A batch is stored whole or not at all.
  void Events(http::Context& ctx);
  static constexpr response::Answers kEventsAnswers{.failure = "store failed"};
  // POST /api/v1/heartbeat: presence in Redis (best effort), the day's activity row (required),
  // the device's last contact; answers success without data.
  void Heartbeat(http::Context& ctx);
  static constexpr response::Answers kHeartbeatAnswers{.failure = "store failed"};
  // POST /api/v1/feedback: a multipart form with an optional PNG/JPEG screenshot; stores the
  // file, then the row (the file is removed again when the row fails), then upserts the
  // device; answers {id}. Reads the form from the request's sink (NewFeedbackSink), or from
  // Request::body when the server collected the body instead.
  void Feedback(http::Context& ctx);
  // A screenshot the server could not store is still answered 400 with the failure's text.
  static constexpr response::Answers kFeedbackAnswers{
      .failure = "store failed",
      .overrides = {{kErrUploadDir, 400}, {kErrRandom, 400}, {kErrStoreScreenshot, 400}}};
  // The body sink of POST /api/v1/feedback (RouteOptions::body_sink): the screenshot goes to a
  // temporary file in the upload directory as it arrives.
  std::unique_ptr<http::BodySink> NewFeedbackSink(const http::Context& ctx) const;

  // Adds the intake counters: vardelle_events_accepted_total, vardelle_events_duplicate_total,
  // vardelle_event_batches_refused_total{reason}, vardelle_heartbeats_accepted_total,
  // vardelle_heartbeats_refused_total{reason}, vardelle_feedback_stored_total and
  // vardelle_feedback_refused_total{reason}; reason is "invalid", "too_large" or "store_failed".
  void RegisterMetrics(metrics::Registry& registry) const;

 private:
  // Why a request was refused, as the metrics name it.
  enum Reason { kInvalid, kTooLarge, kStoreFailed, kReasons };
  struct Refusals {
    metrics::Counter by_reason[kReasons];
    void Count(const Error& error);
  };

  const Service& service_;
  const config::IngestConfig& config_;
  metrics::Counter events_accepted_;
  metrics::Counter events_duplicate_;
  Refusals batches_refused_;
  metrics::Counter heartbeats_accepted_;
  Refusals heartbeats_refused_;
  metrics::Counter feedback_stored_;
  Refusals feedback_refused_;
};

}  // namespace vardelle::ingest
