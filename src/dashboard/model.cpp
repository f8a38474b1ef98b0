/*
 * Turns the dashboard's report structs into Boost.JSON values. The public ToJSON overloads build
 * the outer object or array and hand nested rows to the file-local toJSON overloads, mostly
 * through the list template, which picks the overload by element type. Objects keep their
 * insertion order, so the order of the assignments is the key order of the answer and has to
 * follow the declarations in the header. No state is kept between calls; only the time formatting
 * depends on the process, through its local zone.
 */
#include "dashboard/model.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "absl/time/clock.h"

namespace vardelle::dashboard {

namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

value toJSON(const TopEvent& v) { return object{{"name", v.name}, {"count", v.count}}; }

value toJSON(const ChartPoint& v) { return object{{"date", v.date}, {"value", v.value}}; }

value toJSON(const ErrorRow& v) {
  object o;
  o["fp"] = v.fp;
  o["type"] = v.type;
  o["msg"] = v.msg;
  o["scene"] = v.scene;
  o["sessions"] = v.sessions;
  o["devices"] = v.devices;
  o["repeats"] = v.repeats;
  // The key is written even without a time, as a fixed year-1 string, so a reader finds a string
  // here in either case.
  o["last_seen"] = v.last_seen ? FormatLocalRFC3339(*v.last_seen) : "0001-01-01T00:00:00Z";
  o["versions"] = v.versions;
  return o;
}

value toJSON(const BucketStat& v) { return object{{"bucket", v.bucket}, {"devices", v.devices}}; }

value toJSON(const BattleStat& v) {
  object o;
  o["btype"] = v.btype;
  o["starts"] = v.starts;
  o["win"] = v.win;
  o["lose"] = v.lose;
  o["giveup"] = v.giveup;
  o["total"] = v.total;
  o["abandoned"] = v.abandoned;
  // A double, unlike the integer counts around it, so an average of 40 may be serialized in
  // floating-point form such as 4E1.
  o["avg_sec"] = v.avg_sec;
  return o;
}

value toJSON(const DispatchStat& v) {
  object o;
  o["oa"] = v.oa;
  o["success"] = v.success;
  o["fail"] = v.fail;
  o["total"] = v.total;
  return o;
}

value toJSON(const StoryStat& v) {
  object o;
  o["story_id"] = v.story_id;
  o["qiyu"] = v.qiyu;
  o["starts"] = v.starts;
  o["ends"] = v.ends;
  return o;
}

value toJSON(const ChoiceStat& v) {
  object o;
  o["story_id"] = v.story_id;
  o["option_id"] = v.option_id;
  o["count"] = v.count;
  return o;
}

value toJSON(const BuildingStat& v) {
  object o;
  o["id"] = v.id;
  o["builds"] = v.builds;
  o["upgrades"] = v.upgrades;
  o["total"] = v.total;
  return o;
}

value toJSON(const StudentFlow& v) {
  object o;
  o["recruits"] = v.recruits;
  o["dead"] = v.dead;
  o["left"] = v.left;
  return o;
}

value toJSON(const CrashRow& v) {
  object o;
  o["version"] = v.version;
  o["sessions"] = v.sessions;
  o["abnormal"] = v.abnormal;
  return o;
}

value toJSON(const LoadPerfRow& v) {
  object o;
  o["tag"] = v.tag;
  o["count"] = v.count;
  o["avg_ms"] = v.avg_ms;
  o["p50_ms"] = v.p50_ms;
  o["p95_ms"] = v.p95_ms;
  return o;
}

// Lets list take plain strings. It must stay above list, as must the other overloads:
// argument-dependent lookup doesn't search this unnamed namespace, so the template sees just what
// is declared before it.
value toJSON(const std::string& v) { return value(v); }

template <typename T>
value list(const std::vector<T>& items) {
  // Starting from an array rather than a default value makes an empty vector come out as [] and
  // not null.
  array a;
  a.reserve(items.size());
  for (const T& item : items) a.push_back(toJSON(item));
  return a;
}

}  // namespace

value ToJSON(const OverviewData& v) {
  object o;
  o["cache_ttl"] = v.cache_ttl;
  o["total_devices"] = v.total_devices;
  o["new_today"] = v.new_today;
  o["online_now"] = v.online_now;
  o["active_today"] = v.active_today;
  o["events_today"] = v.events_today;
  o["top_events"] = list(v.top_events);
  return o;
}

value ToJSON(const ChartData& v) {
  object o;
  o["type"] = v.type;
  o["period"] = v.period;
  o["points"] = list(v.points);
  return o;
}

value ToJSON(const std::vector<ErrorRow>& v) { return list(v); }

value ToJSON(const GameplayData& v) {
  object o;
  o["battles"] = list(v.battles);
  o["dispatches"] = list(v.dispatches);
  o["stories"] = list(v.stories);
  o["choices"] = list(v.choices);
  o["progress_years"] = list(v.progress_years);
  o["school_levels"] = list(v.school_levels);
  o["level_pace"] = list(v.level_pace);
  o["buildings"] = list(v.buildings);
  o["student_buckets"] = list(v.student_buckets);
  o["student_flow"] = toJSON(v.student_flow);
  return o;
}

value ToJSON(const QualityData& v) {
  object o;
  o["gpus"] = list(v.gpus);
  o["mem_buckets"] = list(v.mem_buckets);
  o["resolutions"] = list(v.resolutions);
  o["quality"] = list(v.quality);
  o["langs"] = list(v.langs);
  o["mod_buckets"] = list(v.mod_buckets);
  o["session_dur"] = list(v.session_dur);
  o["exit_scenes"] = list(v.exit_scenes);
  o["crash_rates"] = list(v.crash_rates);
  o["load_perf"] = list(v.load_perf);
  o["save_load"] = list(v.save_load);
  return o;
}

value ToJSON(const std::vector<std::string>& v) { return list(v); }

value ToJSON(const std::vector<TopEvent>& v) { return list(v); }

std::string FormatLocalRFC3339(absl::Time t) {
  const absl::TimeZone local = absl::LocalTimeZone();
  // The offset is the one in force at `t`, not now, so a zone with daylight saving can give Z for
  // a winter time and +01:00 for a summer one. In a zone at +08:00, 03:04:05.5 UTC comes out as
  // T11:04:05.5+08:00.
  const bool utc = local.At(t).offset == 0;
  return absl::FormatTime(utc ? "%Y-%m-%d%ET%H:%M:%E*SZ" : "%Y-%m-%d%ET%H:%M:%E*S%Ez", t, local);
}

}  // namespace vardelle::dashboard
