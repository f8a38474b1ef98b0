/*
 * Each endpoint runs the same course: decode the body, hand the result to the service, then count
 * and answer. Any failure on the way ends the request with one refusal counted and one error sent,
 * so success counters move only after the service has stored the data. Feedback differs in its
 * input, which may already have been consumed by a sink while the body arrived.
 */
#include "ingest/handler.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <boost/json/object.hpp>

#include "http/multipart.h"
#include "ingest/batch.h"
#include "ingest/feedback_sink.h"
#include "ingest/screenshot.h"
#include "response/response.h"

namespace vardelle::ingest {
namespace {

namespace json = boost::json;

// The form's text fields as the service takes them; views into the sink.
FeedbackForm FormOf(FeedbackSink& sink) {
  // The views and the screenshot pointer are valid only while the sink lives, so the form must not
  // outlast it.
  return FeedbackForm{
      .content = sink.Value("content"),
      .device_id = sink.Value("device_id"),
      .app_version = sink.Value("app_version"),
      .platform = sink.Value("platform"),
      .category = sink.Value("category"),
      .contact = sink.Value("contact"),
      .save_summary = sink.Value("save_summary"),
      .log_tail = sink.Value("log_tail"),
      .screenshot = sink.screenshot(),
  };
}

// Indexed by Reason, so the order must match that enum.
constexpr std::string_view kReasonNames[] = {"invalid", "too_large", "store_failed"};

}  // namespace

// The error's category alone decides: kErrBodyTooLarge counts as "too_large", kErrInvalidJSON as
// "invalid". Categories not listed, such as a conflict with the input rules, fall to "invalid"
// too.
void Handler::Refusals::Count(const Error& error) {
  switch (error.category()) {
    case ErrorCategory::kTooLarge:
      by_reason[kTooLarge].Inc();
      return;
    case ErrorCategory::kInternal:
    case ErrorCategory::kUnavailable:
      by_reason[kStoreFailed].Inc();
      return;
    default:
      by_reason[kInvalid].Inc();
  }
}

void Handler::RegisterMetrics(metrics::Registry& registry) const {
  registry.Add("vardelle_events_accepted_total", "Events stored.", {}, events_accepted_);
  registry.Add("vardelle_events_duplicate_total", "Events skipped because their event_id was already stored.", {},
               events_duplicate_);
  registry.Add("vardelle_heartbeats_accepted_total", "Heartbeats recorded.", {}, heartbeats_accepted_);
  registry.Add("vardelle_feedback_stored_total", "Player feedback stored.", {}, feedback_stored_);
  // The loop gives each reason its own series under a shared metric name, told apart by the label.
  for (int r = 0; r < kReasons; ++r) {
    registry.Add("vardelle_event_batches_refused_total", "Event batches refused, by reason.",
                 {{"reason", kReasonNames[r]}}, batches_refused_.by_reason[r]);
    registry.Add("vardelle_heartbeats_refused_total", "Heartbeats refused, by reason.", {{"reason", kReasonNames[r]}},
                 heartbeats_refused_.by_reason[r]);
    registry.Add("vardelle_feedback_refused_total", "Feedback submissions refused, by reason.",
                 {{"reason", kReasonNames[r]}}, feedback_refused_.by_reason[r]);
  }
}

void Handler::Events(http::Context& ctx) {
  const http::Request& request = ctx.request();
  Result<EventsRequest> batch = DecodeBatch(request.body, request.body_exceeded);
  if (!batch.ok()) {
    batches_refused_.Count(batch.error());
    return response::Fail(ctx, batch.error(), kEventsAnswers);
  }
  // The batch is moved into the service and must not be read afterwards; the counts come from the
  // result.
  Result<EventsRecorded> recorded = service_.RecordEvents(std::move(*batch));
  if (!recorded.ok()) {
    batches_refused_.Count(recorded.error());
    return response::Fail(ctx, recorded.error(), kEventsAnswers);
  }
  events_accepted_.Inc(static_cast<std::uint64_t>(recorded->accepted));
  events_duplicate_.Inc(static_cast<std::uint64_t>(recorded->duplicates));
  json::object data;
  data["accepted"] = recorded->accepted;
  data["duplicates"] = recorded->duplicates;
  response::Success(ctx, std::move(data));
}

void Handler::Heartbeat(http::Context& ctx) {
  const http::Request& request = ctx.request();
  Result<HeartbeatRequest> req = DecodeHeartbeat(request.body, request.body_exceeded);
  if (!req.ok()) {
    heartbeats_refused_.Count(req.error());
    return response::Fail(ctx, req.error(), kHeartbeatAnswers);
  }
  if (Status s = service_.RecordHeartbeat(*req); !s.ok()) {
    heartbeats_refused_.Count(s.error());
    return response::Fail(ctx, s.error(), kHeartbeatAnswers);
  }
  heartbeats_accepted_.Inc();
  response::SuccessNoData(ctx);
}

std::unique_ptr<http::BodySink> Handler::NewFeedbackSink(const http::Context& ctx) const {
  return std::make_unique<FeedbackSink>(
      ctx.Header("Content-Type"),
      ScreenshotOptions{.upload_dir = config_.upload_dir, .max_kb = config_.max_screenshot_kb}, kFeedbackBodyLimit);
}

void Handler::Feedback(http::Context& ctx) {
  http::Request& request = ctx.request();
  // Declared outside the branch because `sink` and later `form` point into it until the answer is
  // sent.
  std::unique_ptr<http::BodySink> collected;
  http::BodySink* sink = request.sink.get();
  if (sink == nullptr) {
    // The server collected the body: the same sink takes it in one piece.
    collected = NewFeedbackSink(ctx);
    // Finish is skipped for a refused or cut body. The Outcome call below gives the verdict in
    // either case, so the result of Write needs no other handling.
    if (collected->Write(request.body) && !request.body_exceeded) collected->Finish();
    sink = collected.get();
  }
  // The request holds its sink as the base type, while the values and screenshot need the concrete
  // one. Another type means the route was set up with the wrong sink, a programming error and not
  // a bad request.
  auto* form = dynamic_cast<FeedbackSink*>(sink);
  if (form == nullptr) throw std::logic_error("feedback route with a foreign body sink");

  // Must come before FormOf: it closes the parse and drops the screenshot of an unreadable form.
  if (Status read = form->Outcome(request.body_exceeded); !read.ok()) {
    const bool too_large = read.error().Is(http::kErrBodyTooLarge);
    // The parser's various form errors are reduced to one text for the client; only the size error
    // stays distinct, and with it the "too_large" count.
    const Error refusal = too_large ? Error(kErrFeedbackTooLarge) : Error(kErrInvalidForm);
    feedback_refused_.Count(refusal);
    return response::Fail(ctx, refusal, kFeedbackAnswers);
  }
  Result<std::uint64_t> id = service_.SubmitFeedback(FormOf(*form));
  if (!id.ok()) {
    feedback_refused_.Count(id.error());
    return response::Fail(ctx, id.error(), kFeedbackAnswers);
  }
  feedback_stored_.Inc();
  json::object data;
  data["id"] = *id;
  response::Success(ctx, std::move(data));
}

}  // namespace vardelle::ingest
