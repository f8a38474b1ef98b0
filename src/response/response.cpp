#include "response/response.h"

#include <boost/json/object.hpp>

namespace vardelle::response {

void Success(http::Context& ctx, boost::json::value data) {
  boost::json::object body;
  body["code"] = 0;
  body["message"] = kSuccessMessage;
  body["data"] = std::move(data);
  ctx.JSON(200, body);
}

void SuccessNoData(http::Context& ctx) {
  boost::json::object body;
  body["code"] = 0;
  body["message"] = kSuccessMessage;
  ctx.JSON(200, body);
}

void Error(http::Context& ctx, unsigned status, int code, std::string_view message) {
  boost::json::object body;
  body["code"] = code;
  body["message"] = message;
  ctx.JSON(status, body);
}

void Fail(http::Context& ctx, unsigned status, std::string_view message) {
  Error(ctx, status, CodeFor(status), message);
}

void BadRequest(http::Context& ctx, std::string_view message) { Fail(ctx, 400, message); }
void Unauthorized(http::Context& ctx, std::string_view message) { Fail(ctx, 401, message); }
void Forbidden(http::Context& ctx, std::string_view message) { Fail(ctx, 403, message); }
void NotFound(http::Context& ctx, std::string_view message) { Fail(ctx, 404, message); }
void InternalError(http::Context& ctx, std::string_view message) { Fail(ctx, 500, message); }

}  // namespace vardelle::response
