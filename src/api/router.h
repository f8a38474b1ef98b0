#pragma once

#include <memory>
#include <string_view>

#include "config/config.h"
#include "database/redis.h"
#include "http/router.h"

namespace vardelle::api {

// Everything the route table needs, built once by the entry point.
struct Router {
  const config::IngestConfig& ingest;
  database::Redis& redis;

  // The whole service's request handling: global middleware, the route table with the guards
  // of each group, and the console for everything unmatched.
  std::unique_ptr<http::Router> Setup(std::string_view log_level) const;
};

}  // namespace vardelle::api
