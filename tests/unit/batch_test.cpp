/*
 * Checks how DecodeBatch turns the bytes of an event upload into an EventsRequest or into the
 * first error that applies. Its second argument says whether more bytes followed the ones handed
 * over, which decides between a body that is too large and one that is broken. The helpers at the
 * top assemble JSON text, and the tables feed it in and compare error kinds or decoded fields.
 * Syntax and types are checked over the whole batch before the device id, then the number of
 * events, then the events one after another.
 */
#include "ingest/batch.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace vardelle::ingest {
namespace {

// Used only in failure messages; an error of a kind not listed here shows as other.
const char* KindName(const Error& err) {
  if (err.Is(kErrBodyTooLarge)) return "BodyTooLarge";
  if (err.Is(kErrInvalidJSON)) return "InvalidJSON";
  if (err.Is(kErrDeviceIDRequired)) return "DeviceIDRequired";
  if (err.Is(kErrEventsCount)) return "EventsCount";
  if (err.Is(kErrEventName)) return "EventName";
  if (err.Is(kErrInvalidProps)) return "InvalidProps";
  if (err.Is(kErrPropsTooDeep)) return "PropsTooDeep";
  return "other";
}

// `count` times "é", two bytes each.
std::string TwoByteChars(int count) {
  // The length limits count bytes, so 32 of these characters make exactly 64 bytes and 33 make 66.
  std::string out;
  for (int i = 0; i < count; ++i) out += "\xc3\xa9";
  return out;
}

// A batch of device "d1" with the given elements of `events`.
std::string Batch(std::string_view events) { return R"({"device_id":"d1","events":[)" + std::string(events) + "]}"; }

// Props of `depth` nested containers: the props object, then arrays and objects taking turns,
// the innermost holding `inner`.
std::string NestedProps(int depth, std::string_view inner = "1") {
  // The props object itself is level 1. For depth 3 and inner 1 the result is {"k":[{"k":1}]}:
  // level 2 adds an array and level 3 an object.
  std::string open = "{\"k\":";
  std::string close;
  for (int level = 2; level <= depth; ++level) {
    open += level % 2 == 0 ? "[" : "{\"k\":";
    // Closers go in front because the container opened last closes first. The brace of the
    // outermost object is added at the end.
    close.insert(0, level % 2 == 0 ? "]" : "}");
  }
  return open + std::string(inner) + close + "}";
}

// `count` events named "e".
std::string Events(int count) {
  std::string out;
  // The comma comes before each event but the first, so the text can be followed by one more event
  // with its own comma.
  for (int i = 0; i < count; ++i) out += i == 0 ? R"({"name":"e"})" : R"(,{"name":"e"})";
  return out;
}

TEST(BatchTest, DecodesEveryKey) {
  const std::string body = R"(  {"device_id":"dev-1","session_id":"s-9","app_version":"1.2.3","platform":"WindowsPlayer",
      "extra":{"ignored":[1,2]},
      "events":[{"name":"level_start","ts":1700000000123,"props":{"level":3,"b":true},"unknown":1},
                {"name":"quit"}]})";
  // The body starts with blanks and has unknown keys both in the batch and in an event; none of
  // these may cause a refusal.
  Result<EventsRequest> req = DecodeBatch(body, false);
  ASSERT_TRUE(req.ok()) << KindName(req.error());
  EXPECT_EQ(req->device_id, "dev-1");
  EXPECT_EQ(req->session_id, "s-9");
  EXPECT_EQ(req->app_version, "1.2.3");
  EXPECT_EQ(req->platform, "WindowsPlayer");
  ASSERT_EQ(req->events.size(), 2u);
  EXPECT_EQ(req->events[0].name, "level_start");
  EXPECT_EQ(req->events[0].ts, 1700000000123);
  // Props are kept as JSON text written anew with sorted keys, so b comes before level although it
  // was sent after it.
  EXPECT_EQ(req->events[0].props, R"({"b":true,"level":3})");
  EXPECT_EQ(req->events[1].name, "quit");
  // The second event has neither ts nor props, which read as 0 and as an empty object.
  EXPECT_EQ(req->events[1].ts, 0);
  EXPECT_EQ(req->events[1].props, "{}");
}

// Rows named "beats" or "before" break two rules at once and fix which one is reported. A wrong
// type anywhere wins over everything but syntax: 101 events and a further one with a text ts give
// InvalidJSON and not EventsCount. Among the events the earlier one decides, whichever of its
// rules failed.
TEST(BatchTest, RejectsWithTheFirstFailedRule) {
  struct Case {
    const char* what;
    std::string body;
    const ErrorKind* err;
  };
  // Two nesting limits apply. The parser allows 1000 levels: the batch, the events array, the
  // event and the props make 4, so 997 arrays reach 1001 and are invalid JSON, while 996 reach
  // 1000 and parse. Props alone may hold 31 containers, so those 996 still fail as too deep, and
  // so do 31 with an empty one inside. A null batch or event reads as one without keys and fails
  // on its first required field.
  const Case cases[] = {
      {"empty body", "", &kErrInvalidJSON},
      {"whitespace only", " \r\n\t", &kErrInvalidJSON},
      {"syntax error", R"({"device_id":"d1",})", &kErrInvalidJSON},
      {"incomplete value", R"({"device_id":"d1","events":[)", &kErrInvalidJSON},
      {"byte order mark", "\xef\xbb\xbf{}", &kErrInvalidJSON},
      {"invalid UTF-8 in a string", Batch(R"({"name":"e","props":{"k":")" "\xff" R"("}})"), &kErrInvalidJSON},
      {"top-level array", "[]", &kErrInvalidJSON},
      {"top-level string", R"("x")", &kErrInvalidJSON},
      {"top-level number", "12", &kErrInvalidJSON},
      {"top-level null", "null", &kErrDeviceIDRequired},
      {"device_id a number", R"({"device_id":5,"events":[{"name":"e"}]})", &kErrInvalidJSON},
      {"session_id an object", R"({"device_id":"d1","session_id":{},"events":[{"name":"e"}]})", &kErrInvalidJSON},
      {"platform a bool", R"({"device_id":"d1","platform":true,"events":[{"name":"e"}]})", &kErrInvalidJSON},
      {"events an object", R"({"device_id":"d1","events":{"name":"e"}})", &kErrInvalidJSON},
      {"events a string", R"({"device_id":"d1","events":"e"})", &kErrInvalidJSON},
      {"element a number", Batch("1"), &kErrInvalidJSON},
      {"element an array", Batch("[]"), &kErrInvalidJSON},
      {"name a number", Batch(R"({"name":1})"), &kErrInvalidJSON},
      {"ts a fraction", Batch(R"({"name":"e","ts":1.5})"), &kErrInvalidJSON},
      {"ts with a zero fraction", Batch(R"({"name":"e","ts":1.0})"), &kErrInvalidJSON},
      {"ts in exponent form", Batch(R"({"name":"e","ts":1e3})"), &kErrInvalidJSON},
      {"ts a string", Batch(R"({"name":"e","ts":"5"})"), &kErrInvalidJSON},
      {"ts above int64", Batch(R"({"name":"e","ts":9223372036854775808})"), &kErrInvalidJSON},
      {"ts below int64", Batch(R"({"name":"e","ts":-9223372036854775809})"), &kErrInvalidJSON},
      {"props an array", Batch(R"({"name":"e","props":[]})"), &kErrInvalidJSON},
      {"props a string", Batch(R"({"name":"e","props":"{}"})"), &kErrInvalidJSON},
      {"props a number", Batch(R"({"name":"e","props":1})"), &kErrInvalidJSON},
      {"nesting beyond 1000 levels", Batch(R"({"name":"e","props":{"k":)" + std::string(997, '[') +
                                           std::string(997, ']') + "}}"),
       &kErrInvalidJSON},
      {"device_id missing", R"({"events":[{"name":"e"}]})", &kErrDeviceIDRequired},
      {"device_id empty", R"({"device_id":"","events":[{"name":"e"}]})", &kErrDeviceIDRequired},
      {"device_id null", R"({"device_id":null,"events":[{"name":"e"}]})", &kErrDeviceIDRequired},
      {"device_id 65 bytes", R"({"device_id":")" + std::string(65, 'd') + R"(","events":[{"name":"e"}]})",
       &kErrDeviceIDRequired},
      {"device_id of 33 two-byte characters", R"({"device_id":")" + TwoByteChars(33) + R"(","events":[{"name":"e"}]})",
       &kErrDeviceIDRequired},
      {"device_id checked before events", R"({"device_id":""})", &kErrDeviceIDRequired},
      {"events missing", R"({"device_id":"d1"})", &kErrEventsCount},
      {"events null", R"({"device_id":"d1","events":null})", &kErrEventsCount},
      {"events empty", Batch(""), &kErrEventsCount},
      {"101 events", Batch(Events(101)), &kErrEventsCount},
      {"type error beats the count", Batch(Events(101) + R"(,{"name":"e","ts":"1"})"), &kErrInvalidJSON},
      {"name missing", Batch(R"({"ts":1})"), &kErrEventName},
      {"name empty", Batch(R"({"name":""})"), &kErrEventName},
      {"name null", Batch(R"({"name":null})"), &kErrEventName},
      {"element null", Batch("null"), &kErrEventName},
      {"name 65 bytes", Batch(R"({"name":")" + std::string(65, 'n') + R"("})"), &kErrEventName},
      {"one bad name among 50", Batch(Events(30) + R"(,{"name":")" + std::string(65, 'n') + R"("},)" + Events(19)),
       &kErrEventName},
      {"a later type error beats an earlier bad name", Batch(R"({"name":""},{"name":"e","props":[1]})"),
       &kErrInvalidJSON},
      {"props beyond the double range", Batch(R"({"name":"e","props":{"big":1e400}})"), &kErrInvalidProps},
      {"earlier bad props beat a later bad name", Batch(R"({"name":"e","props":{"n":-1e999}},{"name":""})"),
       &kErrInvalidProps},
      {"earlier bad name beats later bad props", Batch(R"({"name":""},{"name":"e","props":{"n":1e999}})"),
       &kErrEventName},
      {"value cut short with nothing following", std::string(R"({"device_id":"d1")"), &kErrInvalidJSON},
      {"props of 32 containers", Batch(R"({"name":"e","props":)" + NestedProps(32) + "}"), &kErrPropsTooDeep},
      {"props of 31 containers and an empty one", Batch(R"({"name":"e","props":)" + NestedProps(31, "[]") + "}"),
       &kErrPropsTooDeep},
      {"props nested 996 levels", Batch(R"({"name":"e","props":{"k":)" + std::string(996, '[') +
                                        std::string(996, ']') + "}}"),
       &kErrPropsTooDeep},
      {"deep props beat a later bad name", Batch(R"({"name":"e","props":)" + NestedProps(40) + R"(},{"name":""})"),
       &kErrPropsTooDeep},
      {"earlier bad name beats later deep props", Batch(R"({"name":""},{"name":"e","props":)" + NestedProps(40) + "}"),
       &kErrEventName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<EventsRequest> req = DecodeBatch(c.body, false);
    // The error is read below, so a body that was accepted ends the test here.
    ASSERT_FALSE(req.ok());
    EXPECT_TRUE(req.error().Is(*c.err)) << KindName(req.error());
  }
}

// The counterparts of the refused rows one step beyond each limit: 100 events, 64 bytes, both ends
// of int64 and 31 containers.
TEST(BatchTest, AcceptsTheLimits) {
  struct Case {
    const char* what;
    std::string body;
  };
  // NestedProps(30) around an empty object makes 31 containers, since an empty one counts as well.
  // The 990 arrays under an unknown key show that the limit of 31 holds for props only; with the
  // batch object they are 991 levels, within the parser's 1000.
  const Case cases[] = {
      {"100 events", Batch(Events(100))},
      {"device_id of 64 bytes", R"({"device_id":")" + std::string(64, 'd') + R"(","events":[{"name":"e"}]})"},
      {"name of 64 bytes", Batch(R"({"name":")" + std::string(64, 'n') + R"("})")},
      {"name of 32 two-byte characters", Batch(R"({"name":")" + TwoByteChars(32) + R"("})")},
      {"ts of int64 max", Batch(R"({"name":"e","ts":9223372036854775807})")},
      {"ts of int64 min", Batch(R"({"name":"e","ts":-9223372036854775808})")},
      {"props of 31 containers", Batch(R"({"name":"e","props":)" + NestedProps(31) + "}")},
      {"props of 31 containers, the innermost empty", Batch(R"({"name":"e","props":)" + NestedProps(30, "{}") + "}")},
      {"deep nesting outside props", R"({"device_id":"d1","x":)" + std::string(990, '[') + std::string(990, ']') +
                                         R"(,"events":[{"name":"e"}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<EventsRequest> req = DecodeBatch(c.body, false);
    EXPECT_TRUE(req.ok()) << KindName(req.error());
  }
}

// For the optional fields null means the same as a missing key. The required ones treat it as
// missing too, which makes it an error there.
TEST(BatchTest, ReadsNullsAndMissingKeysAsEmpty) {
  Result<EventsRequest> req = DecodeBatch(
      R"({"device_id":"d1","session_id":null,"app_version":null,"platform":null,
          "events":[{"name":"e","ts":null,"props":null}]})",
      false);
  ASSERT_TRUE(req.ok()) << KindName(req.error());
  EXPECT_EQ(req->session_id, "");
  EXPECT_EQ(req->app_version, "");
  EXPECT_EQ(req->platform, "");
  EXPECT_EQ(req->events[0].ts, 0);
  EXPECT_EQ(req->events[0].props, "{}");
}

// A repeated key replaces the earlier value as a whole: the second events array is not appended to
// the first, so one event remains. The same holds inside an event and inside its props.
TEST(BatchTest, LastOfRepeatedKeysWins) {
  Result<EventsRequest> req = DecodeBatch(
      R"({"device_id":"first","events":[{"name":"x"}],"device_id":"second",
          "events":[{"name":"a","ts":1,"ts":2,"props":{"k":1,"k":2},"name":"b"}]})",
      false);
  ASSERT_TRUE(req.ok()) << KindName(req.error());
  EXPECT_EQ(req->device_id, "second");
  ASSERT_EQ(req->events.size(), 1u);
  EXPECT_EQ(req->events[0].name, "b");
  EXPECT_EQ(req->events[0].ts, 2);
  EXPECT_EQ(req->events[0].props, R"({"k":2})");
}

TEST(BatchTest, ReserialisesPropsCompactlyWithSortedKeys) {
  struct Case {
    // Inserted into the batch as it stands, blanks and escapes included.
    std::string props;  // the JSON text sent
    std::string stored;
  };
  // Keys are sorted by their bytes at every depth, so capitals come before the underscore, then
  // small letters, then é. Numbers go through a double and get the shortest digits that read back
  // the same: 9007199254740993, which is 2^53 + 1, becomes 9007199254740992. An exponent appears
  // from 1e21 upwards and below 0.000001. Quotes, backslashes and control characters up to 0x1f
  // stay escaped, while slashes, DEL and characters beyond ASCII are written as they are.
  const Case cases[] = {
      {"{}", "{}"},
      {"{ }", "{}"},
      {R"({ "b" : 1 , "a" : [ 3 , { "z" : null , "y" : false } ] })", R"({"a":[3,{"y":false,"z":null}],"b":1})"},
      {R"({"b":{"d":{"f":1,"e":2},"c":3},"a":0})", R"({"a":0,"b":{"c":3,"d":{"e":2,"f":1}}})"},
      {R"({"a":{},"b":[]})", R"({"a":{},"b":[]})"},
      {R"({"B":1,"a":2,"_":3,"\u00e9":4,"aa":5})", R"({"B":1,"_":3,"a":2,"aa":5,"é":4})"},
      {R"({"n":1,"f":1.5,"neg":-2,"z":0,"nz":-0.0})", R"({"f":1.5,"n":1,"neg":-2,"nz":-0,"z":0})"},
      {R"({"a":1.0,"b":100,"c":1e2,"d":0.1,"e":2.50})", R"({"a":1,"b":100,"c":100,"d":0.1,"e":2.5})"},
      {R"({"a":1e20,"b":1e21,"c":-1.5e300,"d":123456789e15})",
       R"({"a":100000000000000000000,"b":1e+21,"c":-1.5e+300,"d":1.23456789e+23})"},
      {R"({"a":0.000001,"b":0.0000001,"c":1.25e-10,"d":5e-324})",
       R"({"a":0.000001,"b":1e-7,"c":1.25e-10,"d":5e-324})"},
      {R"({"a":9007199254740993,"b":18446744073709551615,"c":-9223372036854775808})",
       R"({"a":9007199254740992,"b":18446744073709552000,"c":-9223372036854776000})"},
      {R"({"a":0.30000000000000004,"b":3.141592653589793})", R"({"a":0.30000000000000004,"b":3.141592653589793})"},
      {R"({"a":123.456,"b":12345.678e-3,"c":1.7976931348623157e308,"d":999999999999999999999,"e":-0.00001})",
       R"({"a":123.456,"b":12.345678,"c":1.7976931348623157e+308,"d":1e+21,"e":-0.00001})"},
      // The nearest double of the text sent, where a plain decimal-to-binary step is a unit off.
      {R"({"a":1.2345678901234568e-300,"b":123456789012345678901234,"c":2.2250738585072011e-308})",
       R"({"a":1.2345678901234568e-300,"b":1.2345678901234569e+23,"c":2.225073858507201e-308})"},
      {R"({"s":"quote\" backslash\\ slash\/ nl\n tab\t cr\r bs\b ff\f nul\u0000 us\u001f del\u007f"})",
       R"({"s":"quote\" backslash\\ slash/ nl\n tab\t cr\r bs\b ff\f nul\u0000 us\u001f del)" "\x7f" R"("})"},
      {R"({"s":"<b>&amp;</b> \u4e2d\u6587 \ud83d\ude00 \u2028"})",
       "{\"s\":\"<b>&amp;</b> \xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80 \xe2\x80\xa8\"}"},
      {R"({"k\"ey":true})", R"({"k\"ey":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.props);
    Result<EventsRequest> req = DecodeBatch(Batch(R"({"name":"e","props":)" + c.props + "}"), false);
    ASSERT_TRUE(req.ok()) << KindName(req.error());
    // Compared as text, because spacing, key order and number format are what this test is about.
    EXPECT_EQ(req->events[0].props, c.stored);
  }
}

TEST(BatchTest, ReadsOnlyTheFirstValueWithinTheLimit) {
  // A valid batch padded to exactly `size` bytes through the session id.
  auto batch_of_size = [](std::size_t size) {
    // The session id takes up the remaining length. It has no limit of 64 bytes like the device
    // id, so a body of full size is still a valid batch.
    const std::string head = R"({"device_id":"d1","session_id":")";
    const std::string tail = R"(","events":[{"name":"e"}]})";
    return head + std::string(size - head.size() - tail.size(), 's') + tail;
  };
  const std::string exact = batch_of_size(kMaxBatchBodyBytes);
  const std::string one_more = batch_of_size(kMaxBatchBodyBytes + 1);
  struct Case {
    const char* what;
    // These views point into the strings built above, which therefore have to outlive the table.
    std::string_view body;
    // Passed on as the second argument: true says that the client sent more than what is in body.
    bool exceeded;
    const ErrorKind* err;
  };
  // What follows the first value is not JSON at all, so a decoder that read on would fail.
  const std::string trailing = Batch(Events(1)) + R"( {"garbage" ] not json)";
  // The second batch has no events and would be refused if it were looked at.
  const std::string two_values = Batch(Events(1)) + Batch("");
  // A value that ends within the limit is accepted whatever comes after it. An unfinished one is
  // too large if more bytes followed and invalid if none did, as the same 100 bytes show with
  // either flag. A syntax error stays invalid JSON in both cases, because further bytes could not
  // mend it. A body handed over whole is held to the limit as well, even with the flag false.
  const Case cases[] = {
      {"exactly the limit", exact, false, nullptr},
      {"exactly the limit, more bytes followed", exact, true, nullptr},
      {"one byte over, cut at the limit", std::string_view(one_more).substr(0, kMaxBatchBodyBytes), true,
       &kErrBodyTooLarge},
      {"one byte over, handed whole", one_more, false, &kErrBodyTooLarge},
      {"complete value, more bytes followed", trailing, true, nullptr},
      {"trailing garbage", trailing, false, nullptr},
      {"a second value", two_values, false, nullptr},
      {"incomplete value, more bytes followed", std::string_view(exact).substr(0, 100), true, &kErrBodyTooLarge},
      {"incomplete value, nothing followed", std::string_view(exact).substr(0, 100), false, &kErrInvalidJSON},
      {"syntax error before the limit, more bytes followed", R"({"device_id":x)", true, &kErrInvalidJSON},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<EventsRequest> req = DecodeBatch(c.body, c.exceeded);
    if (c.err == nullptr) {
      ASSERT_TRUE(req.ok()) << KindName(req.error());
      // Both fields come from the first value, so they also show that a second one did not replace
      // it.
      EXPECT_EQ(req->device_id, "d1");
      EXPECT_EQ(req->events.size(), 1u);
    } else {
      ASSERT_FALSE(req.ok());
      EXPECT_TRUE(req.error().Is(*c.err)) << KindName(req.error());
    }
  }
}

TEST(BatchTest, ReadsAndChecksEventIDs) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  // Holds both ends of each allowed range, A to Z, a to z and 0 to 9, and the two allowed signs.
  const std::string all_allowed = "ABCXYZabcxyz0189_-";
  Result<EventsRequest> req = DecodeBatch(
      Batch(R"({"name":"a","event_id":")" + uuid + R"("},{"name":"b"},{"name":"c","event_id":null},)"
            R"({"name":"d","event_id":")" + std::string(64, 'z') + R"("},{"name":"e","event_id":")" + all_allowed +
            R"("},{"name":"f","event_id":"x","event_id":"y"})"),
      false);
  ASSERT_TRUE(req.ok()) << KindName(req.error());
  ASSERT_EQ(req->events.size(), 6u);
  EXPECT_EQ(req->events[0].event_id, uuid);
  // A missing id and a null one both read as empty, so an empty event_id means that none was sent.
  // An explicit empty string is refused below.
  EXPECT_EQ(req->events[1].event_id, "");
  EXPECT_EQ(req->events[2].event_id, "");
  EXPECT_EQ(req->events[3].event_id, std::string(64, 'z'));
  EXPECT_EQ(req->events[4].event_id, all_allowed);
  EXPECT_EQ(req->events[5].event_id, "y");

  struct Case {
    const char* what;
    std::string body;
    const ErrorKind* err;
  };
  // An id needs 1 to 64 bytes from the allowed set; a wrong type is invalid JSON instead. Within
  // one event the name is checked first, then the id, then the props, while bad props of an
  // earlier event still come before a bad id of a later one. The row with 99 good events has 100
  // in all, the most allowed, so its error is the id and not the count.
  const Case cases[] = {
      {"empty", Batch(R"({"name":"e","event_id":""})"), &kErrEventID},
      {"65 bytes", Batch(R"({"name":"e","event_id":")" + std::string(65, 'z') + R"("})"), &kErrEventID},
      {"a space", Batch(R"({"name":"e","event_id":"a b"})"), &kErrEventID},
      {"a dot", Batch(R"({"name":"e","event_id":"a.b"})"), &kErrEventID},
      {"a slash", Batch(R"({"name":"e","event_id":"a/b"})"), &kErrEventID},
      {"a plus", Batch(R"({"name":"e","event_id":"a+b"})"), &kErrEventID},
      {"braces of a UUID", Batch(R"({"name":"e","event_id":"{)" + uuid + R"(}"})"), &kErrEventID},
      {"a NUL byte", Batch(R"({"name":"e","event_id":"a\u0000b"})"), &kErrEventID},
      {"a two-byte character", Batch(R"({"name":"e","event_id":")" + TwoByteChars(1) + R"("})"), &kErrEventID},
      {"a number", Batch(R"({"name":"e","event_id":12})"), &kErrInvalidJSON},
      {"an object", Batch(R"({"name":"e","event_id":{}})"), &kErrInvalidJSON},
      {"the last bad event among good ones", Batch(Events(99) + R"(,{"name":"e","event_id":"#"})"), &kErrEventID},
      {"a bad name of the same event comes first", Batch(R"({"name":"","event_id":"#"})"), &kErrEventName},
      {"bad id beats later bad props of the same event",
       Batch(R"({"name":"e","event_id":"#","props":{"n":1e999}})"), &kErrEventID},
      {"earlier bad props beat a later bad id", Batch(R"({"name":"e","props":{"n":1e999}},{"name":"e","event_id":""})"),
       &kErrInvalidProps},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<EventsRequest> bad = DecodeBatch(c.body, false);
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().Is(*c.err)) << KindName(bad.error());
  }
}

}  // namespace
}  // namespace vardelle::ingest
