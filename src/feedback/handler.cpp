#include "feedback/handler.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "auth/identity.h"
#include "common/parse.h"
#include "http/static_files.h"
#include "response/response.h"
#include "timex/timex.h"

namespace vardelle::feedback {
namespace {

namespace json = boost::json;

constexpr std::string_view kInvalidID = "invalid id";
constexpr std::string_view kNotFound = "feedback not found";
constexpr std::string_view kNoScreenshot = "no screenshot";
constexpr std::string_view kInvalidScreenshotPath = "invalid screenshot path";
constexpr std::string_view kReplyFieldsRequired = "admin_name and content are required";
constexpr std::string_view kStatusRequired = "status must be one of: open, in_progress, resolved, ignored";
constexpr std::string_view kListFailed = "list feedbacks failed: ";
constexpr std::string_view kGetFailed = "get feedback failed: ";
constexpr std::string_view kReplyFailed = "reply failed: ";
constexpr std::string_view kUpdateStatusFailed = "update status failed: ";

std::optional<json::object> parseObject(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// A required field: a string of at least one byte.
bool readRequired(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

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

std::optional<std::uint64_t> parseID(std::string_view text) { return common::ParseUint64Digits(text); }

std::optional<ReplyRequest> decodeReply(std::string_view body) {
  std::optional<json::object> o = parseObject(body);
  ReplyRequest r;
  if (!o || !readRequired(*o, "admin_name", r.admin_name) || !readRequired(*o, "content", r.content)) {
    return std::nullopt;
  }
  return r;
}

std::optional<std::string> decodeStatus(std::string_view body) {
  std::optional<json::object> o = parseObject(body);
  std::string status;
  if (!o || !readRequired(*o, "status", status) || !IsStatus(status)) return std::nullopt;
  return status;
}

std::string replyLine(absl::Time now, std::string_view admin_name, std::string_view content) {
  std::string line = "[" + absl::FormatTime("%Y-%m-%d %H:%M:%S", now, timex::Loc()) + "] ";
  line.append(admin_name).append(": ").append(content);
  return line;
}

void Handler::List(http::Context& ctx) {
  const ListQuery query{
      .page = pageOf(ctx.Query("page")),
      .page_size = pageSizeOf(ctx.Query("page_size")),
      .status = ctx.Query("status").value_or(""),
      .category = ctx.Query("category").value_or(""),
      .keyword = ctx.Query("keyword").value_or(""),
  };
  Result<ListPage> page = repo_.List(query);
  if (!page.ok()) return response::InternalError(ctx, std::string(kListFailed) + page.error().message());
  json::array list;
  list.reserve(page->rows.size());
  for (const Feedback& fb : page->rows) list.push_back(ToJSON(fb));
  json::object data;
  data["list"] = std::move(list);
  data["total"] = page->total;
  data["page"] = query.page;
  data["page_size"] = query.page_size;
  response::Success(ctx, std::move(data));
}

void Handler::Get(http::Context& ctx) {
  const std::optional<std::uint64_t> id = parseID(ctx.Param("id"));
  if (!id) return response::BadRequest(ctx, kInvalidID);
  Result<Feedback> fb = repo_.GetByID(*id);
  if (!fb.ok()) {
    if (fb.error().Is(kErrFeedbackNotFound)) return response::BadRequest(ctx, kNotFound);
    return response::InternalError(ctx, std::string(kGetFailed) + fb.error().message());
  }
  response::Success(ctx, ToJSON(*fb));
}

void Handler::Screenshot(http::Context& ctx) {
  const std::optional<std::uint64_t> id = parseID(ctx.Param("id"));
  if (!id) return response::BadRequest(ctx, kInvalidID);
  Result<Feedback> fb = repo_.GetByID(*id);
  if (!fb.ok()) {
    if (fb.error().Is(kErrFeedbackNotFound)) return response::NotFound(ctx, kNotFound);
    return response::InternalError(ctx, std::string(kGetFailed) + fb.error().message());
  }
  const std::string& name = fb->screenshot_path;
  if (name.empty()) return response::NotFound(ctx, kNoScreenshot);
  // Only a bare name inside the upload directory: no separators, and neither "." nor "..".
  if (!http::IsBareName(name)) return response::BadRequest(ctx, kInvalidScreenshotPath);
  if (Status served = http::ServeFile(ctx, upload_dir_, name); !served.ok()) {
    response::BadRequest(ctx, kInvalidScreenshotPath);
  }
}

void Handler::Reply(http::Context& ctx) {
  const std::optional<std::uint64_t> id = parseID(ctx.Param("id"));
  if (!id) return response::BadRequest(ctx, kInvalidID);
  const http::Request& request = ctx.request();
  std::optional<ReplyRequest> req = request.body_exceeded ? std::nullopt : decodeReply(request.body);
  if (!req) return response::BadRequest(ctx, kReplyFieldsRequired);
  // Looked up first for its not-found answer; the append itself needs no earlier note.
  if (Result<Feedback> fb = repo_.GetByID(*id); !fb.ok()) {
    if (fb.error().Is(kErrFeedbackNotFound)) return response::BadRequest(ctx, kNotFound);
    return response::InternalError(ctx, std::string(kGetFailed) + fb.error().message());
  }
  // The line is signed by the signed-in administrator; the body's admin_name is ignored, so
  // nobody can write in another's name.
  const std::string* author = ctx.GetAs<std::string>(auth::kAdminNameKey);
  if (author == nullptr) return response::Unauthorized(ctx, "unauthorized");
  const std::string line = replyLine(timex::Now(), *author, req->content);
  if (Status s = repo_.AppendAdminNote(*id, line); !s.ok()) {
    return response::InternalError(ctx, std::string(kReplyFailed) + s.error().message());
  }
  response::SuccessNoData(ctx);
}

void Handler::UpdateStatus(http::Context& ctx) {
  const std::optional<std::uint64_t> id = parseID(ctx.Param("id"));
  if (!id) return response::BadRequest(ctx, kInvalidID);
  const http::Request& request = ctx.request();
  std::optional<std::string> status = request.body_exceeded ? std::nullopt : decodeStatus(request.body);
  if (!status) return response::BadRequest(ctx, kStatusRequired);
  if (Status s = repo_.UpdateStatus(*id, *status); !s.ok()) {
    return response::InternalError(ctx, std::string(kUpdateStatusFailed) + s.error().message());
  }
  response::SuccessNoData(ctx);
}

}  // namespace vardelle::feedback
