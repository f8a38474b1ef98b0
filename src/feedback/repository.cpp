/*
 * Runs the feedback operations as SQL on the game database, with every value bound as a parameter
 * and the statement text taken from constants. Reads share one column list and readRow, so the two
 * must agree on order. List sends a count and then a page query built from the same filter text
 * and parameters. Writes take their times from timex::Now() in this process, not from the database
 * clock. A database error ends the operation early and goes back to the caller.
 */
#include "feedback/repository.h"

#include <utility>

#include "timex/timex.h"

namespace vardelle::feedback {
namespace {

// Thirteen columns, thirteen placeholders, in the order in which Create binds its values. `id` is
// left out because the table assigns it.
constexpr std::string_view kInsertFeedback =
    "INSERT INTO feedbacks (device_id, app_version, platform, category, content, contact, "
    "save_summary, log_tail, screenshot_path, status, admin_note, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The columns of Feedback in field order, as readRow reads them.
#define FEEDBACK_COLUMNS                                                                       \
  "id, device_id, app_version, platform, category, content, contact, save_summary, log_tail, " \
  "screenshot_path, status, admin_note, created_at, updated_at"

constexpr std::string_view kSelectByID =
    "SELECT " FEEDBACK_COLUMNS " FROM feedbacks WHERE id = ? ORDER BY id LIMIT 1";

// The list statements are joined from these fixed texts only.
constexpr std::string_view kCountHead = "SELECT COUNT(*) FROM feedbacks";
constexpr std::string_view kListHead = "SELECT " FEEDBACK_COLUMNS " FROM feedbacks";
constexpr std::string_view kWhere = " WHERE ";
constexpr std::string_view kAnd = " AND ";
// Exact matches: the plain comparison can use the column's index, the binary one keeps out
// values that only the case- and accent-insensitive collation finds equal ("Open", "bug ").
constexpr std::string_view kStatusIs = "status = ? AND BINARY status = ?";
constexpr std::string_view kCategoryIs = "category = ? AND BINARY category = ?";
constexpr std::string_view kContentLike = "content LIKE ?";
// Ids grow with each insert, so sorting by the primary key puts the newest first and gives a
// strict order; created_at plays no part.
constexpr std::string_view kNewestFirst = " ORDER BY id DESC LIMIT ?";
constexpr std::string_view kOffset = " OFFSET ?";

#undef FEEDBACK_COLUMNS

constexpr std::string_view kUpdateStatus = "UPDATE feedbacks SET status = ?, updated_at = ? WHERE id = ?";
constexpr std::string_view kUpdateAdminNote =
    "UPDATE feedbacks SET admin_note = ?, updated_at = ? WHERE id = ?";
// One statement, so the row lock orders concurrent replies and none overwrites another.
constexpr std::string_view kAppendAdminNote =
    "UPDATE feedbacks SET admin_note = IF(admin_note IS NULL OR admin_note = '', ?, "
    "CONCAT(admin_note, ?)), updated_at = ? WHERE id = ?";

// The numbers are positions in FEEDBACK_COLUMNS, 0 to 13. A column put in the middle there shifts
// every later index here.
Feedback readRow(const database::Row& r) {
  return Feedback{
      .id = r.Uint64(0),
      .device_id = r.String(1),
      .app_version = r.String(2),
      .platform = r.String(3),
      .category = r.String(4),
      .content = r.String(5),
      .contact = r.String(6),
      .save_summary = r.String(7),
      .log_tail = r.String(8),
      .screenshot_path = r.String(9),
      .status = r.String(10),
      .admin_note = r.String(11),
      .created_at = r.Time(12),
      .updated_at = r.Time(13),
  };
}

}  // namespace

Result<std::uint64_t> Repository::Create(Feedback& fb) {
  // The INSERT binds the status explicitly, so the column's default would not step in for an empty
  // string.
  if (fb.status.empty()) fb.status = kStatusOpen;
  // One clock reading serves both fields, so they are equal when both were unset. The defaults go
  // into the caller's record before the INSERT and stay there if it fails.
  const absl::Time now = timex::Now();
  if (fb.created_at == absl::Time()) fb.created_at = now;
  if (fb.updated_at == absl::Time()) fb.updated_at = now;
  VARDELLE_ASSIGN_OR_RETURN(
      database::ExecResult r,
      db_.Exec(kInsertFeedback, {fb.device_id, fb.app_version, fb.platform, fb.category, fb.content,
                                 fb.contact, fb.save_summary, fb.log_tail, fb.screenshot_path,
                                 fb.status, fb.admin_note, fb.created_at, fb.updated_at}));
  fb.id = r.last_insert_id;
  return fb.id;
}

Result<ListPage> Repository::List(const ListQuery& query) {
  // These bounds also keep the offset computed below from going negative.
  if (query.page < 1 || query.page_size < 1) {
    return Error("feedback: page and page size must be at least 1");
  }
  std::string where;
  database::Params params;
  // Adds a filter's text and its values together, so placeholders and parameters stay in step. The
  // first filter is led by WHERE, later ones by AND: status plus keyword gives " WHERE status = ?
  // AND BINARY status = ? AND content LIKE ?" with three values.
  auto add = [&](std::string_view clause, std::initializer_list<database::Value> values) {
    where.append(where.empty() ? kWhere : kAnd).append(clause);
    params.insert(params.end(), values);
  };
  if (!query.status.empty()) add(kStatusIs, {query.status, query.status});
  if (!query.category.empty()) add(kCategoryIs, {query.category, query.category});
  if (!query.keyword.empty()) add(kContentLike, {"%" + query.keyword + "%"});

  // The count must run before the limit and offset join `params`, as its text has no placeholders
  // for them.
  VARDELLE_ASSIGN_OR_RETURN(std::optional<database::Row> count,
                            db_.QueryRow(std::string(kCountHead) + where, params));
  ListPage page;
  page.total = count ? count->Int64(0) : 0;

  std::int64_t offset = 0;
  // Page 3 of size 20 gives offset 40. On overflow the page goes back with its total and no rows.
  if (__builtin_mul_overflow(query.page - 1, query.page_size, &offset)) return page;
  std::string sql = std::string(kListHead) + where + std::string(kNewestFirst);
  // Limit first, then offset, as in the SQL text. The first page has offset 0 and needs no OFFSET
  // clause.
  params.emplace_back(query.page_size);
  if (offset != 0) {
    sql.append(kOffset);
    params.emplace_back(offset);
  }
  VARDELLE_ASSIGN_OR_RETURN(std::vector<database::Row> rows, db_.Query(sql, params));
  page.rows.reserve(rows.size());
  for (const database::Row& r : rows) page.rows.push_back(readRow(r));
  return page;
}

Result<Feedback> Repository::GetByID(std::uint64_t id) {
  VARDELLE_ASSIGN_OR_RETURN(std::optional<database::Row> row, db_.QueryRow(kSelectByID, {id}));
  if (!row) return kErrFeedbackNotFound;
  return readRow(*row);
}

Status Repository::UpdateStatus(std::uint64_t id, std::string_view status) {
  VARDELLE_TRY(db_.Exec(kUpdateStatus, {status, timex::Now(), id}));
  return Status::Ok();
}

Status Repository::UpdateAdminNote(std::uint64_t id, std::string_view note) {
  VARDELLE_TRY(db_.Exec(kUpdateAdminNote, {note, timex::Now(), id}));
  return Status::Ok();
}

Status Repository::AppendAdminNote(std::uint64_t id, std::string_view line) {
  // Both forms of the line are bound and the SQL picks one: "b" added to an empty note gives "b",
  // added to "a" it gives "a", a line feed and "b".
  VARDELLE_TRY(db_.Exec(kAppendAdminNote, {line, "\n" + std::string(line), timex::Now(), id}));
  return Status::Ok();
}

}  // namespace vardelle::feedback
