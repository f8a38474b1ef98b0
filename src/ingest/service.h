#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"
#include "database/redis.h"
#include "feedback/repository.h"
#include "ingest/batch.h"
#include "ingest/repository.h"
#include "ingest/screenshot.h"

// The intake rules of the telemetry endpoints: event batches, heartbeats and player feedback.
namespace vardelle::ingest {

// A feedback form whose content is empty or missing.
inline constexpr ErrorKind kErrContentRequired{"content required", ErrorCategory::kInvalidInput};
// A text field of a feedback form is no valid UTF-8, which the database would refuse. The
// error's text starts with the field's name: "contact must be valid utf-8".
inline constexpr ErrorKind kErrFieldNotUTF8{" must be valid utf-8", ErrorCategory::kInvalidInput};

// Records a heartbeat of `device_id` at Unix second `unix` in the presence set and trims the
// entries older than kOnlineRetainSeconds. Both commands go in one round trip: Redis, not the
// database, is what bounds the heartbeat rate. The error is the ZADD's (or the connection's).
Status MarkOnline(database::Redis& redis, std::string_view device_id, std::int64_t unix);

// A feedback form as the intake read it: the first value of each text field of
// kFeedbackTextFields, as sent (empty when the form had none), and the screenshot part, if any.
// The views and the upload must outlive the call that takes the form.
struct FeedbackForm {
  std::string_view content;
  std::string_view device_id;
  std::string_view app_version;
  std::string_view platform;
  std::string_view category;
  std::string_view contact;
  std::string_view save_summary;
  std::string_view log_tail;
  ScreenshotUpload* screenshot = nullptr;
};

// Byte limits of the feedback form's fields that are cut to fit their columns (at a character
// boundary, so that valid UTF-8 stays valid); content, save_summary and log_tail are kept whole.
inline constexpr std::size_t kFeedbackDeviceIDBytes = 64;
inline constexpr std::size_t kFeedbackAppVersionBytes = 32;
inline constexpr std::size_t kFeedbackPlatformBytes = 32;
inline constexpr std::size_t kFeedbackCategoryBytes = 32;
inline constexpr std::size_t kFeedbackContactBytes = 128;

// What became of a stored batch: `accepted` events stored now, `duplicates` skipped because
// their device already had their `event_id` (stored before or earlier in the batch).
struct EventsRecorded {
  std::uint64_t accepted = 0;
  std::uint64_t duplicates = 0;
};

// The parts the intake works with, all built once by the entry point.
struct ServiceParts {
  Repository& repo;
  feedback::Repository& feedbacks;
  // Holds the presence set.
  database::Redis& redis;
  // The directory the screenshots are stored in.
  const std::string& upload_dir;
};

// The intake of the three client endpoints over the game database and Redis. Holds only
// references, so one instance serves all requests. A storage failure is logged here, with the
// step that failed, and comes back unchanged when the request cannot succeed without that step;
// the device's last contact is best effort everywhere (its failure is only logged).
class Service {
 public:
  explicit Service(ServiceParts parts) : parts_(parts) {}

  // Stores the checked batch with one insert, every event received now, then records the
  // device's contact. Returns how many events were stored and how many were already stored
  // under their `event_id`, or the insert's error: a batch is stored whole or not at all.
  // A batch of only duplicates still counts as the device's contact.
  Result<EventsRecorded> RecordEvents(EventsRequest batch) const;

  // Refuses a device id that is empty or longer than kMaxDeviceIDBytes (kErrDeviceIDRequired),
  // then records the device as online (best effort: Redis failures never fail a heartbeat), as
  // active on today's business day (required: its error fails the heartbeat) and its last
  // contact.
  Status RecordHeartbeat(const HeartbeatRequest& heartbeat) const;

  // Stores a player's feedback and returns the id of its row. Refusals in order:
  // kErrContentRequired, kErrFieldNotUTF8 (the first such field of kFeedbackTextFields), the
  // screenshot's own refusal (ScreenshotUpload::Store), the error of the row's insert (the
  // stored screenshot is removed again, since nothing would ever point at it). The cut fields
  // are cut to their limits above; the device's contact is recorded when the form named one.
  Result<std::uint64_t> SubmitFeedback(const FeedbackForm& form) const;

 private:
  // Logs a failed last-contact update; the request goes on.
  void touchDevice(std::string_view device_id, std::string_view app_version, std::string_view platform,
                   absl::Time at) const;

  ServiceParts parts_;
};

}  // namespace vardelle::ingest
