#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace vardelle::ingest {

inline constexpr std::string_view kTableEvents = "events";
inline constexpr std::string_view kTableDevices = "devices";
inline constexpr std::string_view kTableDailyActive = "daily_active";

// The online presence set in Redis: member device id, score Unix seconds of its latest
// heartbeat. The dashboard counts it and the demo data fills it.
inline constexpr std::string_view kOnlineDevicesKey = "online:devices";
// Heartbeats older than this leave the presence set on the next heartbeat of any device.
inline constexpr std::int64_t kOnlineRetainSeconds = 600;

// One received event, one row of `events`. `props` is the JSON object text ("{}" when empty);
// `client_ts` is stored as the client sent it. `event_id` is the client's id of the event,
// unique per device, stored as NULL when empty.
struct Event {
  std::uint64_t id = 0;
  std::string device_id;
  std::string session_id;
  std::string app_version;
  std::string platform;
  std::string name;
  std::string props;
  std::int64_t client_ts = 0;
  absl::Time received_at;
  // Braced, so that initialisers naming only the members before it stay warning-free.
  std::string event_id{};
};

// One device that ever contacted the service, one row of `devices`.
struct Device {
  std::string device_id;
  absl::Time first_seen;
  absl::Time last_seen;
  std::string app_version;
  std::string platform;
};

// A device active on one business day (YYYY-MM-DD), one row of `daily_active`.
struct DailyActive {
  std::string device_id;
  std::string date;
};

}  // namespace vardelle::ingest
