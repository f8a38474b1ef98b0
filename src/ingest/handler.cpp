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

}  // namespace

void Handler::Events(http::Context& ctx) {
  const http::Request& request = ctx.request();
  Result<EventsRequest> batch = DecodeBatch(request.body, request.body_exceeded);
  if (!batch.ok()) return response::Fail(ctx, batch.error(), kEventsAnswers);
  Result<EventsRecorded> recorded = service_.RecordEvents(std::move(*batch));
  if (!recorded.ok()) return response::Fail(ctx, recorded.error(), kEventsAnswers);
  json::object data;
  data["accepted"] = recorded->accepted;
  data["duplicates"] = recorded->duplicates;
  response::Success(ctx, std::move(data));
}

void Handler::Heartbeat(http::Context& ctx) {
  const http::Request& request = ctx.request();
  Result<HeartbeatRequest> req = DecodeHeartbeat(request.body, request.body_exceeded);
  if (!req.ok()) return response::Fail(ctx, req.error(), kHeartbeatAnswers);
  if (Status s = service_.RecordHeartbeat(*req); !s.ok()) return response::Fail(ctx, s.error(), kHeartbeatAnswers);
  response::SuccessNoData(ctx);
}

std::unique_ptr<http::BodySink> Handler::NewFeedbackSink(const http::Context& ctx) const {
  return std::make_unique<FeedbackSink>(
      ctx.Header("Content-Type"),
      ScreenshotOptions{.upload_dir = config_.upload_dir, .max_kb = config_.max_screenshot_kb}, kFeedbackBodyLimit);
}

void Handler::Feedback(http::Context& ctx) {
  http::Request& request = ctx.request();
  std::unique_ptr<http::BodySink> collected;
  http::BodySink* sink = request.sink.get();
  if (sink == nullptr) {
    // The server collected the body: the same sink takes it in one piece.
    collected = NewFeedbackSink(ctx);
    if (collected->Write(request.body) && !request.body_exceeded) collected->Finish();
    sink = collected.get();
  }
  auto* form = dynamic_cast<FeedbackSink*>(sink);
  if (form == nullptr) throw std::logic_error("feedback route with a foreign body sink");

  if (Status read = form->Outcome(request.body_exceeded); !read.ok()) {
    const bool too_large = read.error().Is(http::kErrBodyTooLarge);
    return response::Fail(ctx, too_large ? kErrFeedbackTooLarge : kErrInvalidForm, kFeedbackAnswers);
  }
  Result<std::uint64_t> id = service_.SubmitFeedback(FormOf(*form));
  if (!id.ok()) return response::Fail(ctx, id.error(), kFeedbackAnswers);
  json::object data;
  data["id"] = *id;
  response::Success(ctx, std::move(data));
}

}  // namespace vardelle::ingest
