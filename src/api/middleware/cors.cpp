/*
 * Sets four fixed CORS headers before the later steps run, so their answers carry them too, and
 * ends an OPTIONS request right there with a 204.
 */
#include "api/middleware/cors.h"

namespace vardelle::api::middleware {

http::HandlerFunc CORS() {
  return [](http::Context& ctx) {
    auto& h = ctx.response().headers();
    h.set("Access-Control-Allow-Origin", "*");
    h.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    h.set("Access-Control-Allow-Headers", "Content-Type, Authorization");
    h.set("Access-Control-Max-Age", "86400");
    if (ctx.method() == http::Verb::options) {
      ctx.Status(204);
      ctx.Abort();
      return;
    }
    ctx.Next();
  };
}

}  // namespace vardelle::api::middleware
