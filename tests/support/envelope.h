#pragma once

// The JSON envelope {code, message[, data]} of an API answer, as tests read it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "support/http_client.h"

namespace vardelle::testing {

struct Envelope {
  std::int64_t code = -1;
  std::string message;
  std::optional<boost::json::value> data;
};

// A body that is no envelope fails the calling test and gives an empty Envelope.
inline Envelope ParseEnvelope(const HttpResponse& r) {
  Envelope e;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "no JSON envelope: " << r.status << " " << r.body;
    return e;
  }
  const boost::json::object& o = v.get_object();
  if (const auto* c = o.if_contains("code")) e.code = c->to_number<std::int64_t>();
  if (const auto* m = o.if_contains("message"); m && m->is_string()) e.message = m->get_string();
  if (const auto* d = o.if_contains("data")) e.data = *d;
  return e;
}

}  // namespace vardelle::testing
