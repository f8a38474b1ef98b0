#pragma once

#include <string>

#include "common/result.h"
#include "http/context.h"

namespace vardelle::api::middleware {

// The guard's answers: no key configured is a state of the service, a wrong key the caller's.
inline constexpr ErrorKind kErrIngestNotConfigured{"ingest not configured", ErrorCategory::kUnavailable};
inline constexpr ErrorKind kErrInvalidAppKey{"invalid app key", ErrorCategory::kUnauthenticated};

// Admits a request whose X-App-Key header (the first one) equals `configured_key` byte for
// byte, compared in constant time; otherwise answers 401 "invalid app key". With an empty
// configured key every request is answered 503 "ingest not configured".
http::HandlerFunc AppKey(std::string configured_key);

}  // namespace vardelle::api::middleware
