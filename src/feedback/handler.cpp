#include "feedback/handler.h"

#include <charconv>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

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

// A decimal integer with an optional sign; beyond the 64-bit range it saturates. nullopt for
// any other text.
std::optional<std::int64_t> parseInteger(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec == std::errc::result_out_of_range) magnitude = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMaxMagnitude = static_cast<std::uint64_t>(kMax);
  if (negative) return magnitude > kMaxMagnitude ? kMin : -static_cast<std::int64_t>(magnitude);
  return magnitude > kMaxMagnitude ? kMax : static_cast<std::int64_t>(magnitude);
}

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
  const std::int64_t page = parseInteger(*param).value_or(0);
  return page <= 0 ? kDefaultPage : page;
}

std::int64_t pageSizeOf(const std::optional<std::string>& param) {
  if (!param) return kDefaultPageSize;
  const std::int64_t size = parseInteger(*param).value_or(0);
  return size < 1 || size > kMaxPageSize ? kDefaultPageSize : size;
}

std::optional<std::uint64_t> parseID(std::string_view text) {
  // from_chars takes no sign for unsigned types and reports overflow; the whole text must be
  // digits.
  std::uint64_t id = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, id);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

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
  const std::string line = replyLine(timex::Now(), req->admin_name, req->content);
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
