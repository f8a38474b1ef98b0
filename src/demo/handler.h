#pragma once

#include "demo/demo.h"
#include "http/context.h"
#include "response/response.h"

namespace vardelle::demo {

// The HTTP side of demo data; only super administrators reach it (route table). Both endpoints
// run synchronously inside the request and answer failures without their cause.
class Handler {
 public:
  explicit Handler(Service& service) : service_(service) {}

  // POST /admin/api/demo-data -> SeedResult; 500 "生成演示数据失败" on any failure.
  void Seed(http::Context& ctx);
  static constexpr response::Answers kSeedAnswers{.failure = "生成演示数据失败"};
  // DELETE /admin/api/demo-data -> success without data; 500 "清除演示数据失败" on any failure.
  void Purge(http::Context& ctx);
  static constexpr response::Answers kPurgeAnswers{.failure = "清除演示数据失败"};

 private:
  Service& service_;
};

}  // namespace vardelle::demo
