#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/time/time.h"
#include "feedback/repository.h"
#include "http/context.h"

// The feedback desk: administrators list, open and answer player feedback. The admin guards
// (token, role at most operator) run before it.
namespace vardelle::feedback {

inline constexpr std::int64_t kDefaultPage = 1;
inline constexpr std::int64_t kDefaultPageSize = 20;
inline constexpr std::int64_t kMaxPageSize = 100;

// The effective `page`: a decimal integer with an optional sign (beyond 64 bits it saturates);
// absent, unreadable text or a value of 0 or less gives 1.
std::int64_t pageOf(const std::optional<std::string>& param);
// The effective `page_size`: read like the page; absent or outside 1 to 100 gives 20.
std::int64_t pageSizeOf(const std::optional<std::string>& param);

// A path id: unsigned decimal digits only (leading zeros allowed) within 64 bits.
std::optional<std::uint64_t> parseID(std::string_view text);

struct ReplyRequest {
  std::string admin_name;  // required
  std::string content;     // required
};
// The reply body: nullopt unless it is one JSON object whose `admin_name` and `content` are
// strings of at least one byte. Other keys are ignored.
std::optional<ReplyRequest> decodeReply(std::string_view body);

// The `status` of a status-change body when it is a string of the status set; nullopt for
// anything else (invalid JSON, another type, a value outside the set).
std::optional<std::string> decodeStatus(std::string_view body);

// One note line: "[YYYY-MM-DD hh:mm:ss] name: content", the time of `now` in the business zone.
std::string replyLine(absl::Time now, std::string_view admin_name, std::string_view content);

// The five desk endpoints. Holds references only, so one instance serves all requests.
class Handler {
 public:
  // `upload_dir` is the directory the feedback intake stores screenshots in.
  Handler(Repository& repo, std::string upload_dir) : repo_(repo), upload_dir_(std::move(upload_dir)) {}

  // GET /admin/api/feedbacks?page&page_size&status&category&keyword -> {list, total, page,
  // page_size} with the effective page and page size.
  void List(http::Context& ctx);
  // GET /admin/api/feedbacks/:id -> the whole record.
  void Get(http::Context& ctx);
  // GET /admin/api/feedbacks/:id/screenshot: the stored image as a static file (conditional
  // requests and ranges honoured), no envelope.
  void Screenshot(http::Context& ctx);
  // POST /admin/api/feedbacks/:id/reply {admin_name, content}: appends one line to the note.
  void Reply(http::Context& ctx);
  // PUT /admin/api/feedbacks/:id/status {status}: sets the status; a missing row is success.
  void UpdateStatus(http::Context& ctx);

 private:
  Repository& repo_;
  std::string upload_dir_;
};

}  // namespace vardelle::feedback
