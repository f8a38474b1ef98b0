#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "feedback/service.h"
#include "http/context.h"
#include "response/response.h"

// The feedback desk: administrators list, open and answer player feedback. The admin guards
// (token, role at most operator) run before it.
namespace vardelle::feedback {

// Refusals of the requests' reading.
inline constexpr ErrorKind kErrInvalidID{"invalid id", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrReplyFieldsRequired{"admin_name and content are required",
                                                   ErrorCategory::kInvalidInput};

// A path id: unsigned decimal digits only (leading zeros allowed) within 64 bits.
std::optional<std::uint64_t> parseID(std::string_view text);

struct ReplyRequest {
  std::string admin_name;  // required
  std::string content;     // required
};
// The reply body: nullopt unless it is one JSON object whose `admin_name` and `content` are
// strings of at least one byte. Other keys are ignored.
std::optional<ReplyRequest> decodeReply(std::string_view body);

// The `status` of a status-change body when it is a string of at least one byte; nullopt for
// anything else (invalid JSON, another type). Whether it is a status is the service's rule.
std::optional<std::string> decodeStatus(std::string_view body);

// The five desk endpoints: read the request, call the service, answer. A refusal is answered
// by its category and text unless the operation's Answers say otherwise; a storage failure is
// 500 with the operation's message and the store's text after it. Holds a reference and the
// directory name only, so one instance serves all requests.
class Handler {
 public:
  // `upload_dir` is the directory the feedback intake stores screenshots in.
  Handler(const Service& service, std::string upload_dir)
      : service_(service), upload_dir_(std::move(upload_dir)) {}

  // GET /admin/api/feedbacks?page&page_size&status&category&keyword -> {list, total, page,
  // page_size} with the effective page and page size.
  void List(http::Context& ctx);
  static constexpr response::Answers kListAnswers{.failure = "list feedbacks failed: ",
                                                  .cause = response::Cause::kAppended};
  // GET /admin/api/feedbacks/:id -> the whole record.
  void Get(http::Context& ctx);
  static constexpr response::Answers kGetAnswers{.failure = "get feedback failed: ",
                                                 .cause = response::Cause::kAppended,
                                                 .overrides = {{kErrFeedbackNotFound, 400}}};
  // GET /admin/api/feedbacks/:id/screenshot: the stored image as a static file (conditional
  // requests and ranges honoured), no envelope. A file that cannot be served is
  // kErrInvalidScreenshotPath.
  void Screenshot(http::Context& ctx);
  static constexpr response::Answers kScreenshotAnswers{.failure = "get feedback failed: ",
                                                        .cause = response::Cause::kAppended};
  // POST /admin/api/feedbacks/:id/reply {admin_name, content}: appends one line to the note.
  void Reply(http::Context& ctx);
  // The service names the step of a storage failure.
  static constexpr response::Answers kReplyAnswers{.overrides = {{kErrFeedbackNotFound, 400}}};
  // PUT /admin/api/feedbacks/:id/status {status}: sets the status; a missing row is success.
  void UpdateStatus(http::Context& ctx);
  static constexpr response::Answers kUpdateStatusAnswers{.failure = "update status failed: ",
                                                          .cause = response::Cause::kAppended};

 private:
  const Service& service_;
  std::string upload_dir_;
};

}  // namespace vardelle::feedback
