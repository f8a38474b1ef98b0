#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "common/result.h"
#include "feedback/model.h"
#include "feedback/repository.h"

// The rules of the feedback desk: paging of the list, the screenshot a record may show, the
// signed reply lines and the status set.
namespace vardelle::feedback {

inline constexpr std::int64_t kDefaultPage = 1;
inline constexpr std::int64_t kDefaultPageSize = 20;
inline constexpr std::int64_t kMaxPageSize = 100;

// Refusals of the desk operations; the handler chooses the answer for each.
inline constexpr ErrorKind kErrNoScreenshot{"no screenshot", ErrorCategory::kNotFound};
// The stored screenshot name is not a bare file name, or the file cannot be served.
inline constexpr ErrorKind kErrInvalidScreenshotPath{"invalid screenshot path", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrInvalidStatus{"status must be one of: open, in_progress, resolved, ignored",
                                             ErrorCategory::kInvalidInput};
// A reply without a signed-in administrator to sign it.
inline constexpr ErrorKind kErrNoAuthor{"unauthorized", ErrorCategory::kUnauthenticated};

// The effective `page`: a decimal integer with an optional sign (beyond 64 bits it saturates);
// absent, unreadable text or a value of 0 or less gives 1.
std::int64_t pageOf(const std::optional<std::string>& param);
// The effective `page_size`: read like the page; absent or outside 1 to 100 gives 20.
std::int64_t pageSizeOf(const std::optional<std::string>& param);

// One note line: "[YYYY-MM-DD hh:mm:ss] name: content", the time of `now` in the business zone.
std::string replyLine(absl::Time now, std::string_view admin_name, std::string_view content);

// The list's parameters as the request gave them.
struct ListRequest {
  std::optional<std::string> page;
  std::optional<std::string> page_size;
  std::string status;
  std::string category;
  std::string keyword;
};

// One page of the list, with the effective page and page size it was read at.
struct ListResult {
  // Newest first.
  std::vector<Feedback> rows;
  // Rows matching the filters, over all pages.
  std::int64_t total = 0;
  std::int64_t page = kDefaultPage;
  std::int64_t page_size = kDefaultPageSize;
};

// The desk operations over the feedback store. Holds only a reference, so one instance serves
// all requests. Besides the refusals below, every operation may return a storage error: as it
// is, except from Reply (see there).
class Service {
 public:
  explicit Service(Repository& repo) : repo_(repo) {}

  // The page of the list at the effective page and page size (pageOf, pageSizeOf).
  Result<ListResult> List(const ListRequest& request) const;

  // The whole record, or kErrFeedbackNotFound.
  Result<Feedback> Get(std::uint64_t id) const;

  // The bare file name of the record's screenshot inside the upload directory. Refusals in
  // order: kErrFeedbackNotFound, kErrNoScreenshot, kErrInvalidScreenshotPath (a stored name with
  // a separator, or "." or "..": nothing outside the directory is ever served).
  Result<std::string> ScreenshotName(std::uint64_t id) const;

  // Appends a reply line (replyLine, now) signed by `author`, the signed-in administrator, to
  // the record's note. Refusals in order: kErrFeedbackNotFound, kErrNoAuthor (no author). The
  // record is looked up first for its refusal; the append itself needs no earlier note. A
  // storage error has the step that failed in front of its text: "get feedback failed: " or
  // "reply failed: ".
  Status Reply(std::uint64_t id, const std::string* author, std::string_view content) const;

  // Sets the status: kErrInvalidStatus unless it is exactly one of kStatuses. An id without a
  // row changes nothing and succeeds.
  Status UpdateStatus(std::uint64_t id, std::string_view status) const;

 private:
  Repository& repo_;
};

}  // namespace vardelle::feedback
