#pragma once

#include "demo/demo.h"
#include "http/context.h"

namespace vardelle::demo {

// The HTTP side of demo data; only super administrators reach it (route table). Both endpoints
// run synchronously inside the request and answer failures without their cause.
class Handler {
 public:
  explicit Handler(Service& service) : service_(service) {}

  // POST /admin/api/demo-data -> SeedResult; 500 "生成演示数据失败" on any failure.
  void Seed(http::Context& ctx);
  // DELETE /admin/api/demo-data -> success without data; 500 "清除演示数据失败" on any failure.
  void Purge(http::Context& ctx);

 private:
  Service& service_;
};

}  // namespace vardelle::demo
