// The event batch decoder on arbitrary bodies: it never fails other than by its errors, and
// what it accepts is within its limits, with props that read back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "check.h"
#include "ingest/batch.h"

namespace {

namespace json = boost::json;
namespace ingest = vardelle::ingest;

// Keys of every object, at every level, in byte order.
bool KeysSorted(const json::value& v) {
  if (v.is_object()) {
    std::string_view last;
    bool first = true;
    for (const auto& kv : v.get_object()) {
      if (!first && !(last < kv.key())) return false;
      first = false;
      last = kv.key();
      if (!KeysSorted(kv.value())) return false;
    }
  } else if (v.is_array()) {
    for (const auto& item : v.get_array()) {
      if (!KeysSorted(item)) return false;
    }
  }
  return true;
}

// `props` with every number written "-0" as "0": the reader takes the integer text "-0" as
// zero, so negative zero alone does not survive a second reading.
std::string UnsignedZeros(std::string_view props) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < props.size(); ++i) {
    const char c = props[i];
    if (in_string) {
      if (c == '\\') {
        out.push_back(c);
        ++i;
        if (i < props.size()) out.push_back(props[i]);
        continue;
      }
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '-' && props.substr(i + 1, 1) == "0" &&
               (i + 2 == props.size() || props[i + 2] == ',' || props[i + 2] == '}' || props[i + 2] == ']')) {
      continue;
    }
    out.push_back(c);
  }
  return out;
}

void CheckAccepted(const ingest::EventsRequest& batch) {
  FUZZ_CHECK(!batch.device_id.empty() && batch.device_id.size() <= ingest::kMaxDeviceIDBytes);
  FUZZ_CHECK(!batch.events.empty() && batch.events.size() <= ingest::kMaxBatchEvents);
  for (const ingest::EventIn& event : batch.events) {
    FUZZ_CHECK(!event.name.empty() && event.name.size() <= ingest::kMaxEventNameBytes);
    json::error_code ec;
    const json::value props = json::parse(event.props, ec);
    FUZZ_CHECK(!ec);
    FUZZ_CHECK(props.is_object());
    FUZZ_CHECK(KeysSorted(props));
    // Written props are what the decoder would write again: the stored text is canonical.
    const std::string again = R"({"device_id":"d","events":[{"name":"n","props":)" + event.props + "}]}";
    const auto reread = ingest::DecodeBatch(again, false);
    FUZZ_CHECK(reread.ok());
    FUZZ_CHECK(reread->events.size() == 1 && reread->events[0].props == UnsignedZeros(event.props));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto whole = ingest::DecodeBatch(body, false);
  const auto cut = ingest::DecodeBatch(body, true);
  if (whole.ok()) {
    CheckAccepted(*whole);
    // A batch is a JSON object, complete where it ends: bytes said to follow change nothing.
    FUZZ_CHECK(cut.ok());
    FUZZ_CHECK(cut->device_id == whole->device_id && cut->events.size() == whole->events.size());
  } else {
    FUZZ_CHECK(!whole.error().message().empty());
  }
  return 0;
}
