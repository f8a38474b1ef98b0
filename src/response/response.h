#pragma once

#include <string_view>

#include <boost/json/value.hpp>

#include "http/context.h"

// The JSON envelope {code, message[, data]} of every API answer. A failure's code is its HTTP
// status times 1000 plus 1; success is HTTP 200, code 0, "success".
namespace vardelle::response {

inline constexpr std::string_view kSuccessMessage = "success";

// 200 with `data` = the payload.
void Success(http::Context& ctx, boost::json::value data);
// 200 without `data` (operations that return nothing).
void SuccessNoData(http::Context& ctx);
// The given status with `code` and `message`, no `data`.
void Error(http::Context& ctx, unsigned status, int code, std::string_view message);
// The given status with its derived code (status * 1000 + 1).
void Fail(http::Context& ctx, unsigned status, std::string_view message);
void BadRequest(http::Context& ctx, std::string_view message);
void Unauthorized(http::Context& ctx, std::string_view message);
void Forbidden(http::Context& ctx, std::string_view message);
void NotFound(http::Context& ctx, std::string_view message);
void InternalError(http::Context& ctx, std::string_view message);

// The business code that goes with an HTTP failure status.
constexpr int CodeFor(unsigned status) { return static_cast<int>(status) * 1000 + 1; }

}  // namespace vardelle::response
