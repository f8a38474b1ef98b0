#include "feedback/service.h"

#include <utility>

#include "common/parse.h"
#include "http/static_files.h"
#include "timex/timex.h"

namespace vardelle::feedback {
namespace {

// The steps of a reply that can fail in the store, in front of the store's text.
constexpr std::string_view kReplyLookupFailed = "get feedback failed: ";
constexpr std::string_view kReplyAppendFailed = "reply failed: ";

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
  VARDELLE_ASSIGN_OR_RETURN(ListPage page, repo_.List(query));
  return ListResult{
      .rows = std::move(page.rows),
      .total = page.total,
      .page = query.page,
      .page_size = query.page_size,
  };
}

Result<Feedback> Service::Get(std::uint64_t id) const { return repo_.GetByID(id); }

Result<std::string> Service::ScreenshotName(std::uint64_t id) const {
  VARDELLE_ASSIGN_OR_RETURN(Feedback fb, repo_.GetByID(id));
  std::string& name = fb.screenshot_path;
  if (name.empty()) return kErrNoScreenshot;
  // Only a bare name inside the upload directory: no separators, and neither "." nor "..".
  if (!http::IsBareName(name)) return kErrInvalidScreenshotPath;
  return std::move(name);
}

Status Service::Reply(std::uint64_t id, const std::string* author, std::string_view content) const {
  if (Result<Feedback> fb = repo_.GetByID(id); !fb.ok()) {
    return fb.error().Is(kErrFeedbackNotFound) ? fb.error() : fb.error().Wrap(kReplyLookupFailed);
  }
  // The line is signed by the signed-in administrator, never by a name the client sent, so
  // nobody can write in another's name.
  if (author == nullptr) return kErrNoAuthor;
  if (Status s = repo_.AppendAdminNote(id, replyLine(timex::Now(), *author, content)); !s.ok()) {
    return s.error().Wrap(kReplyAppendFailed);
  }
  return Status::Ok();
}

Status Service::UpdateStatus(std::uint64_t id, std::string_view status) const {
  if (!IsStatus(status)) return kErrInvalidStatus;
  return repo_.UpdateStatus(id, status);
}

}  // namespace vardelle::feedback
