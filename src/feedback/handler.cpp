#include "feedback/handler.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "auth/identity.h"
#include "common/parse.h"
#include "http/static_files.h"
#include "response/response.h"

namespace vardelle::feedback {
namespace {

namespace json = boost::json;

constexpr std::string_view kInvalidID = "invalid id";
constexpr std::string_view kReplyFieldsRequired = "admin_name and content are required";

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
  if (!o || !readRequired(*o, "status", status)) return std::nullopt;
  return status;
}

void Handler::List(http::Context& ctx) {
  Result<ListResult> page = service_.List({
      .page = ctx.Query("page"),
      .page_size = ctx.Query("page_size"),
      .status = ctx.Query("status").value_or(""),
      .category = ctx.Query("category").value_or(""),
      .keyword = ctx.Query("keyword").value_or(""),
  });
  if (!page.ok()) return response::InternalError(ctx, page.error().message());
  json::array list;
  list.reserve(page->rows.size());
  for (const Feedback& fb : page->rows) list.push_back(ToJSON(fb));
  json::object data;
  data["list"] = std::move(list);
  data["total"] = page->total;
  data["page"] = page->page;
  data["page_size"] = page->page_size;
  response::Success(ctx, std::move(data));
}

void Handler::Get(http::Context& ctx) {
  const std::optional<std::uint64_t> id = parseID(ctx.Param("id"));
  if (!id) return response::BadRequest(ctx, kInvalidID);
  Result<Feedback> fb = service_.Get(*id);
  if (!fb.ok()) {
    if (fb.error().Is(kErrFeedbackNotFound)) return response::BadRequest(ctx, fb.error().message());
    return response::InternalError(ctx, fb.error().message());
  }
  response::Success(ctx, ToJSON(*fb));
}

void Handler::Screenshot(http::Context& ctx) {
  const std::optional<std::uint64_t> id = parseID(ctx.Param("id"));
  if (!id) return response::BadRequest(ctx, kInvalidID);
  Result<std::string> name = service_.ScreenshotName(*id);
  if (!name.ok()) {
    const Error& err = name.error();
    if (err.Is(kErrFeedbackNotFound) || err.Is(kErrNoScreenshot)) return response::NotFound(ctx, err.message());
    if (err.Is(kErrInvalidScreenshotPath)) return response::BadRequest(ctx, err.message());
    return response::InternalError(ctx, err.message());
  }
  if (Status served = http::ServeFile(ctx, upload_dir_, *name); !served.ok()) {
    response::BadRequest(ctx, kErrInvalidScreenshotPath.text);
  }
}

void Handler::Reply(http::Context& ctx) {
  const std::optional<std::uint64_t> id = parseID(ctx.Param("id"));
  if (!id) return response::BadRequest(ctx, kInvalidID);
  const http::Request& request = ctx.request();
  std::optional<ReplyRequest> req = request.body_exceeded ? std::nullopt : decodeReply(request.body);
  if (!req) return response::BadRequest(ctx, kReplyFieldsRequired);
  // The body's admin_name is ignored: the line is signed by the signed-in administrator.
  const Status s = service_.Reply(*id, ctx.GetAs<std::string>(auth::kAdminNameKey), req->content);
  if (!s.ok()) {
    const Error& err = s.error();
    if (err.Is(kErrFeedbackNotFound)) return response::BadRequest(ctx, err.message());
    if (err.Is(kErrNoAuthor)) return response::Unauthorized(ctx, err.message());
    return response::InternalError(ctx, err.message());
  }
  response::SuccessNoData(ctx);
}

void Handler::UpdateStatus(http::Context& ctx) {
  const std::optional<std::uint64_t> id = parseID(ctx.Param("id"));
  if (!id) return response::BadRequest(ctx, kInvalidID);
  const http::Request& request = ctx.request();
  std::optional<std::string> status = request.body_exceeded ? std::nullopt : decodeStatus(request.body);
  if (!status) return response::BadRequest(ctx, kErrInvalidStatus.text);
  if (Status s = service_.UpdateStatus(*id, *status); !s.ok()) {
    if (s.error().Is(kErrInvalidStatus)) return response::BadRequest(ctx, s.error().message());
    return response::InternalError(ctx, s.error().message());
  }
  response::SuccessNoData(ctx);
}

}  // namespace vardelle::feedback
