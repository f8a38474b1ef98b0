/*
 * Tests a status for an exact match in the known list and renders a feedback record as JSON, with
 * its times as text.
 */
#include "feedback/model.h"

#include <algorithm>

#include <boost/json/object.hpp>

namespace vardelle::feedback {

bool IsStatus(std::string_view status) {
  return std::find(kStatuses.begin(), kStatuses.end(), status) != kStatuses.end();
}

namespace {

std::string formatTime(absl::Time t) {
  const absl::TimeZone local = absl::LocalTimeZone();
  // The offset is looked up at t, not at the present moment: in London a winter time ends in Z, a
  // summer one in +01:00. Fractional seconds print only as far as needed, as in 03:04:05.5+08:00.
  const bool utc = local.At(t).offset == 0;
  return absl::FormatTime(utc ? "%Y-%m-%d%ET%H:%M:%E*SZ" : "%Y-%m-%d%ET%H:%M:%E*S%Ez", t, local);
}

}  // namespace

boost::json::value ToJSON(const Feedback& fb) {
  boost::json::object o;
  o["id"] = fb.id;
  o["device_id"] = fb.device_id;
  o["app_version"] = fb.app_version;
  o["platform"] = fb.platform;
  o["category"] = fb.category;
  o["content"] = fb.content;
  o["contact"] = fb.contact;
  o["save_summary"] = fb.save_summary;
  o["log_tail"] = fb.log_tail;
  o["screenshot_path"] = fb.screenshot_path;
  o["status"] = fb.status;
  o["admin_note"] = fb.admin_note;
  o["created_at"] = formatTime(fb.created_at);
  o["updated_at"] = formatTime(fb.updated_at);
  return o;
}

}  // namespace vardelle::feedback
