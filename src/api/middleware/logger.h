#pragma once

#include <string_view>

#include "http/context.h"

namespace vardelle::api::middleware {

// The access log: one "HTTP request" entry per request, at error for 5xx, warn for 4xx, and at
// debug for the rest only when the configured level name is exactly "debug".
http::HandlerFunc Logger(std::string_view log_level);

}  // namespace vardelle::api::middleware
