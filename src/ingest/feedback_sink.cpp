/*
 * A multipart body is cut at its limit and fed to the parser piece by piece, and the parser calls
 * back into the same object for each part. The start of a part chooses a target, and its data and
 * end follow that choice. Outcome closes the parse and gives the verdict; a failed form loses its
 * screenshot.
 */
#include "ingest/feedback_sink.h"

#include <algorithm>
#include <utility>

namespace vardelle::ingest {
namespace {

constexpr std::string_view kScreenshotField = "screenshot";

// The position of `name` in kFeedbackTextFields, or its size.
std::size_t FieldIndex(std::string_view name) {
  return static_cast<std::size_t>(std::find(kFeedbackTextFields.begin(), kFeedbackTextFields.end(), name) -
                                  kFeedbackTextFields.begin());
}

}  // namespace

FeedbackSink::FeedbackSink(std::string_view content_type, ScreenshotOptions screenshot, std::size_t body_limit)
    : options_(std::move(screenshot)), body_limit_(body_limit), parser_(content_type, *this) {}

bool FeedbackSink::Write(std::string_view bytes) {
  // received_ never passes body_limit_, so the subtraction cannot wrap. With a limit of 10, 8
  // bytes received and 5 arriving, 2 are parsed.
  if (bytes.size() > body_limit_ - received_) {
    bytes = bytes.substr(0, body_limit_ - received_);
    exceeded_ = true;
  }
  received_ += bytes.size();
  if (!parser_.Write(bytes).ok()) {
    screenshot_.reset();  // its file goes at once
    return false;
  }
  // Past the limit only an epilogue may follow a complete form.
  return !exceeded_ || parser_.complete();
}

void FeedbackSink::Finish() { (void)Outcome(false); }

Status FeedbackSink::Outcome(bool body_exceeded) {
  // Reached twice when Finish() precedes the handler's call.
  Status s = parser_.Finish(exceeded_ || body_exceeded);
  if (!s.ok()) screenshot_.reset();
  return s;
}

std::string_view FeedbackSink::Value(std::string_view name) const {
  const std::size_t i = FieldIndex(name);
  return i < values_.size() && values_[i] ? std::string_view(*values_[i]) : std::string_view();
}

std::size_t FeedbackSink::memory_bytes() const {
  std::size_t bytes = parser_.held_bytes();
  for (const std::optional<std::string>& value : values_) bytes += value ? value->size() : 0;
  return bytes;
}

Status FeedbackSink::OnPartBegin(const http::PartHead& head, std::size_t) {
  target_ = Target::kNone;
  if (head.is_file()) {
    if (head.name == kScreenshotField && !screenshot_) {
      screenshot_ = std::make_unique<ScreenshotUpload>(options_);
      target_ = Target::kScreenshot;
    }
    return Status::Ok();
  }
  const std::size_t i = FieldIndex(head.name);
  // A repeated field is dropped, even if its first value was empty.
  if (i < values_.size() && !values_[i]) {
    // values_ is a fixed array, so the pointer stays valid until the part ends.
    text_ = &values_[i].emplace();
    target_ = Target::kText;
  }
  return Status::Ok();
}

Status FeedbackSink::OnPartData(std::string_view bytes) {
  switch (target_) {
    case Target::kText:
      text_->append(bytes);
      break;
    case Target::kScreenshot:
      screenshot_->Write(bytes);
      break;
    case Target::kNone:
      break;
  }
  return Status::Ok();
}

Status FeedbackSink::OnPartEnd(std::size_t) {
  if (target_ == Target::kScreenshot) screenshot_->Finish();
  target_ = Target::kNone;
  text_ = nullptr;
  return Status::Ok();
}

}  // namespace vardelle::ingest
