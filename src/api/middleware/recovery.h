#pragma once

#include "http/context.h"

namespace vardelle::api::middleware {

// Catches an exception escaping any later step: writes a report (time, error, stack trace) to
// standard error and answers 500 with an empty body.
http::HandlerFunc Recovery();

}  // namespace vardelle::api::middleware
