#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/value.hpp>

#include "common/result.h"

// Decoding and checking of an event batch, the body of POST /api/v1/events.
namespace vardelle::ingest {

// Bytes of the body that decoding may read.
inline constexpr std::size_t kMaxBatchBodyBytes = 262144;
// Events per batch.
inline constexpr std::size_t kMaxBatchEvents = 100;
// Bytes of a device id and of an event name.
inline constexpr std::size_t kMaxDeviceIDBytes = 64;
inline constexpr std::size_t kMaxEventNameBytes = 64;
// Bytes of a client event id, each of [A-Za-z0-9_-]: a UUID or any URL-safe token fits.
inline constexpr std::size_t kMaxEventIDBytes = 64;
// Containers nested in one event's props, the props object itself being the first. The game
// database refuses JSON nested deeper, which would fail the whole batch at the insert.
inline constexpr int kMaxPropsDepth = 31;

// The first JSON value of the body continues beyond the bytes decoding may read.
inline constexpr ErrorKind kErrBodyTooLarge{"body exceeds 256KB", ErrorCategory::kTooLarge};
// Syntax error, a key of the wrong JSON type, `ts` not a 64-bit integer, `props` not an object.
inline constexpr ErrorKind kErrInvalidJSON{"invalid json", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrDeviceIDRequired{"device_id required", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrEventsCount{"events must contain 1..100 items", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrEventName{"event name required (≤64 chars)", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrEventID{"event_id must be 1..64 characters of A-Z a-z 0-9 _ -",
                                       ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrInvalidProps{"invalid props", ErrorCategory::kInvalidInput};
inline constexpr ErrorKind kErrPropsTooDeep{"props nested too deep (≤31 levels)", ErrorCategory::kInvalidInput};

// The first JSON value of `body`, allocated from `mr`; bytes after it are never looked at.
// A value still incomplete at the end of `body` is kErrBodyTooLarge when more bytes followed
// (`more_follows`), kErrInvalidJSON otherwise, like any syntax error.
Result<boost::json::value> ParseFirstJSONValue(std::string_view body, bool more_follows,
                                               boost::json::monotonic_resource& mr);

struct EventIn {
  std::string name;
  std::int64_t ts = 0;
  // The client's id of the event; empty when none was sent.
  std::string event_id;
  // The properties as compact JSON text with keys in byte order; "{}" when none were sent.
  std::string props;
};

struct EventsRequest {
  std::string device_id;
  std::string session_id;
  std::string app_version;
  std::string platform;
  std::vector<EventIn> events;
};

// Decodes the first JSON value of `body` into a batch and checks it, failing with the first
// of, in order: kErrBodyTooLarge (the value is still incomplete after the first
// kMaxBatchBodyBytes bytes, or after all of `body` while `body_exceeded` tells that more bytes
// followed), kErrInvalidJSON, kErrDeviceIDRequired, kErrEventsCount, then per event in batch
// order kErrEventName, kErrEventID (an `event_id` given but empty, longer than
// kMaxEventIDBytes or with a byte outside [A-Za-z0-9_-]), kErrPropsTooDeep (containers nested
// deeper than kMaxPropsDepth) or kErrInvalidProps. Bytes after the first value are not examined.
// Unknown keys are ignored; a missing key or a JSON null reads as empty or zero (a top-level
// null as the empty batch; a missing or null `event_id` as no id); of a key given twice the last
// value counts; nesting deeper than 1000 levels is invalid json.
//
// `props` is re-serialised compactly: object keys in byte order at every level; numbers carried
// as doubles and written as the shortest text that reads back the same (exponent form below
// 1e-6 and from 1e21 in magnitude: 1e-7, 1e+21); strings with only '"', '\' and control
// characters escaped. A number beyond the double range cannot be written: kErrInvalidProps.
Result<EventsRequest> DecodeBatch(std::string_view body, bool body_exceeded);

struct HeartbeatRequest {
  std::string device_id;
  std::string session_id;
  std::string app_version;
};

// The first JSON value of a heartbeat body (POST /api/v1/heartbeat): an object whose string keys
// `device_id`, `session_id` and `app_version` are read (null as empty; others ignored), or a
// top-level null as the empty heartbeat. Anything else, and a value that continues past `body`
// while `body_exceeded` tells that more bytes followed, is kErrInvalidJSON. The device id is
// not checked here.
Result<HeartbeatRequest> DecodeHeartbeat(std::string_view body, bool body_exceeded);

}  // namespace vardelle::ingest
