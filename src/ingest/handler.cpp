#include "ingest/handler.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <unicode/utf8.h>

#include "http/multipart.h"
#include "ingest/batch.h"
#include "ingest/feedback_sink.h"
#include "ingest/screenshot.h"
#include "logger/logger.h"
#include "response/response.h"
#include "timex/timex.h"

namespace vardelle::ingest {
namespace {

namespace json = boost::json;

constexpr std::string_view kStoreFailed = "store failed";

// Byte limits of the feedback form's cut fields.
constexpr std::size_t kFeedbackDeviceIDBytes = 64;
constexpr std::size_t kFeedbackAppVersionBytes = 32;
constexpr std::size_t kFeedbackPlatformBytes = 32;
constexpr std::size_t kFeedbackCategoryBytes = 32;
constexpr std::size_t kFeedbackContactBytes = 128;

bool ValidDeviceID(std::string_view id) { return !id.empty() && id.size() <= kMaxDeviceIDBytes; }

// The first `max` bytes of `s`, moved back to the start of a character that the cut would
// split, so that valid UTF-8 stays valid.
std::string CutBytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  std::size_t end = max;
  // A character has at most three continuation bytes; more means the text is no UTF-8 anyway.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  if ((static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) end = max;
  return std::string(s.substr(0, end));
}

bool IsValidUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain ASCII needs no decoding.
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    // U8_NEXT counts in int32_t: decode one character at a time from a window of its bytes.
    const auto window = static_cast<std::int32_t>(std::min<std::size_t>(text.size() - i, 4));
    std::int32_t at = 0;
    UChar32 c = 0;
    U8_NEXT(s + i, at, window, c);
    if (c < 0) return false;
    i += static_cast<std::size_t>(at);
  }
  return true;
}

// The first text field of the form that is not valid UTF-8 (which the database would refuse),
// or empty.
std::string_view InvalidTextField(const FeedbackSink& form) {
  for (std::string_view name : kFeedbackTextFields) {
    if (!IsValidUTF8(form.Value(name))) return name;
  }
  return {};
}

}  // namespace

void Handler::Events(http::Context& ctx) {
  const http::Request& request = ctx.request();
  Result<EventsRequest> batch = DecodeBatch(request.body, request.body_exceeded);
  if (!batch.ok()) {
    if (batch.error().Is(kErrBodyTooLarge)) {
      response::Fail(ctx, 413, batch.error().message());
    } else {
      response::BadRequest(ctx, batch.error().message());
    }
    return;
  }

  const absl::Time now = timex::Now();
  std::vector<Event> rows;
  rows.reserve(batch->events.size());
  for (EventIn& in : batch->events) {
    rows.push_back(Event{
        .id = 0,
        .device_id = batch->device_id,
        .session_id = batch->session_id,
        .app_version = batch->app_version,
        .platform = batch->platform,
        .name = std::move(in.name),
        .props = std::move(in.props),
        .client_ts = in.ts,
        .received_at = now,
    });
  }

  Result<std::uint64_t> inserted = repo_.InsertEvents(rows);
  if (!inserted.ok()) {
    logger::Error("ingest: insert events failed", {logger::Err(inserted.error())});
    response::InternalError(ctx, kStoreFailed);
    return;
  }
  if (Status s = repo_.UpsertDevice(batch->device_id, batch->app_version, batch->platform, now); !s.ok()) {
    logger::Error("ingest: upsert device failed", {logger::Err(s.error())});
  }
  json::object data;
  data["accepted"] = *inserted;
  response::Success(ctx, std::move(data));
}

Status MarkOnline(database::Redis& redis, std::string_view device_id, std::int64_t unix) {
  database::Pipeline pipeline;
  pipeline.Add({"ZADD", kOnlineDevicesKey, std::to_string(unix), device_id});
  pipeline.Add({"ZREMRANGEBYSCORE", kOnlineDevicesKey, "0", std::to_string(unix - kOnlineRetainSeconds)});
  Result<std::vector<Result<database::Reply>>> replies = redis.Exec(pipeline);
  if (!replies.ok()) return replies.error();
  if (!replies->front().ok()) return replies->front().error();
  return Status::Ok();
}

void Handler::Heartbeat(http::Context& ctx) {
  const http::Request& request = ctx.request();
  Result<HeartbeatRequest> req = DecodeHeartbeat(request.body, request.body_exceeded);
  if (!req.ok()) {
    response::BadRequest(ctx, req.error().message());
    return;
  }
  if (!ValidDeviceID(req->device_id)) {
    response::BadRequest(ctx, kErrDeviceIDRequired.text);
    return;
  }

  const absl::Time now = timex::Now();
  const std::int64_t unix = absl::ToUnixSeconds(now);
  // Presence is best effort: Redis failures never fail the heartbeat.
  if (Status s = MarkOnline(redis_, req->device_id, unix); !s.ok()) {
    logger::Error("ingest: heartbeat zadd failed", {logger::Err(s.error())});
  }

  if (Status s = repo_.UpsertDailyActive(req->device_id, timex::DayString(now)); !s.ok()) {
    logger::Error("ingest: upsert daily_active failed", {logger::Err(s.error())});
    response::InternalError(ctx, kStoreFailed);
    return;
  }
  if (Status s = repo_.UpsertDevice(req->device_id, req->app_version, "", now); !s.ok()) {
    logger::Error("ingest: upsert device failed", {logger::Err(s.error())});
  }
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
    if (read.error().Is(http::kErrBodyTooLarge)) {
      response::Fail(ctx, 413, "body exceeds 5MB");
    } else {
      response::BadRequest(ctx, "invalid multipart form");
    }
    return;
  }

  feedback::Feedback fb;
  fb.content = std::string(form->Value("content"));
  if (fb.content.empty()) {
    response::BadRequest(ctx, "content required");
    return;
  }
  if (const std::string_view field = InvalidTextField(*form); !field.empty()) {
    response::BadRequest(ctx, std::string(field) + " must be valid utf-8");
    return;
  }
  fb.device_id = CutBytes(form->Value("device_id"), kFeedbackDeviceIDBytes);
  fb.app_version = CutBytes(form->Value("app_version"), kFeedbackAppVersionBytes);
  fb.platform = CutBytes(form->Value("platform"), kFeedbackPlatformBytes);
  fb.category = CutBytes(form->Value("category"), kFeedbackCategoryBytes);
  fb.contact = CutBytes(form->Value("contact"), kFeedbackContactBytes);
  fb.save_summary = std::string(form->Value("save_summary"));
  fb.log_tail = std::string(form->Value("log_tail"));

  if (ScreenshotUpload* shot = form->screenshot()) {
    Result<std::string> name = shot->Store();
    if (!name.ok()) {
      response::BadRequest(ctx, name.error().message());
      return;
    }
    fb.screenshot_path = std::move(*name);
  }

  Result<std::uint64_t> id = feedbacks_.Create(fb);
  if (!id.ok()) {
    logger::Error("ingest: create feedback failed", {logger::Err(id.error())});
    // No file without a row: nothing would ever point at it.
    if (!fb.screenshot_path.empty()) {
      if (Status s = removeScreenshot(config_.upload_dir, fb.screenshot_path); !s.ok()) {
        logger::Error("ingest: remove screenshot failed", {logger::Err(s.error())});
      }
    }
    response::InternalError(ctx, kStoreFailed);
    return;
  }
  if (!fb.device_id.empty()) {
    if (Status s = repo_.UpsertDevice(fb.device_id, fb.app_version, fb.platform, timex::Now()); !s.ok()) {
      logger::Error("ingest: upsert device failed", {logger::Err(s.error())});
    }
  }
  json::object data;
  data["id"] = *id;
  response::Success(ctx, std::move(data));
}

}  // namespace vardelle::ingest
