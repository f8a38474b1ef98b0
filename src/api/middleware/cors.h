#pragma once

#include "http/context.h"

namespace vardelle::api::middleware {

// Allows every origin; answers every OPTIONS request itself with 204.
http::HandlerFunc CORS();

}  // namespace vardelle::api::middleware
