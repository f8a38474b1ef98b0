/*
 * Reads desk requests, calls the feedback service and turns its results into answers. Where a
 * request carries an id, it is parsed before anything else, then the body if one is needed, and
 * the first refusal returns, so the service sees only parsed ids and non-empty body fields. The
 * decoding helpers report bad input as nullopt without a reason; the handler picks the error kind.
 */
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

std::optional<json::object> parseObject(std::string_view body) {
  // With an error_code, parse reports malformed JSON through ec instead of throwing. Valid JSON of
  // another type, such as [1], is refused by the is_object test.
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

// A required field: a string of at least one byte.
bool readRequired(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = o.if_contains(key);
  // The order matters: the pointer is tested before it is used, and the type before get_string,
  // which requires a string. Only the length counts, so a single space passes.
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

}  // namespace

std::optional<std::uint64_t> parseID(std::string_view text) { return common::ParseUint64Digits(text); }

std::optional<ReplyRequest> decodeReply(std::string_view body) {
  std::optional<json::object> o = parseObject(body);
  ReplyRequest r;
  // !o comes first so that the short circuit keeps *o from being read when the body did not parse.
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
  // page and page_size stay optional, so the service can tell absent from given; for the three
  // filters an absent parameter and an empty one look the same.
  Result<ListResult> page = service_.List({
      .page = ctx.Query("page"),
      .page_size = ctx.Query("page_size"),
      .status = ctx.Query("status").value_or(""),
      .category = ctx.Query("category").value_or(""),
      .keyword = ctx.Query("keyword").value_or(""),
  });
  if (!page.ok()) return response::Fail(ctx, page.error(), kListAnswers);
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
  if (!id) return response::Fail(ctx, kErrInvalidID, kGetAnswers);
  Result<Feedback> fb = service_.Get(*id);
  if (!fb.ok()) return response::Fail(ctx, fb.error(), kGetAnswers);
  response::Success(ctx, ToJSON(*fb));
}

void Handler::Screenshot(http::Context& ctx) {
  const std::optional<std::uint64_t> id = parseID(ctx.Param("id"));
  if (!id) return response::Fail(ctx, kErrInvalidID, kScreenshotAnswers);
  Result<std::string> name = service_.ScreenshotName(*id);
  if (!name.ok()) return response::Fail(ctx, name.error(), kScreenshotAnswers);
  // On success ServeFile has already produced the answer, so nothing is added. Its own error is
  // dropped: every failure gets the same kind.
  if (Status served = http::ServeFile(ctx, upload_dir_, *name); !served.ok()) {
    response::Fail(ctx, kErrInvalidScreenshotPath, kScreenshotAnswers);
  }
}

void Handler::Reply(http::Context& ctx) {
  const std::optional<std::uint64_t> id = parseID(ctx.Param("id"));
  if (!id) return response::Fail(ctx, kErrInvalidID, kReplyAnswers);
  const http::Request& request = ctx.request();
  // With body_exceeded set the body is not parsed at all, and the request gets the same refusal as
  // one with a missing field.
  std::optional<ReplyRequest> req = request.body_exceeded ? std::nullopt : decodeReply(request.body);
  if (!req) return response::Fail(ctx, kErrReplyFieldsRequired, kReplyAnswers);
  // The body's admin_name is ignored: the line is signed by the signed-in administrator.
  if (Status s = service_.Reply(*id, ctx.GetAs<std::string>(auth::kAdminNameKey), req->content); !s.ok()) {
    return response::Fail(ctx, s.error(), kReplyAnswers);
  }
  response::SuccessNoData(ctx);
}

void Handler::UpdateStatus(http::Context& ctx) {
  const std::optional<std::uint64_t> id = parseID(ctx.Param("id"));
  if (!id) return response::Fail(ctx, kErrInvalidID, kUpdateStatusAnswers);
  const http::Request& request = ctx.request();
  // An exceeded body, {"status":5} and {"status":""} all end as nullopt and share one refusal.
  std::optional<std::string> status = request.body_exceeded ? std::nullopt : decodeStatus(request.body);
  if (!status) return response::Fail(ctx, kErrInvalidStatus, kUpdateStatusAnswers);
  if (Status s = service_.UpdateStatus(*id, *status); !s.ok()) {
    return response::Fail(ctx, s.error(), kUpdateStatusAnswers);
  }
  response::SuccessNoData(ctx);
}

}  // namespace vardelle::feedback
