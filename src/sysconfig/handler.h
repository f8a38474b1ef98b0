#pragma once

#include <string>
#include <utility>

#include "http/context.h"

// The console's view of the service settings it needs.
namespace vardelle::sysconfig {

class Handler {
 public:
  // `timezone`: the business zone name exactly as configured.
  explicit Handler(std::string timezone) : timezone_(std::move(timezone)) {}

  // GET /admin/api/sys-config: data {"timezone": name}. Cannot fail.
  void Get(http::Context& ctx) const;

 private:
  std::string timezone_;
};

}  // namespace vardelle::sysconfig
