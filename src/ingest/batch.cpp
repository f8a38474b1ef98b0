/*
 * Request bodies become checked EventsRequest and HeartbeatRequest values here. Both decoders
 * parse the first JSON value into a tree held by a local memory resource and copy what they need
 * out of it before that resource goes. A batch then passes two stages: the whole tree is first
 * read for key types alone, and limits are checked afterwards, so a type error in the last event
 * outranks a missing name in the first. Each event's properties are finally written again as JSON
 * text with a fixed key order and number format.
 */
#include "ingest/batch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>
#include <boost/json/value_stack.hpp>

namespace vardelle::ingest {

namespace json = boost::json;

namespace {

// Far above kMaxPropsDepth, so that deep props parse and get kErrPropsTooDeep instead of a syntax
// error. Props begin at level 4 of the body (root, `events`, event, props), so the deepest allowed
// props reach level 34, past the library's default limit of 32.
constexpr std::size_t kMaxJSONDepth = 1000;
constexpr std::string_view kEmptyProps = "{}";

}  // namespace

namespace {

// Builds the value as the library's own parser does, except that a number with a fraction or
// an exponent is read again from its text: the library's conversion can miss the nearest
// double by a unit in the last place (1.2345678901234568e-300 read as 1.234567890123457e-300).
struct ValueBuilder {
  // basic_parser requires these four limits of its handler and fails on anything longer. They
  // equal what the containers can hold, so no tighter limit applies.
  static constexpr std::size_t max_object_size = json::object::max_size();
  static constexpr std::size_t max_array_size = json::array::max_size();
  static constexpr std::size_t max_key_size = json::string::max_size();
  static constexpr std::size_t max_string_size = json::string::max_size();

  // Finished values pile up here; closing a container replaces its last n entries with one value,
  // until only the root is left.
  json::value_stack st;
  std::string number;  // the leading parts of a number cut by the end of a write

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) { return true; }
  // n counts key and value pairs. Of equal keys push_object keeps the last, which is what makes
  // the last value of a repeated key count.
  bool on_object_end(std::size_t n, json::error_code&) { return st.push_object(n), true; }
  bool on_array_begin(json::error_code&) { return true; }
  bool on_array_end(std::size_t n, json::error_code&) { return st.push_array(n), true; }
  // Pieces of a key or string wait on the stack until push_key or push_string adds the final piece
  // and joins them.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) { return st.push_chars(s), true; }
  bool on_key(json::string_view s, std::size_t, json::error_code&) { return st.push_key(s), true; }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) { return st.push_chars(s), true; }
  bool on_string(json::string_view s, std::size_t, json::error_code&) { return st.push_string(s), true; }
  bool on_number_part(json::string_view s, json::error_code&) { return number.append(s.data(), s.size()), true; }
  // The integer is already exact, so its text is not needed. Any parts kept by on_number_part must
  // still go, or they would become the leading digits of the next double.
  bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
    number.clear();
    return st.push_int64(i), true;
  }
  bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
    number.clear();
    return st.push_uint64(u), true;
  }
  // `s` is only the last piece of the text, so it is appended to the parts kept before it and the
  // whole is converted. The text 1e400 is out of range for from_chars, which leaves `nearest`
  // unset; `d` then stays infinite and AppendNumber refuses it later.
  bool on_double(double d, json::string_view s, json::error_code&) {
    number.append(s.data(), s.size());
    double nearest = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), nearest);
    // Out of range: the library's infinity or zero stands.
    if (ec == std::errc() && end == number.data() + number.size()) d = nearest;
    number.clear();
    return st.push_double(d), true;
  }
  bool on_bool(bool b, json::error_code&) { return st.push_bool(b), true; }
  bool on_null(json::error_code&) { return st.push_null(), true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

}  // namespace

// The result's storage belongs to `mr`, which must outlive it. The first write announces more
// input, so a bare 12 at the end of the body stays open, as another digit could follow. The
// second, empty write closes it as 12, whereas an unclosed { fails there.
Result<json::value> ParseFirstJSONValue(std::string_view body, bool more_follows, json::monotonic_resource& mr) {
  json::parse_options options;
  options.max_depth = kMaxJSONDepth;
  json::basic_parser<ValueBuilder> parser(options);
  // Must come before the first write, since values take their storage from the resource set here.
  // The stack does not own `mr`.
  parser.handler().st.reset(&mr);
  json::error_code ec;
  // Stops at the end of the first complete value; what follows is never looked at.
  parser.write_some(true, body.data(), body.size(), ec);
  // Tested before `more_follows`, so a syntax error within the bytes read is invalid json even
  // when the body was cut.
  if (ec) return kErrInvalidJSON;
  if (!parser.done()) {
    if (more_follows) return kErrBodyTooLarge;
    parser.write_some(false, nullptr, 0, ec);
    if (ec) return kErrInvalidJSON;
  }
  // release() needs exactly one complete value on the stack, which holds only once the parser is
  // done.
  return parser.handler().st.release();
}

namespace {

// The first JSON value of the body within the batch limit, allocated from `mr`.
Result<json::value> ParseFirstValue(std::string_view body, bool body_exceeded, json::monotonic_resource& mr) {
  // A body of exactly 262144 bytes is not cut; one byte more counts as continuing. That matters
  // only when the first value has not ended within the limit.
  const bool more_follows = body_exceeded || body.size() > kMaxBatchBodyBytes;
  return ParseFirstJSONValue(body.substr(0, kMaxBatchBodyBytes), more_follows, mr);
}

// A string key: a string, or null for empty.
bool ReadString(const json::value& v, std::string& out) {
  if (v.is_null()) {
    out.clear();
    return true;
  }
  // Numbers, booleans and containers are refused, not converted; the decoders answer this with
  // kErrInvalidJSON.
  if (!v.is_string()) return false;
  const json::string& s = v.get_string();
  out.assign(s.data(), s.size());
  return true;
}

// `ts`: an integer that fits int64 (an exponent or fraction makes it a double), or null for 0.
bool ReadTimestamp(const json::value& v, std::int64_t& out) {
  if (v.is_null()) {
    out = 0;
    return true;
  }
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  // Compared as unsigned so that the cast below cannot overflow: 9223372036854775807 would pass,
  // 9223372036854775808 is refused.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

// One element of `events` before its checks; `props` stays a reference into the parsed value.
struct DecodedEvent {
  std::string name;
  std::int64_t ts = 0;
  std::optional<std::string> event_id;  // nullopt when missing or null
  const json::object* props = nullptr;  // nullptr when missing or null
};

// Only types are checked here; lengths and characters wait for DecodeBatch. A null element keeps
// the defaults and so fails later with kErrEventName, for its empty name.
bool DecodeEvent(const json::value& v, DecodedEvent& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const json::key_value_pair& kv : v.get_object()) {
    const std::string_view key = kv.key();
    const json::value& value = kv.value();
    if (key == "name") {
      if (!ReadString(value, out.name)) return false;
    } else if (key == "ts") {
      if (!ReadTimestamp(value, out.ts)) return false;
    } else if (key == "event_id") {
      if (value.is_null()) {
        out.event_id.reset();
      } else if (value.is_string()) {
        // An empty string is kept as a given id, so that ValidEventID refuses it; null means no id
        // and passes.
        out.event_id.emplace(value.get_string().data(), value.get_string().size());
      } else {
        return false;
      }
    } else if (key == "props") {
      if (value.is_null()) {
        out.props = nullptr;
      } else if (value.is_object()) {
        out.props = &value.get_object();
      } else {
        return false;
      }
    }
  }
  return true;
}

// The ranges are spelled out so that no locale plays a part, and bytes of multi-byte UTF-8
// characters fall outside them.
bool ValidEventID(std::string_view id) {
  if (id.empty() || id.size() > kMaxEventIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

void AppendString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : s) {
    switch (ch) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        // Where char is signed, bytes from 0x80 up are negative; without the cast they would count
        // as control characters and index kHex out of bounds.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(ch);
        }
      }
    }
  }
  out.push_back('"');
}

// The shortest digits that read back as `d`, written in plain decimal notation for magnitudes
// in [1e-6, 1e21) (padded with zeros rather than showing the exact binary value: 2^64 reads
// 18446744073709552000) and in exponent form otherwise, a one-digit negative exponent without
// padding (1e-7, not 1e-07).
bool AppendNumber(double d, std::string& out) {
  if (!std::isfinite(d)) return false;
  // The longest shortest form, such as -1.7976931348623157e+308, takes 24 characters.
  char buf[64];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (r.ec != std::errc()) return false;
  const std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  const double magnitude = std::fabs(d);
  // Zero is kept out of this branch, as it lies below 1e-6 and would appear as 0e+00. The code
  // below writes it as 0.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    const std::size_t n = text.size();
    // to_chars pads the exponent to two digits. 1e-07 matches, with 'e' fourth from the end, and
    // becomes 1e-7; 1e-10 does not match. Positive exponents start at 21 here and need no such
    // step.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
    } else {
      out.append(text);
    }
    return true;
  }
  // text is [-]d[.ddd]e(+|-)dd
  const std::size_t e = text.find('e');
  std::string_view mantissa = text.substr(0, e);
  int exponent = 0;
  const std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a minus sign but no plus, so the plus is skipped.
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0), exp_text.data() + exp_text.size(), exponent);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  const int n = static_cast<int>(digits.size());
  // 123.45 arrives as 1.2345e+02, giving digits 12345 and point 3. Magnitudes left at this stage
  // keep point between -5 and 21, so few zeros are ever added.
  const int point = exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    // 0.00012 is 1.2e-04: point is -3, so three zeros go between "0." and the digits 12.
    out.append("0.").append(static_cast<std::size_t>(-point), '0').append(digits);
  } else if (point >= n) {
    // 2^64 has 17 shortest digits and point 20, so three zeros follow them.
    out.append(digits).append(static_cast<std::size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point)).push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return true;
}

// Why a value could not be written again.
enum class Written { kOk, kBadNumber, kTooDeep };

// Declared ahead because objects and arrays call each other's writers. Both append as they go, so
// after a failure `out` holds partial text that must be dropped.
Written AppendValue(const json::value& v, std::string& out, int depth);

// `depth` counts the containers enclosing this one and itself, the props object being 1.
Written AppendObject(const json::object& obj, std::string& out, int depth) {
  if (depth > kMaxPropsDepth) return Written::kTooDeep;
  // Pointers are sorted because the tree is const and its values need no copying. Keys within an
  // object are unique, so the order is fully determined: "Z" before "a", "a10" before "a2".
  std::vector<const json::key_value_pair*> entries;
  entries.reserve(obj.size());
  for (const json::key_value_pair& kv : obj) entries.push_back(&kv);
  // string_view ordering compares bytes as unsigned values.
  std::sort(entries.begin(), entries.end(),
            [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); });
  out.push_back('{');
  bool first = true;
  for (const json::key_value_pair* kv : entries) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(kv->key(), out);
    out.push_back(':');
    if (Written w = AppendValue(kv->value(), out, depth); w != Written::kOk) return w;
  }
  out.push_back('}');
  return Written::kOk;
}

// `depth` is that of the enclosing container. Recursion is bounded by kMaxPropsDepth.
Written AppendValue(const json::value& v, std::string& out, int depth) {
  // Integers go through double as well, so 1 and 1.0 are both written as 1, and 9007199254740993
  // as 9007199254740992.
  const auto number = [&](double d) { return AppendNumber(d, out) ? Written::kOk : Written::kBadNumber; };
  switch (v.kind()) {
    case json::kind::null: out.append("null"); return Written::kOk;
    case json::kind::bool_: out.append(v.get_bool() ? "true" : "false"); return Written::kOk;
    case json::kind::int64: return number(static_cast<double>(v.get_int64()));
    case json::kind::uint64: return number(static_cast<double>(v.get_uint64()));
    case json::kind::double_: return number(v.get_double());
    case json::kind::string: AppendString(v.get_string(), out); return Written::kOk;
    case json::kind::array: {
      // An array counts as a level just like an object: one directly in props is level 2, and one
      // inside a level 31 container is refused.
      if (depth + 1 > kMaxPropsDepth) return Written::kTooDeep;
      out.push_back('[');
      bool first = true;
      for (const json::value& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (Written w = AppendValue(item, out, depth + 1); w != Written::kOk) return w;
      }
      out.push_back(']');
      return Written::kOk;
    }
    case json::kind::object: return AppendObject(v.get_object(), out, depth + 1);
  }
  return Written::kBadNumber;
}

Result<std::string> SerializeProps(const json::object* props) {
  // Missing, null and empty props all give the same text.
  if (props == nullptr || props->empty()) return std::string(kEmptyProps);
  std::string out;
  switch (AppendObject(*props, out, 1)) {
    case Written::kOk: return out;
    case Written::kTooDeep: return kErrPropsTooDeep;
    case Written::kBadNumber: break;
  }
  return kErrInvalidProps;
}

}  // namespace

Result<EventsRequest> DecodeBatch(std::string_view body, bool body_exceeded) {
  // Declared first so that it is destroyed last: `root` stores its contents here, and each
  // DecodedEvent::props points into `root`.
  json::monotonic_resource mr;
  VARDELLE_ASSIGN_OR_RETURN(const json::value root, ParseFirstValue(body, body_exceeded, mr));

  EventsRequest req;
  std::vector<DecodedEvent> events;
  if (!root.is_null()) {
    if (!root.is_object()) return kErrInvalidJSON;
    for (const json::key_value_pair& kv : root.get_object()) {
      const std::string_view key = kv.key();
      const json::value& value = kv.value();
      bool ok = true;
      if (key == "device_id") {
        ok = ReadString(value, req.device_id);
      } else if (key == "session_id") {
        ok = ReadString(value, req.session_id);
      } else if (key == "app_version") {
        ok = ReadString(value, req.app_version);
      } else if (key == "platform") {
        ok = ReadString(value, req.platform);
      } else if (key == "events") {
        events.clear();
        if (value.is_array()) {
          const json::array& items = value.get_array();
          // May exceed kMaxBatchEvents for now, bounded by the body limit. The count is checked
          // only after all elements are read, so that kErrInvalidJSON comes before
          // kErrEventsCount.
          events.resize(items.size());
          for (std::size_t i = 0; ok && i < items.size(); ++i) ok = DecodeEvent(items[i], events[i]);
        } else {
          ok = value.is_null();
        }
      }
      if (!ok) return kErrInvalidJSON;
    }
  }

  // A top-level null ends here, as its device id is empty.
  if (req.device_id.empty() || req.device_id.size() > kMaxDeviceIDBytes) return kErrDeviceIDRequired;
  if (events.empty() || events.size() > kMaxBatchEvents) return kErrEventsCount;
  req.events.reserve(events.size());
  for (DecodedEvent& event : events) {
    if (event.name.empty() || event.name.size() > kMaxEventNameBytes) return kErrEventName;
    if (event.event_id && !ValidEventID(*event.event_id)) return kErrEventID;
    VARDELLE_ASSIGN_OR_RETURN(std::string props, SerializeProps(event.props));
    // The empty string can stand for "no id" without ambiguity, because an empty id that was sent
    // has been refused above.
    req.events.push_back(EventIn{.name = std::move(event.name),
                                 .ts = event.ts,
                                 .event_id = event.event_id ? std::move(*event.event_id) : std::string(),
                                 .props = std::move(props)});
  }
  return req;
}

// The strings are copied into `req`, so nothing refers to `mr` after the return. Unlike
// DecodeBatch, this applies no byte limit of its own and relies on the caller's.
Result<HeartbeatRequest> DecodeHeartbeat(std::string_view body, bool body_exceeded) {
  json::monotonic_resource mr;
  Result<json::value> parsed = ParseFirstJSONValue(body, body_exceeded, mr);
  // Each parse failure gets the same answer, including a value cut at the body limit.
  if (!parsed) return kErrInvalidJSON;
  const json::value& doc = *parsed;
  HeartbeatRequest req;
  if (doc.is_null()) return req;
  if (!doc.is_object()) return kErrInvalidJSON;
  for (const json::key_value_pair& kv : doc.get_object()) {
    const std::string_view key = kv.key();
    std::string* field = key == "device_id"     ? &req.device_id
                         : key == "session_id"  ? &req.session_id
                         : key == "app_version" ? &req.app_version
                                                : nullptr;
    if (field != nullptr && !ReadString(kv.value(), *field)) return kErrInvalidJSON;
  }
  return req;
}

}  // namespace vardelle::ingest
