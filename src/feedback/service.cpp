#include "feedback/service.h"

#include <utility>

#include "common/parse.h"
#include "http/static_files.h"
#include "timex/timex.h"

namespace vardelle::feedback {
namespace {

constexpr std::string_view kListFailed = "list feedbacks failed: ";
constexpr std::string_view kGetFailed = "get feedback failed: ";
constexpr std::string_view kReplyFailed = "reply failed: ";
constexpr std::string_view kUpdateStatusFailed = "update status failed: ";

// A refusal of the store as it is, a storage failure with the step in front.
Error lookupError(const Error& err) { return err.Is(kErrFeedbackNotFound) ? err : err.Wrap(kGetFailed); }

}  // namespace

std::int64_t pageOf(const std::optional<std::string>& param) {
  if (!param) return kDefaultPage;
  // Beyond 64 bits it is still a (very large) page, not text.
  const std::int64_t page = common::ParseInt64Clamped(*param).value_or(0);
  return page <= 0 ? kDefaultPage : page;
}

std::int64_t pageSizeOf(const std::optional<std::string>& param) {
  if (!param) return kDefaultPageSize;
  const std::int64_t size = common::ParseInt64Clamped(*param).value_or(0);
  return size < 1 || size > kMaxPageSize ? kDefaultPageSize : size;
}

std::string replyLine(absl::Time now, std::string_view admin_name, std::string_view content) {
  std::string line = "[" + absl::FormatTime("%Y-%m-%d %H:%M:%S", now, timex::Loc()) + "] ";
  line.append(admin_name).append(": ").append(content);
  return line;
}

Result<ListResult> Service::List(const ListRequest& request) const {
  const ListQuery query{
      .page = pageOf(request.page),
      .page_size = pageSizeOf(request.page_size),
      .status = request.status,
      .category = request.category,
      .keyword = request.keyword,
  };
  Result<ListPage> page = repo_.List(query);
  if (!page.ok()) return page.error().Wrap(kListFailed);
  return ListResult{
      .rows = std::move(page->rows),
      .total = page->total,
      .page = query.page,
      .page_size = query.page_size,
  };
}

Result<Feedback> Service::Get(std::uint64_t id) const {
  Result<Feedback> fb = repo_.GetByID(id);
  if (!fb.ok()) return lookupError(fb.error());
  return fb;
}

Result<std::string> Service::ScreenshotName(std::uint64_t id) const {
  Result<Feedback> fb = repo_.GetByID(id);
  if (!fb.ok()) return lookupError(fb.error());
  std::string& name = fb->screenshot_path;
  if (name.empty()) return kErrNoScreenshot;
  // Only a bare name inside the upload directory: no separators, and neither "." nor "..".
  if (!http::IsBareName(name)) return kErrInvalidScreenshotPath;
  return std::move(name);
}

Status Service::Reply(std::uint64_t id, const std::string* author, std::string_view content) const {
  if (Result<Feedback> fb = repo_.GetByID(id); !fb.ok()) return lookupError(fb.error());
  // The line is signed by the signed-in administrator, never by a name the client sent, so
  // nobody can write in another's name.
  if (author == nullptr) return kErrNoAuthor;
  if (Status s = repo_.AppendAdminNote(id, replyLine(timex::Now(), *author, content)); !s.ok()) {
    return s.error().Wrap(kReplyFailed);
  }
  return Status::Ok();
}

Status Service::UpdateStatus(std::uint64_t id, std::string_view status) const {
  if (!IsStatus(status)) return kErrInvalidStatus;
  if (Status s = repo_.UpdateStatus(id, status); !s.ok()) return s.error().Wrap(kUpdateStatusFailed);
  return Status::Ok();
}

}  // namespace vardelle::feedback
