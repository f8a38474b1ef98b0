#include "ingest/service.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include <unicode/utf8.h>

#include "ingest/feedback_sink.h"
#include "logger/logger.h"
#include "timex/timex.h"

namespace vardelle::ingest {
namespace {

// The text fields of a form in the order their encoding is checked.
constexpr std::array<std::pair<std::string_view, std::string_view FeedbackForm::*>, 8> kFormFields = {{
    {"content", &FeedbackForm::content},
    {"device_id", &FeedbackForm::device_id},
    {"app_version", &FeedbackForm::app_version},
    {"platform", &FeedbackForm::platform},
    {"category", &FeedbackForm::category},
    {"contact", &FeedbackForm::contact},
    {"save_summary", &FeedbackForm::save_summary},
    {"log_tail", &FeedbackForm::log_tail},
}};
// InvalidTextField reports names from this table, so a field added, dropped or reordered on one
// side alone stops the build.
static_assert(
    [] {
      if (kFormFields.size() != kFeedbackTextFields.size()) return false;
      for (std::size_t i = 0; i < kFormFields.size(); ++i) {
        if (kFormFields[i].first != kFeedbackTextFields[i]) return false;
      }
      return true;
    }(),
    "the form's fields are the sink's text fields, in the same order");

// The limit counts bytes, not characters; an id that is too long is refused, not cut.
bool ValidDeviceID(std::string_view id) { return !id.empty() && id.size() <= kMaxDeviceIDBytes; }

// The first `max` bytes of `s`, moved back to the start of a character that the cut would
// split, so that valid UTF-8 stays valid.
std::string CutBytes(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[end] is the first byte dropped, and it exists because s is longer than max. Cutting the
  // bytes 61 C3 A9 at 2 finds the continuation byte A9 there, steps back to C3 and keeps only 61.
  std::size_t end = max;
  // A character has at most three continuation bytes; more means the text is no UTF-8 anyway.
  for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80; ++back) {
    --end;
  }
  // Still inside a run of continuation bytes after the steps back: the text is not UTF-8, so the
  // plain cut at max is used.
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
    // U8_NEXT yields a negative value for an ill-formed sequence, including a character cut short
    // by the end of the text.
    if (c < 0) return false;
    i += static_cast<std::size_t>(at);
  }
  return true;
}

// The name of the first text field of the form that is not valid UTF-8, or empty.
std::string_view InvalidTextField(const FeedbackForm& form) {
  for (const auto& [name, field] : kFormFields) {
    if (!IsValidUTF8(form.*field)) return name;
  }
  return {};
}

}  // namespace

Status MarkOnline(database::Redis& redis, std::string_view device_id, std::int64_t unix) {
  database::Pipeline pipeline;
  pipeline.Add({"ZADD", kOnlineDevicesKey, std::to_string(unix), device_id});
  // At 1700000000 this drops scores up to and including 1699999400. It runs on every heartbeat, so
  // devices that fell silent leave without a separate job.
  pipeline.Add({"ZREMRANGEBYSCORE", kOnlineDevicesKey, "0", std::to_string(unix - kOnlineRetainSeconds)});
  VARDELLE_ASSIGN_OR_RETURN(std::vector<Result<database::Reply>> replies, redis.Exec(pipeline));
  // Only the ZADD reply decides the result; entries a failed trim leaves behind are caught by a
  // later one.
  VARDELLE_TRY(replies.front());
  return Status::Ok();
}

// Callers have already stored their main record, so a failure here is logged and not returned.
// Empty version or platform values leave the stored ones as they are.
void Service::touchDevice(std::string_view device_id, std::string_view app_version, std::string_view platform,
                          absl::Time at) const {
  if (Status s = parts_.repo.UpsertDevice(device_id, app_version, platform, at); !s.ok()) {
    logger::Error("ingest: upsert device failed", {logger::Err(s.error())});
  }
}

Result<EventsRecorded> Service::RecordEvents(EventsRequest batch) const {
  // One instant serves as received_at of every row and as the device's last_seen.
  const absl::Time now = timex::Now();
  std::vector<Event> rows;
  rows.reserve(batch.events.size());
  for (EventIn& in : batch.events) {
    rows.push_back(Event{
        .id = 0,
        .device_id = batch.device_id,
        .session_id = batch.session_id,
        .app_version = batch.app_version,
        .platform = batch.platform,
        .name = std::move(in.name),
        .props = std::move(in.props),
        .client_ts = in.ts,
        .received_at = now,
        .event_id = std::move(in.event_id),
    });
  }

  // An empty batch or one above kMaxInsertRows comes back from here as an error, with nothing
  // written.
  Result<std::uint64_t> inserted = parts_.repo.InsertEvents(rows);
  if (!inserted.ok()) {
    logger::Error("ingest: insert events failed", {logger::Err(inserted.error())});
    return inserted.error();
  }
  touchDevice(batch.device_id, batch.app_version, batch.platform, now);
  // Ten events of which three were stored before give accepted 7 and duplicates 3.
  return EventsRecorded{.accepted = *inserted, .duplicates = rows.size() - *inserted};
}

Status Service::RecordHeartbeat(const HeartbeatRequest& heartbeat) const {
  if (!ValidDeviceID(heartbeat.device_id)) return kErrDeviceIDRequired;

  const absl::Time now = timex::Now();
  // Presence is best effort: Redis failures never fail the heartbeat.
  if (Status s = MarkOnline(parts_.redis, heartbeat.device_id, absl::ToUnixSeconds(now)); !s.ok()) {
    logger::Error("ingest: heartbeat zadd failed", {logger::Err(s.error())});
  }
  if (Status s = parts_.repo.UpsertDailyActive(heartbeat.device_id, timex::DayString(now), now); !s.ok()) {
    logger::Error("ingest: upsert daily_active failed", {logger::Err(s.error())});
    return s;
  }
  touchDevice(heartbeat.device_id, heartbeat.app_version, "", now);
  return Status::Ok();
}

Result<std::uint64_t> Service::SubmitFeedback(const FeedbackForm& form) const {
  if (form.content.empty()) return kErrContentRequired;
  // Must come before the cuts below, because CutBytes keeps text valid only if it was valid to
  // begin with.
  if (const std::string_view field = InvalidTextField(form); !field.empty()) {
    return Error(kErrFieldNotUTF8).Wrap(field);
  }
  feedback::Feedback fb;
  fb.content = std::string(form.content);
  fb.device_id = CutBytes(form.device_id, kFeedbackDeviceIDBytes);
  fb.app_version = CutBytes(form.app_version, kFeedbackAppVersionBytes);
  fb.platform = CutBytes(form.platform, kFeedbackPlatformBytes);
  fb.category = CutBytes(form.category, kFeedbackCategoryBytes);
  fb.contact = CutBytes(form.contact, kFeedbackContactBytes);
  fb.save_summary = std::string(form.save_summary);
  fb.log_tail = std::string(form.log_tail);

  if (form.screenshot != nullptr) {
    // Comes after the text checks, so a refused form never leaves a picture under its final name.
    VARDELLE_ASSIGN_OR_RETURN(fb.screenshot_path, form.screenshot->Store());
  }

  Result<std::uint64_t> id = parts_.feedbacks.Create(fb);
  if (!id.ok()) {
    logger::Error("ingest: create feedback failed", {logger::Err(id.error())});
    // No file without a row: nothing would ever point at it.
    if (!fb.screenshot_path.empty()) {
      // upload_dir must be the directory the upload stored into: elsewhere the missing file would
      // count as removed and the real one would stay.
      if (Status s = removeScreenshot(parts_.upload_dir, fb.screenshot_path); !s.ok()) {
        logger::Error("ingest: remove screenshot failed", {logger::Err(s.error())});
      }
    }
    return id.error();
  }
  // The device id is optional in feedback. The shortened values are used, so the device row
  // carries the same id as the feedback row.
  if (!fb.device_id.empty()) touchDevice(fb.device_id, fb.app_version, fb.platform, timex::Now());
  return *id;
}

}  // namespace vardelle::ingest
