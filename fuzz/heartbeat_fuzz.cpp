// The heartbeat decoder on arbitrary bodies: errors only as invalid json, and the fields it
// reads survive a round trip through JSON.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "check.h"
#include "ingest/batch.h"

namespace ingest = vardelle::ingest;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  for (const bool exceeded : {false, true}) {
    const auto req = ingest::DecodeHeartbeat(body, exceeded);
    if (!req.ok()) {
      FUZZ_CHECK(req.error().Is(ingest::kErrInvalidJSON));
      continue;
    }
    boost::json::object again;
    again["device_id"] = req->device_id;
    again["session_id"] = req->session_id;
    again["app_version"] = req->app_version;
    const std::string text = boost::json::serialize(again);
    const auto reread = ingest::DecodeHeartbeat(text, false);
    FUZZ_CHECK(reread.ok());
    FUZZ_CHECK(reread->device_id == req->device_id);
    FUZZ_CHECK(reread->session_id == req->session_id);
    FUZZ_CHECK(reread->app_version == req->app_version);
  }
  return 0;
}
