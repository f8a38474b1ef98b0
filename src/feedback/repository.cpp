#include "feedback/repository.h"

#include "timex/timex.h"

namespace vardelle::feedback {
namespace {

constexpr std::string_view kInsertFeedback =
    "INSERT INTO feedbacks (device_id, app_version, platform, category, content, contact, "
    "save_summary, log_tail, screenshot_path, status, admin_note, created_at, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace

Result<std::uint64_t> Repository::Create(Feedback& fb) {
  if (fb.status.empty()) fb.status = kStatusOpen;
  const absl::Time now = timex::Now();
  if (fb.created_at == absl::Time()) fb.created_at = now;
  if (fb.updated_at == absl::Time()) fb.updated_at = now;
  Result<database::ExecResult> r =
      db_.Exec(kInsertFeedback, {fb.device_id, fb.app_version, fb.platform, fb.category, fb.content,
                                 fb.contact, fb.save_summary, fb.log_tail, fb.screenshot_path,
                                 fb.status, fb.admin_note, fb.created_at, fb.updated_at});
  if (!r.ok()) return r.error();
  fb.id = r->last_insert_id;
  return fb.id;
}

}  // namespace vardelle::feedback
