#pragma once

#include <string>

#include "http/context.h"

namespace vardelle::api::middleware {

// Admits a request whose X-App-Key header (the first one) equals `configured_key` byte for
// byte, compared in constant time; otherwise answers 401 "invalid app key". With an empty
// configured key every request is answered 503 "ingest not configured".
http::HandlerFunc AppKey(std::string configured_key);

}  // namespace vardelle::api::middleware
