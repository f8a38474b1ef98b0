#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/context.h"
#include "http/multipart.h"
#include "ingest/screenshot.h"

namespace vardelle::ingest {

// The text fields of a feedback form that the intake reads.
inline constexpr std::array<std::string_view, 8> kFeedbackTextFields = {
    "content", "device_id", "app_version", "platform", "category", "contact", "save_summary", "log_tail"};

// The body of a feedback form, taken as it arrives. Of each text field in kFeedbackTextFields
// the first value is kept in memory (the body limit bounds them all); the first file part named
// "screenshot" goes to a ScreenshotUpload, so that its bytes are on disk, not in memory;
// everything else is dropped as it passes.
class FeedbackSink : public http::BodySink, private http::MultipartReceiver {
 public:
  // `content_type` is the request's Content-Type; at most `body_limit` bytes are parsed.
  FeedbackSink(std::string_view content_type, ScreenshotOptions screenshot, std::size_t body_limit);

  // BodySink: false once the form is known to be unreadable or the limit is passed.
  bool Write(std::string_view bytes) override;
  void Finish() override;
  // Bytes of the body held in memory: the kept text values and what the parser holds back.
  std::size_t memory_bytes() const override;

  // Whether the form was read whole: kErrBodyTooLarge when it needs more bytes than the limit
  // (`body_exceeded`: the server saw more than the limit), one of the invalid-form kinds of
  // http/multipart.h otherwise.
  Status Outcome(bool body_exceeded);
  // The first value of a field of kFeedbackTextFields; empty when the form had none.
  std::string_view Value(std::string_view name) const;
  // The screenshot part, or nullptr when the form had none.
  ScreenshotUpload* screenshot() { return screenshot_.get(); }

 private:
  // MultipartReceiver
  Status OnPartBegin(const http::PartHead& head, std::size_t offset) override;
  Status OnPartData(std::string_view bytes) override;
  Status OnPartEnd(std::size_t offset) override;

  enum class Target { kNone, kText, kScreenshot };

  ScreenshotOptions options_;
  std::size_t body_limit_;
  std::size_t received_ = 0;
  bool exceeded_ = false;
  http::MultipartParser parser_;
  std::array<std::optional<std::string>, kFeedbackTextFields.size()> values_;
  std::unique_ptr<ScreenshotUpload> screenshot_;
  Target target_ = Target::kNone;
  std::string* text_ = nullptr;  // the value being read, for kText
};

}  // namespace vardelle::ingest
