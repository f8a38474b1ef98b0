#include "api/router.h"

#include <boost/json/object.hpp>

#include "api/console.h"
#include "api/middleware/cors.h"
#include "api/middleware/logger.h"
#include "api/middleware/recovery.h"
#include "http/gzip.h"

namespace vardelle::api {
namespace {

void Health(http::Context& ctx) {
  boost::json::object body;
  body["status"] = "ok";
  ctx.JSON(200, body);
}

}  // namespace

std::unique_ptr<http::Router> Router::Setup(std::string_view log_level) const {
  auto r = std::make_unique<http::Router>();
  r->Use(middleware::Recovery());
  r->Use(middleware::Logger(log_level));
  r->Use(middleware::CORS());
  r->Use(http::Gzip());

  auto root = r->Root();
  root.GET("/health", Health, {.blocking = false});

  r->NoRoute(Console(embedded::kWebDist), {.body_limit = 64 * 1024, .blocking = false});
  return r;
}

}  // namespace vardelle::api
