/*
 * Answers the settings request with the zone name given at construction, as success data.
 */
#include "sysconfig/handler.h"

#include <boost/json/object.hpp>

#include "response/response.h"

namespace vardelle::sysconfig {

void Handler::Get(http::Context& ctx) const {
  boost::json::object data;
  data["timezone"] = timezone_;
  response::Success(ctx, std::move(data));
}

}  // namespace vardelle::sysconfig
