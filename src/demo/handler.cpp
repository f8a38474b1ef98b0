#include "demo/handler.h"

#include "response/response.h"

namespace vardelle::demo {

void Handler::Seed(http::Context& ctx) {
  Result<SeedResult> result = service_.Seed();
  if (!result.ok()) return response::InternalError(ctx, "生成演示数据失败");
  response::Success(ctx, ToJSON(*result));
}

void Handler::Purge(http::Context& ctx) {
  if (Status s = service_.Purge(); !s.ok()) return response::InternalError(ctx, "清除演示数据失败");
  response::SuccessNoData(ctx);
}

}  // namespace vardelle::demo
