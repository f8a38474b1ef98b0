/*
 * Builds the JSON envelopes and sends them through ctx.JSON. A failure that starts from an error
 * takes one path: Fail asks AnswerFor for a status and a message, and Write derives the code from
 * the status and hands all three to Error. When the operation has its own Answers, its overrides
 * are consulted first, then its failure message, then the error's category. The functions share no
 * state.
 */
#include "response/response.h"

#include <utility>

#include <boost/json/object.hpp>

namespace vardelle::response {
namespace {

bool IsFailure(ErrorCategory category) {
  return category == ErrorCategory::kInternal || category == ErrorCategory::kUnavailable;
}

void Write(http::Context& ctx, const Answer& answer) {
  Error(ctx, answer.status, CodeFor(answer.status), answer.message);
}

}  // namespace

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

unsigned StatusOf(ErrorCategory category) {
  switch (category) {
    case ErrorCategory::kInvalidInput:
      return 400;
    case ErrorCategory::kUnauthenticated:
      return 401;
    case ErrorCategory::kForbidden:
      return 403;
    case ErrorCategory::kNotFound:
      return 404;
    case ErrorCategory::kConflict:
      return 409;
    case ErrorCategory::kTooLarge:
      return 413;
    case ErrorCategory::kTooManyRequests:
      return 429;
    case ErrorCategory::kUnavailable:
      return 503;
    case ErrorCategory::kInternal:
      // Leaves the switch for the 500 below, which also answers a value outside the enum.
      break;
  }
  return 500;
}

Answer AnswerFor(const vardelle::Error& error, const Answers& answers) {
  // An override wins even for an internal or unavailable error. Its status and message fall back
  // separately: an entry with only a message, matched by a kNotFound error, answers 404 with that
  // message.
  if (const Override* o = answers.overrides.Find(error)) {
    return {.status = o->status != 0 ? o->status : StatusOf(error.category()),
            .message = o->message.empty() ? error.message() : std::string(o->message)};
  }
  if (!IsFailure(error.category())) return AnswerFor(error);
  if (answers.failure.empty()) return {.status = answers.failure_status, .message = error.message()};
  std::string message(answers.failure);
  // No separator is put in, so `failure` must bring its own: "save failed: " and "timeout" give
  // "save failed: timeout".
  if (answers.cause == Cause::kAppended) message += error.message();
  return {.status = answers.failure_status, .message = std::move(message)};
}

Answer AnswerFor(const vardelle::Error& error) {
  return {.status = StatusOf(error.category()), .message = error.message()};
}

void Fail(http::Context& ctx, const vardelle::Error& error, const Answers& answers) {
  Write(ctx, AnswerFor(error, answers));
}

void Fail(http::Context& ctx, const vardelle::Error& error) { Write(ctx, AnswerFor(error)); }

}  // namespace vardelle::response
