// POST /api/v1/events through HTTP against the real MariaDB and Redis.

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "integration/ingest_fixture.h"

namespace vardelle::ingest::testing {
namespace {

// Each test that uses this fixture posts JSON bodies over HTTP, checks the status and answer
// envelope, and then reads the database directly to see what was stored. The row counts cover
// whole tables with no filter by test or device, so the expected totals hold only because SetUp
// empties both tables first.
class IngestEventsTest : public ServiceTest {
 protected:
  void SetUp() override {
    // A fatal failure inside ClearTables would only return from that helper. The macro makes SetUp
    // return as well, and GoogleTest then skips the test body instead of counting rows left over
    // from another test.
    ASSERT_NO_FATAL_FAILURE(ClearTables({"events", "devices"}));
  }

  HttpResponse Post(std::string_view body) { return svc_->Post(client_, "/api/v1/events", body); }
  std::int64_t Events() { return svc_->Count("SELECT COUNT(*) FROM events"); }
  std::int64_t Devices() { return svc_->Count("SELECT COUNT(*) FROM devices"); }
};

// A batch of `n` events named e0, e1, ...
std::string Batch(std::size_t n, std::string_view device = "dev-1") {
  // Batch(2) gives events {"name":"e0","ts":0} and {"name":"e1","ts":1}. The device goes in
  // unescaped, so it must not contain quotes or backslashes.
  std::string events;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) events += ",";
    events += R"({"name":"e)" + std::to_string(i) + R"(","ts":)" + std::to_string(i) + "}";
  }
  return R"({"device_id":")" + std::string(device) + R"(","events":[)" + events + "]}";
}

// A valid batch of exactly `size` bytes: one event whose props string fills the rest.
std::string BatchOfSize(std::size_t size) {
  const std::string head = R"({"device_id":"dev-big","events":[{"name":"big","props":{"pad":")";
  const std::string tail = R"("}}]})";
  // The fixed parts take 63 + 5 = 68 bytes, so a size of 262,144 is padded with 262,076 x's. The
  // subtraction is unsigned: a size below 68 would wrap around to a huge length.
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

std::uint64_t Accepted(const HttpResponse& r) {
  Envelope e = ParseEnvelope(r);
  // The checks run from left to right, so a missing or non-object data is caught before the key
  // lookup. ASSERT macros need a void function, so a bad answer is recorded as a non-fatal failure
  // and counted as 0.
  if (!e.data || !e.data->is_object() || !e.data->as_object().contains("accepted")) {
    ADD_FAILURE() << "no data.accepted: " << r.body;
    return 0;
  }
  return e.data->as_object().at("accepted").to_number<std::uint64_t>();
}

TEST_F(IngestEventsTest, StoresEveryEventOfTheBatchWithOneReceivedAt) {
  // One millisecond of slack on both sides lets received_at lose up to that much precision in
  // storage and still fall inside the window.
  const absl::Time before = absl::Now() - absl::Milliseconds(1);
  HttpResponse r = Post(R"({"device_id":"dev-1","session_id":"s-9","app_version":"1.4.2","platform":"Android",
    "events":[{"name":"level_start","ts":1700000000123,"props":{"level":3,"b":[1,2.5,"x"],"a":{"z":null,"y":true}}},
              {"name":"level_end","ts":-5},
              {"name":"crash","props":null},
              {"name":"idle","props":{}}]})");
  const absl::Time after = absl::Now() + absl::Milliseconds(1);
  ExpectAnswer(r, 200, 0, "success");
  EXPECT_EQ(Accepted(r), 4u);

  // The rows are compared with the expected list by position, so the ids have to follow the order
  // of the events in the batch.
  Result<std::vector<database::Row>> rows = svc_->db().Query(
      "SELECT device_id, session_id, app_version, platform, name, props, client_ts, received_at "
      "FROM events ORDER BY id");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  ASSERT_EQ(rows->size(), 4u);
  struct Want {
    const char* name;
    const char* props;
    std::int64_t ts;
  };
  // Props come back with their keys sorted at each level: level, b, a was sent and a, b, level is
  // expected, with y before z inside a. Missing, null and empty props all read back as {}, and a
  // missing ts reads back as 0.
  const Want want[] = {
      {"level_start", R"({"a":{"y":true,"z":null},"b":[1,2.5,"x"],"level":3})", 1700000000123},
      {"level_end", "{}", -5},
      {"crash", "{}", 0},
      {"idle", "{}", 0},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const database::Row& row = (*rows)[i];
    EXPECT_EQ(row.String(0), "dev-1");
    EXPECT_EQ(row.String(1), "s-9");
    EXPECT_EQ(row.String(2), "1.4.2");
    EXPECT_EQ(row.String(3), "Android");
    EXPECT_EQ(row.String(4), want[i].name);
    EXPECT_EQ(row.String(5), want[i].props);
    EXPECT_EQ(row.Int64(6), want[i].ts);
    // Comparing with row 0 proves that the batch shares one timestamp, so the window check below
    // needs only that one value.
    EXPECT_EQ(row.Time(7), (*rows)[0].Time(7)) << "event " << i;
  }
  const absl::Time received = (*rows)[0].Time(7);
  EXPECT_GE(received, before);
  EXPECT_LE(received, after);

  Result<std::vector<database::Row>> dev =
      svc_->db().Query("SELECT device_id, first_seen, last_seen, app_version, platform FROM devices");
  ASSERT_TRUE(dev.ok());
  ASSERT_EQ(dev->size(), 1u);
  EXPECT_EQ((*dev)[0].String(0), "dev-1");
  // A new device takes the batch's received_at as both first_seen and last_seen. The comparison is
  // exact, so the two tables must keep times at the same precision.
  EXPECT_EQ((*dev)[0].Time(1), received);
  EXPECT_EQ((*dev)[0].Time(2), received);
  EXPECT_EQ((*dev)[0].String(3), "1.4.2");
  EXPECT_EQ((*dev)[0].String(4), "Android");
}

TEST_F(IngestEventsTest, RefusesInvalidBatchesAndStoresNothing) {
  const std::string name65(65, 'n');
  struct Case {
    std::string body;
    const char* message;
  };
  // A value of the wrong type answers "invalid json", while a missing or empty one gets the
  // message of its field; null events count as missing. The case with both an empty device_id and
  // no events fixes the order of the checks: the device comes first. The ts 9223372036854775808 is
  // 2^63, one more than a signed 64-bit integer holds, and 1e999 is too large for a double.
  const Case cases[] = {
      {"", "invalid json"},
      {"{", "invalid json"},
      {"not json", "invalid json"},
      {"[]", "invalid json"},
      {R"({"device_id":7,"events":[{"name":"a"}]})", "invalid json"},
      {R"({"device_id":"d","events":{"name":"a"}})", "invalid json"},
      {R"({"device_id":"d","events":[{"name":"a","ts":1.5}]})", "invalid json"},
      {R"({"device_id":"d","events":[{"name":"a","ts":"5"}]})", "invalid json"},
      {R"({"device_id":"d","events":[{"name":"a","ts":9223372036854775808}]})", "invalid json"},
      {R"({"device_id":"d","events":[{"name":"a","props":[1]}]})", "invalid json"},
      {R"({"device_id":"d","events":[{"name":"a","props":"x"}]})", "invalid json"},
      {R"({"device_id":"d","events":["a"]})", "invalid json"},
      {R"({"events":[{"name":"a"}]})", "device_id required"},
      {R"({"device_id":"","events":[{"name":"a"}]})", "device_id required"},
      {Batch(1, std::string(65, 'd')), "device_id required"},
      {R"({"device_id":"","events":[]})", "device_id required"},
      {R"({"device_id":"d"})", "events must contain 1..100 items"},
      {R"({"device_id":"d","events":[]})", "events must contain 1..100 items"},
      {R"({"device_id":"d","events":null})", "events must contain 1..100 items"},
      {Batch(101), "events must contain 1..100 items"},
      {R"({"device_id":"d","events":[{"ts":1}]})", "event name required (≤64 chars)"},
      {R"({"device_id":"d","events":[{"name":""}]})", "event name required (≤64 chars)"},
      {R"({"device_id":"d","events":[{"name":"a","event_id":"ok"},{"name":"b","event_id":"not ok"}]})",
       "event_id must be 1..64 characters of A-Z a-z 0-9 _ -"},
      {R"({"device_id":"d","events":[{"name":"a","event_id":""}]})",
       "event_id must be 1..64 characters of A-Z a-z 0-9 _ -"},
      {R"({"device_id":"d","events":[{"name":"a","event_id":")" + std::string(65, 'i') + R"("}]})",
       "event_id must be 1..64 characters of A-Z a-z 0-9 _ -"},
      {R"({"device_id":"d","events":[{"name":"a","event_id":7}]})", "invalid json"},
      {R"({"device_id":"d","events":[{"name":")" + name65 + R"("}]})", "event name required (≤64 chars)"},
      {R"({"device_id":"d","events":[{"name":"a","props":{"x":1e999}}]})", "invalid props"},
  };
  for (const Case& c : cases) {
    // Only the first 120 bytes of the body are passed along, which keeps the 101-event case from
    // flooding the output of a failure.
    ExpectAnswer(Post(c.body), 400, 400001, c.message, c.body.substr(0, 120));
  }
  // One check after the loop covers every case, since none of them may leave a row behind.
  EXPECT_EQ(Events(), 0);
  EXPECT_EQ(Devices(), 0);
}

TEST_F(IngestEventsTest, AcceptsTheLargestValuesAllowed) {
  const std::string name64(64, 'n');
  const std::string device64(64, 'd');
  std::string glyphs64;  // 16 four-byte characters
  // 16 characters of 4 bytes make 64 bytes, so this name is exactly at the limit if bytes are
  // counted and far below it if characters are. It has to be accepted either way.
  for (int i = 0; i < 16; ++i) glyphs64 += "\xF0\x9F\x8E\xAE";
  struct Case {
    std::string body;
    std::uint64_t accepted;
  };
  // The last ts is -2^63, the smallest signed 64-bit value. The cases add up to 100 + 1 + 1 + 1 +
  // 1 = 104 stored events.
  const Case cases[] = {
      {Batch(100), 100},
      {Batch(1, device64), 1},
      {R"({"device_id":"d","events":[{"name":")" + name64 + R"("}]})", 1},
      {R"({"device_id":"d","events":[{"name":")" + glyphs64 + R"("}]})", 1},
      {R"({"device_id":"d","events":[{"name":"a","ts":-9223372036854775808}]})", 1},
  };
  std::int64_t total = 0;
  for (const Case& c : cases) {
    HttpResponse r = Post(c.body);
    ExpectAnswer(r, 200, 0, "success", c.body.substr(0, 120));
    EXPECT_EQ(Accepted(r), c.accepted);
    total += static_cast<std::int64_t>(c.accepted);
  }
  EXPECT_EQ(Events(), total);
  // Matching on the full 64-character id shows that it was stored whole and not cut short.
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM events WHERE device_id = ?", {device64}), 1);
}

// Props of `depth` nested containers, objects and arrays taking turns from the props object.
std::string NestedProps(int depth) {
  // Even levels open an array and odd ones an object, and each closer goes in front of the earlier
  // ones so that the two halves mirror each other. Depth 3 gives {"k":[{"k":1}]}. The number
  // inside is not counted as a level.
  std::string open = R"({"k":)";
  std::string close = "}";
  for (int level = 2; level <= depth; ++level) {
    open += level % 2 == 0 ? "[" : R"({"k":)";
    close.insert(0, level % 2 == 0 ? "]" : "}");
  }
  return open + "1" + close;
}

// The game database refuses JSON nested deeper than 31 containers; such props must be the
// client's fault (400), not a failed insert (500).
TEST_F(IngestEventsTest, PropsAreStoredUpToTheDeepestNestingTheDatabaseTakes) {
  const std::string deepest = NestedProps(31);
  HttpResponse ok = Post(R"({"device_id":"dev-deep","events":[{"name":"deep","props":)" + deepest + "}]}");
  ExpectAnswer(ok, 200, 0, "success");
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM events WHERE name = 'deep' AND props = ?", {deepest}), 1);
  // JSON_DEPTH counts the innermost scalar as a level too, so 31 containers give 32.
  EXPECT_EQ(svc_->Count("SELECT JSON_DEPTH(props) FROM events WHERE name = 'deep'"), 32);

  // 32 is the first refused depth and ends in an array, 33 ends in an object, and 200 is far
  // beyond the limit. The valid event ahead of the deep one would be left in the table if only the
  // bad event were dropped.
  for (int depth : {32, 33, 200}) {
    SCOPED_TRACE(depth);
    ExpectAnswer(Post(R"({"device_id":"dev-deeper","events":[{"name":"ok"},{"name":"deeper","props":)" +
                      NestedProps(depth) + "}]}"),
                 400, 400001, "props nested too deep (≤31 levels)");
  }
  // The single event and device are those of the accepted post, so dev-deeper left no trace.
  EXPECT_EQ(Events(), 1);
  EXPECT_EQ(Devices(), 1);
}

TEST_F(IngestEventsTest, OneBadNameRejectsTheWholeBatch) {
  std::string events;
  for (int i = 0; i < 50; ++i) {
    if (i > 0) events += ",";
    // The 65-character name comes after 37 valid events, so storing events before the whole batch
    // had been checked would show up in the counts below.
    events += R"({"name":")" + (i == 37 ? std::string(65, 'x') : "ok" + std::to_string(i)) + R"("})";
  }
  ExpectAnswer(Post(R"({"device_id":"dev-1","events":[)" + events + "]}"), 400, 400001,
               "event name required (≤64 chars)");
  EXPECT_EQ(Events(), 0);
  EXPECT_EQ(Devices(), 0);
}

TEST_F(IngestEventsTest, BodyLimitIsExactly256KiB) {
  const std::string exact = BatchOfSize(kEventsBodyLimit);
  // The literal pins the limit itself: if kEventsBodyLimit were changed, the test would stop here
  // instead of following the new value.
  ASSERT_EQ(exact.size(), 262144u);
  HttpResponse ok = Post(exact);
  ExpectAnswer(ok, 200, 0, "success", "262,144 bytes");
  EXPECT_EQ(Accepted(ok), 1u);

  ExpectAnswer(Post(BatchOfSize(kEventsBodyLimit + 1)), 413, 413001, "body exceeds 256KB", "262,145 bytes");
  ExpectAnswer(Post(BatchOfSize(1 << 20)), 413, 413001, "body exceeds 256KB", "1 MiB");
  // Nothing after the first JSON value is read: trailing bytes beyond the limit do not count.
  HttpResponse trailing = Post(Batch(2) + std::string(300 * 1024, ' ') + "garbage");
  ExpectAnswer(trailing, 200, 0, "success", "trailing bytes");
  EXPECT_EQ(Accepted(trailing), 2u);
  // Invalid JSON within the limit is invalid, however long the body.
  ExpectAnswer(Post("{]" + std::string(300 * 1024, ' ')), 400, 400001, "invalid json", "early syntax error");
  // One event from the body of exactly the limit plus two from the batch with trailing bytes.
  EXPECT_EQ(Events(), 3);
}

TEST_F(IngestEventsTest, UnknownKeysAreIgnored) {
  HttpResponse r = Post(R"({"device_id":"d","extra":{"deep":[1]},"events":[{"name":"a","what":"ever","props":{"k":"v"}}]})");
  ExpectAnswer(r, 200, 0, "success");
  // The unknown key beside props must not end up in the stored props, so the text has to match
  // exactly.
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM events WHERE name = 'a' AND props = '{\"k\":\"v\"}'"), 1);
}

TEST_F(IngestEventsTest, DeviceUpsertKeepsFirstSeenAndNeverErasesVersionOrPlatform) {
  // Each call sends one event for the same device. An empty version or platform is sent as an
  // empty string, not left out.
  const auto post = [&](std::string_view version, std::string_view platform) {
    ExpectAnswer(Post(R"({"device_id":"dev-u","app_version":")" + std::string(version) + R"(","platform":")" +
                      std::string(platform) + R"(","events":[{"name":"a"}]})"),
                 200, 0, "success");
  };
  const auto device = [&] {
    Result<std::vector<database::Row>> rows = svc_->db().Query(
        "SELECT first_seen, last_seen, app_version, platform FROM devices WHERE device_id = 'dev-u'");
    EXPECT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 1u);
    // The lambda returns a value and so cannot use ASSERT; a default row is returned when the
    // device is not found, to avoid indexing an empty result.
    return rows->empty() ? database::Row() : (*rows)[0];
  };
  post("", "");
  const database::Row first = device();
  EXPECT_EQ(first.String(2), "");
  EXPECT_EQ(first.String(3), "");
  // The pauses keep the posts apart in time, so that last_seen can be checked as strictly later
  // than first's even if stored times are coarser than the clock.
  absl::SleepFor(absl::Milliseconds(5));
  post("1.0", "");
  EXPECT_EQ(device().String(2), "1.0");
  EXPECT_EQ(device().String(3), "");
  absl::SleepFor(absl::Milliseconds(5));
  post("", "iOS");
  EXPECT_EQ(device().String(2), "1.0");
  EXPECT_EQ(device().String(3), "iOS");
  absl::SleepFor(absl::Milliseconds(5));
  post("2.0", "Android");
  absl::SleepFor(absl::Milliseconds(5));
  // Empty values sent after both columns are filled must leave them as they were, while last_seen
  // still moves on.
  post("", "");
  const database::Row last = device();
  EXPECT_EQ(last.String(2), "2.0");
  EXPECT_EQ(last.String(3), "Android");
  EXPECT_EQ(last.Time(0), first.Time(0));
  EXPECT_GT(last.Time(1), first.Time(1));
  EXPECT_EQ(Events(), 5);
}

TEST_F(IngestEventsTest, FailedInsertAnswers500AndLeavesTheDeviceAlone) {
  // The length of the log so far marks where this test's own output starts; cutting there keeps
  // earlier messages from satisfying the searches below.
  const std::string log_before = svc_->Log();
  // session_id is not checked; the column holds 64 characters.
  ExpectAnswer(Post(R"({"device_id":"dev-long","session_id":")" + std::string(65, 's') +
                    R"(","events":[{"name":"a"},{"name":"b"}]})"),
               500, 500001, "store failed");
  EXPECT_EQ(Events(), 0);
  // The device must not appear when its events could not be stored.
  EXPECT_EQ(Devices(), 0);
  const std::string log = svc_->Log().substr(log_before.size());
  EXPECT_NE(log.find("ingest: insert events failed"), std::string::npos) << log;
  EXPECT_NE(log.find("\"error\":"), std::string::npos) << log;
}

std::uint64_t Duplicates(const HttpResponse& r) {
  Envelope e = ParseEnvelope(r);
  // An answer without the key is a failure, not a zero: batches that carry no ids must report
  // duplicates as well.
  if (!e.data || !e.data->is_object() || !e.data->as_object().contains("duplicates")) {
    ADD_FAILURE() << "no data.duplicates: " << r.body;
    return 0;
  }
  return e.data->as_object().at("duplicates").to_number<std::uint64_t>();
}

// A batch of `device` whose events carry the given ids, "" for an event without one.
std::string BatchWithIDs(std::string_view device, const std::vector<std::string>& ids) {
  std::string events;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) events += ",";
    // Events are named by their position in the batch, so a stored name later tells which of
    // several events with the same id was kept.
    events += R"({"name":"e)" + std::to_string(i) + R"(")";
    if (!ids[i].empty()) events += R"(,"event_id":")" + ids[i] + R"(")";
    events += "}";
  }
  return R"({"device_id":")" + std::string(device) + R"(","events":[)" + events + "]}";
}

TEST_F(IngestEventsTest, StoresEachEventIDOfADeviceOnce) {
  struct Step {
    const char* what;
    std::string device;
    std::vector<std::string> ids;
    std::uint64_t accepted;
    std::uint64_t duplicates;
  };
  // The steps build on one another and must run in this order. In the first, e0, e1 and e3 are
  // stored and e2 repeats a1. In each step, accepted plus duplicates equals the number of ids
  // sent, and the stored total goes 3, 4, 4, 5, 6, 8.
  const Step steps[] = {
      {"a repeat within the batch", "dev-a", {"a1", "a2", "a1", ""}, 3, 1},
      {"the batch resent: only the event without id is new", "dev-a", {"a1", "a2", "a1", ""}, 1, 3},
      {"only duplicates", "dev-a", {"a2", "a1"}, 0, 2},
      {"the same id on another device", "dev-b", {"a1"}, 1, 0},
      {"ids differing in case only", "dev-a", {"A1", "a1"}, 1, 1},
      {"events without ids are never duplicates", "dev-a", {"", ""}, 2, 0},
  };
  std::int64_t stored = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    HttpResponse r = Post(BatchWithIDs(s.device, s.ids));
    ExpectAnswer(r, 200, 0, "success");
    EXPECT_EQ(Accepted(r), s.accepted);
    EXPECT_EQ(Duplicates(r), s.duplicates);
    stored += static_cast<std::int64_t>(s.accepted);
    EXPECT_EQ(Events(), stored);
  }
  // The first of each id is the one kept.
  Result<std::vector<database::Row>> rows = svc_->db().Query(
      "SELECT device_id, event_id, name FROM events WHERE event_id IS NOT NULL ORDER BY device_id, event_id");
  ASSERT_TRUE(rows.ok()) << rows.error().message();
  std::vector<std::string> kept;
  for (const database::Row& row : *rows) kept.push_back(row.String(0) + "/" + row.String(1) + "/" + row.String(2));
  // a2 was e1 in the first step and e0 in the third, so e1 here proves that the later copy did not
  // replace the earlier one. A1 sorting before a1 depends on event_id being ordered with regard to
  // case.
  EXPECT_EQ(kept, (std::vector<std::string>{"dev-a/A1/e0", "dev-a/a1/e0", "dev-a/a2/e1", "dev-b/a1/e0"}));
  // One event without an id from each of the first two steps and two from the last.
  EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM events WHERE event_id IS NULL"), 4);
}

TEST_F(IngestEventsTest, BatchesWithoutIDsAnswerNoDuplicates) {
  // Both rounds send the same body, so equal names and timestamps alone must not make an event a
  // duplicate.
  for (int round = 0; round < 2; ++round) {
    HttpResponse r = Post(Batch(100));
    ExpectAnswer(r, 200, 0, "success");
    EXPECT_EQ(Accepted(r), 100u);
    EXPECT_EQ(Duplicates(r), 0u);
  }
  EXPECT_EQ(Events(), 200);
}

// Concurrent requests resending the same ids in different orders: each id is stored once and
// the answers add up, whichever request won each row.
TEST_F(IngestEventsTest, ConcurrentResendsStoreEachIDOnce) {
  constexpr int kClients = 4;
  constexpr int kRounds = 5;
  constexpr std::size_t kEvents = 100;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> bodies;
    for (int c = 0; c < kClients; ++c) {
      std::vector<std::string> ids;
      for (std::size_t i = 0; i < kEvents; ++i) {
        // Client c walks the ids from its own starting point, so the requests take the rows'
        // locks in different orders.
        const std::size_t k = (i + static_cast<std::size_t>(c) * 37) % kEvents;
        // The four clients start at ids 0, 37, 74 and 11 (111 modulo 100). The round number in the
        // id makes each round start with ids that are not stored yet.
        ids.push_back("r" + std::to_string(round) + "-" + std::to_string(k));
      }
      bodies.push_back(BatchWithIDs("dev-c", ids));
    }
    // Sized before the threads start, so each one writes only its own slot and needs no lock.
    std::vector<HttpResponse> answers(kClients);
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
      // c is captured by value because the loop changes it while threads are running. The other
      // captures are references, which stay valid because the threads are joined before this round
      // ends.
      threads.emplace_back([&, c] {
        HttpClient client("127.0.0.1", svc_->port());
        answers[static_cast<std::size_t>(c)] = svc_->Post(client, "/api/v1/events", bodies[static_cast<std::size_t>(c)]);
      });
    }
    for (std::thread& t : threads) t.join();
    std::uint64_t accepted = 0;
    std::uint64_t duplicates = 0;
    for (const HttpResponse& r : answers) {
      // A lock conflict between the requests that reached a client as an error would fail here.
      ExpectAnswer(r, 200, 0, "success");
      accepted += Accepted(r);
      duplicates += Duplicates(r);
    }
    // Who wins a row varies from run to run, so only the sums are fixed: 100 accepted and 300
    // duplicates out of 400 events sent.
    EXPECT_EQ(accepted, kEvents);
    EXPECT_EQ(duplicates, kEvents * (kClients - 1));
    EXPECT_EQ(svc_->Count("SELECT COUNT(*) FROM events WHERE event_id LIKE ?",
                          {"r" + std::to_string(round) + "-%"}),
              static_cast<std::int64_t>(kEvents));
  }
}

TEST(IngestEventsDeviceTest, FailedDeviceUpsertStillAnswersSuccess) {
  Service svc;  // a database of its own, whose devices table this test breaks
  ASSERT_TRUE(svc.db().Exec("DROP TABLE devices").ok());
  HttpClient client("127.0.0.1", svc.port());
  const std::string log_before = svc.Log();
  HttpResponse r = svc.Post(client, "/api/v1/events", Batch(3));
  // Unlike a failed event insert, which answers 500, a failed device update is only logged, and
  // the events already stored stay in place.
  ExpectAnswer(r, 200, 0, "success");
  EXPECT_EQ(Accepted(r), 3u);
  EXPECT_EQ(svc.Count("SELECT COUNT(*) FROM events"), 3);
  const std::string log = svc.Log().substr(log_before.size());
  EXPECT_NE(log.find("ingest: upsert device failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace vardelle::ingest::testing
