#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "database/mysql.h"
#include "feedback/model.h"

namespace vardelle::feedback {

// The status every new feedback starts with.
inline constexpr std::string_view kStatusOpen = "open";

// GetByID found no row with that id.
inline constexpr ErrorKind kErrFeedbackNotFound{"feedback not found", ErrorCategory::kNotFound};

// One page of the desk's list. Empty filters select everything; status and category match
// byte for byte; the keyword is a substring of `content` whose `%` and `_` act as wildcards.
struct ListQuery {
  std::int64_t page = 1;        // at least 1
  std::int64_t page_size = 20;  // at least 1
  std::string status;
  std::string category;
  std::string keyword;
};

struct ListPage {
  // Newest first.
  std::vector<Feedback> rows;
  // Rows matching the filters, over all pages.
  std::int64_t total = 0;
};

// The store of `feedbacks` on the game database. Shared by all requests; each operation is one
// statement. Values are not checked here.
class Repository {
 public:
  explicit Repository(database::MySQL& game_db) : db_(game_db) {}

  // Inserts `fb` as a new row and returns its id, also written to `fb.id`. An empty status
  // becomes "open"; created_at and updated_at left at their default (the Unix epoch) become
  // the current time. The database error unchanged.
  Result<std::uint64_t> Create(Feedback& fb);

  // The matching rows of one page, newest first, and the count of all matching rows (two
  // statements, no transaction). A page whose offset leaves the signed 64-bit range is empty;
  // the total is still counted. A page or page size below 1 is refused.
  Result<ListPage> List(const ListQuery& query);

  // The row with this id, or kErrFeedbackNotFound.
  Result<Feedback> GetByID(std::uint64_t id);

  // Sets `status` and `updated_at`; an id without a row is no error.
  Status UpdateStatus(std::uint64_t id, std::string_view status);

  // Replaces `admin_note` with `note` and sets `updated_at`; an id without a row is no error.
  Status UpdateAdminNote(std::uint64_t id, std::string_view note);

  // Appends `line` to `admin_note` in one statement (after a line feed unless the note is
  // empty), so that replies arriving together all keep their line; sets `updated_at`. An id
  // without a row is no error.
  Status AppendAdminNote(std::uint64_t id, std::string_view line);

 private:
  database::MySQL& db_;
};

}  // namespace vardelle::feedback
