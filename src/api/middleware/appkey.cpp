#include "api/middleware/appkey.h"

#include <openssl/crypto.h>

#include <string_view>

#include "response/response.h"

namespace vardelle::api::middleware {

http::HandlerFunc AppKey(std::string configured_key) {
  return [key = std::move(configured_key)](http::Context& ctx) {
    if (key.empty()) {
      response::Fail(ctx, kErrIngestNotConfigured);
      ctx.Abort();
      return;
    }
    const std::string_view given = ctx.Header("X-App-Key");
    // Only the length may show early; the bytes are compared without a data-dependent exit.
    if (given.size() != key.size() || CRYPTO_memcmp(given.data(), key.data(), key.size()) != 0) {
      response::Fail(ctx, kErrInvalidAppKey);
      ctx.Abort();
      return;
    }
    ctx.Next();
  };
}

}  // namespace vardelle::api::middleware
