// The feedback desk through HTTP: the whole service in-process against the real MariaDB, Redis
// and upload directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "absl/time/civil_time.h"
#include "absl/time/clock.h"
#include "feedback/repository.h"
#include "support/service.h"
#include "timex/timex.h"

namespace vardelle::feedback {
namespace {

namespace json = boost::json;
using testing::HttpClient;
using testing::HttpHeaders;
using testing::HttpResponse;
using testing::TestService;

constexpr std::string_view kForbidden = "权限不足";
constexpr std::string_view kStatusMessage = "status must be one of: open, in_progress, resolved, ignored";
constexpr std::string_view kReplyMessage = "admin_name and content are required";

// An answer with its envelope taken apart (no envelope: code -1).
struct Answer {
  // Kept whole so that assertions can print the body on a mismatch and check what Parse does not
  // take apart, such as the HTTP status.
  HttpResponse raw;
  // Success is 0 and failures are positive (ExpectFailure computes them), so -1 cannot pass for a
  // parsed code in these checks.
  std::int64_t code = -1;
  std::string message;
  // Unset when the envelope has no data key. An explicit null still sets it, so ExpectFailure
  // tells "no data" from "data": null.
  std::optional<json::value> data;

  // Throws instead of dereferencing an empty optional, so an unexpected answer ends the test with
  // its body in the message. The reference points into this Answer: on a temporary, as in
  // Desk(...).Data(), use it within the same expression or copy the object.
  const json::object& Data() const {
    if (!data || !data->is_object()) throw std::runtime_error("no data object in " + raw.body);
    return data->as_object();
  }
};

// Never fails on a body that is not a JSON object: the Answer then holds just raw, with code -1,
// an empty message and no data. Callers can therefore assert on the status first and still see the
// text that came back.
Answer Parse(HttpResponse r) {
  Answer a;
  a.raw = std::move(r);
  boost::system::error_code ec;
  // The error_code overload reports bad JSON through ec; the overload without it would throw and
  // hide the response.
  json::value v = json::parse(a.raw.body, ec);
  if (ec || !v.is_object()) return a;
  const json::object& o = v.as_object();
  if (const json::value* c = o.if_contains("code")) a.code = c->to_number<std::int64_t>();
  if (const json::value* m = o.if_contains("message"); m && m->is_string()) a.message = m->as_string();
  if (const json::value* d = o.if_contains("data")) a.data = *d;
  return a;
}

void ExpectFailure(const Answer& a, unsigned status, std::string_view message, const std::string& what = "") {
  EXPECT_EQ(a.raw.status, status) << what << ": " << a.raw.body;
  // The envelope code is derived from the HTTP status: 400 gives 400001, 403 gives 403001 and 404
  // gives 404001.
  EXPECT_EQ(a.code, static_cast<std::int64_t>(status) * 1000 + 1) << what << ": " << a.raw.body;
  EXPECT_EQ(a.message, message) << what;
  EXPECT_FALSE(a.data.has_value()) << what << ": " << a.raw.body;
}

void ExpectSuccessNoData(const Answer& a, const std::string& what = "") {
  EXPECT_EQ(a.raw.status, 200u) << what << ": " << a.raw.body;
  // Compared byte for byte, which fixes the key order and the spacing and also proves that no data
  // key is sent.
  EXPECT_EQ(a.raw.body, R"({"code":0,"message":"success"})") << what;
}

// One service and three login tokens serve the whole suite, while the feedbacks table and the
// upload directory are emptied before each test. Tests may therefore count on an otherwise empty
// table, but must take ids from Plant instead of assuming where numbering starts.
class FeedbackDeskTest : public ::testing::Test {
 protected:
  // The order matters: Login needs a running service, and CreateAndLogin sends super_ as its
  // token, so the super administrator must be logged in before the other two accounts are created.
  static void SetUpTestSuite() {
    svc_ = new TestService();
    super_ = Login(TestService::kAdminPhone, TestService::kAdminPassword);
    operator_ = CreateAndLogin("operator", "13900000002");
    viewer_ = CreateAndLogin("viewer", "13900000003");
  }
  static void TearDownTestSuite() {
    delete svc_;
    svc_ = nullptr;
  }
  void SetUp() override {
    // Fatal on failure, because the tests compare totals and complete id lists that leftover rows
    // would upset.
    ASSERT_TRUE(svc_->game_db().Exec("DELETE FROM feedbacks").ok());
    std::error_code ec;
    // With an error_code a directory that cannot be opened yields an empty range instead of an
    // exception, so a missing upload directory simply means nothing to clear.
    for (const auto& entry : std::filesystem::directory_iterator(UploadDir(), ec)) {
      std::filesystem::remove_all(entry.path(), ec);
    }
  }

  static const std::string& UploadDir() { return svc_->config().ingest.upload_dir; }

  // Goes straight to the client and not through Call, since there is no token to send yet. A
  // refusal throws, so no test runs on with an empty token.
  static std::string Login(const std::string& phone, const std::string& password) {
    json::object body{{"phone", phone}, {"password", password}};
    Answer a = Parse(svc_->client().Request("POST", "/admin/api/auth/login", json::serialize(body),
                                            {{"Content-Type", "application/json"}}));
    if (a.raw.status != 200) throw std::runtime_error("login failed: " + a.raw.body);
    return std::string(a.Data().at("token").as_string());
  }

  static std::string CreateAndLogin(const std::string& role, const std::string& phone) {
    const std::string password = "Desk1Password";
    // The role doubles as the account's name. That is why replies sent with operator_ are expected
    // to be signed "operator: ".
    json::object body{{"name", role}, {"phone", phone}, {"role", role}, {"password", password}};
    Answer a = Parse(Call("POST", "/admin/api/admins", json::serialize(body), super_));
    if (a.raw.status != 200) throw std::runtime_error("create " + role + " failed: " + a.raw.body);
    return Login(phone, password);
  }

  // Takes the headers by value and adds the token to the caller's own, such as Range or
  // If-Modified-Since. The response comes back unparsed, which the screenshot tests need for
  // headers and raw bytes.
  static HttpResponse Call(std::string_view method, const std::string& target, std::string_view body,
                           const std::string& token, HttpHeaders headers = {}) {
    headers.emplace_back("Authorization", "Bearer " + token);
    // An empty body goes out without a content type, so GET requests and the empty-body reply case
    // carry none.
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return svc_->client().Request(method, target, body, headers);
  }

  // Sends as the operator and parses the envelope. Use Call directly when another token, extra
  // headers or a non-JSON answer is involved.
  static Answer Desk(std::string_view method, const std::string& target, std::string_view body = {}) {
    return Parse(Call(method, target, body, operator_));
  }

  // Stores one feedback through the store the intake uses; returns its id.
  static std::uint64_t Plant(Feedback fb) {
    Repository repo(svc_->game_db());
    // Lets tests that do not care about the device leave it out; a device_id set by the test is
    // kept.
    if (fb.device_id.empty()) fb.device_id = "dev-1";
    Result<std::uint64_t> id = repo.Create(fb);
    if (!id.ok()) throw std::runtime_error("plant: " + id.error().message());
    return *id;
  }
  // Empty status and category are handed to the store as they are. An empty status reads back as
  // "open", which several tests use as their starting state.
  static std::uint64_t Plant(std::string content, std::string status = "", std::string category = "") {
    Feedback fb;
    fb.content = std::move(content);
    fb.status = std::move(status);
    fb.category = std::move(category);
    return Plant(std::move(fb));
  }

  // Reads the column with SQL instead of through the desk, so the reply tests check what was
  // stored independently of the GET handler. Throws when the row does not exist, so a missing row
  // is not mistaken for an empty note.
  static std::string Note(std::uint64_t id) {
    Result<std::vector<database::Row>> rows =
        svc_->game_db().Query("SELECT admin_note FROM feedbacks WHERE id = ?", {id});
    if (!rows.ok() || rows->empty()) throw std::runtime_error("no feedback " + std::to_string(id));
    return (*rows)[0].String(0);
  }

  static std::string Path(std::uint64_t id, std::string_view suffix = "") {
    return "/admin/api/feedbacks/" + std::to_string(id) + std::string(suffix);
  }

  // Keeps the order of the answer, so comparing the result with a vector checks the sorting as
  // well as the selection.
  static std::vector<std::uint64_t> IDs(const Answer& a) {
    std::vector<std::uint64_t> out;
    for (const json::value& v : a.Data().at("list").as_array())
      out.push_back(v.at("id").to_number<std::uint64_t>());
    return out;
  }

  // Static because SetUpTestSuite runs without a fixture object, and every test shares the same
  // service.
  static TestService* svc_;
  static std::string super_;
  static std::string operator_;
  static std::string viewer_;
};

TestService* FeedbackDeskTest::svc_ = nullptr;
std::string FeedbackDeskTest::super_;
std::string FeedbackDeskTest::operator_;
std::string FeedbackDeskTest::viewer_;

// Moves the feedbacks table away for the life of the guard, so that every statement on it fails.
class TableGone {
 public:
  // If the rename fails, the constructor throws and the destructor does not run, which is right
  // because there is nothing to move back.
  explicit TableGone(database::MySQL& db) : db_(db) {
    if (!db_.Exec("RENAME TABLE feedbacks TO feedbacks_gone").ok()) throw std::runtime_error("rename failed");
  }
  // The result is dropped because a destructor must not throw. The guard has to end before the
  // next test starts: SetUp deletes from feedbacks and would fail while the table still has its
  // other name.
  ~TableGone() { (void)db_.Exec("RENAME TABLE feedbacks_gone TO feedbacks"); }

 private:
  // Not owned: the connection must outlive the guard, as the suite-wide service does.
  database::MySQL& db_;
};

TEST_F(FeedbackDeskTest, ListsNewestFirstInPagesWithTheTotal) {
  std::vector<std::uint64_t> ids;
  for (int i = 1; i <= 25; ++i) ids.push_back(Plant("feedback " + std::to_string(i)));
  // Ids were collected in planting order, so the reversed copy is the order the desk should answer
  // in.
  const std::vector<std::uint64_t> newest(ids.rbegin(), ids.rend());

  Answer first = Desk("GET", "/admin/api/feedbacks");
  ASSERT_EQ(first.raw.status, 200u) << first.raw.body;
  EXPECT_EQ(first.code, 0);
  EXPECT_EQ(first.message, "success");
  // Without parameters the desk uses page 1 and page size 20, so this page holds feedback 25 down
  // to 6 and the second one the remaining five.
  EXPECT_EQ(IDs(first), std::vector<std::uint64_t>(newest.begin(), newest.begin() + 20));
  EXPECT_EQ(first.Data().at("total").to_number<std::int64_t>(), 25);
  EXPECT_EQ(first.Data().at("page").to_number<std::int64_t>(), 1);
  EXPECT_EQ(first.Data().at("page_size").to_number<std::int64_t>(), 20);

  Answer second = Desk("GET", "/admin/api/feedbacks?page=2");
  EXPECT_EQ(IDs(second), std::vector<std::uint64_t>(newest.begin() + 20, newest.end()));
  EXPECT_EQ(second.Data().at("total").to_number<std::int64_t>(), 25);

  Answer small = Desk("GET", "/admin/api/feedbacks?page=3&page_size=7");
  // Page 3 of size 7 skips (3 - 1) * 7 = 14 rows, so it holds newest[14] to newest[20], that is
  // feedback 11 down to 5.
  EXPECT_EQ(IDs(small), std::vector<std::uint64_t>(newest.begin() + 14, newest.begin() + 21));

  Answer beyond = Desk("GET", "/admin/api/feedbacks?page=9");
  // Past the last page the list must still be an array, not null or absent, and the total must not
  // drop to 0.
  ASSERT_TRUE(beyond.Data().at("list").is_array());
  EXPECT_TRUE(beyond.Data().at("list").as_array().empty());
  EXPECT_EQ(beyond.Data().at("total").to_number<std::int64_t>(), 25);
}

TEST_F(FeedbackDeskTest, AnswersTheEffectivePageAndPageSize) {
  for (int i = 0; i < 3; ++i) Plant("row");
  struct Case {
    std::string query;
    std::int64_t page;
    std::int64_t page_size;
    std::size_t rows;
  };
  // Page sizes outside 1 to 100 and text fall back to 20; pages below 1, text and empty become 1.
  // "%2B2" decodes to "+2" and counts as 2, leaving one of three rows at size 2. Twenty nines are
  // capped at the largest signed 64-bit number. The last row's offset is 461168601842738790 * 20 =
  // 9223372036854775800, just 7 below that number, so adding the page size passes it.
  const Case cases[] = {
      {"page_size=0", 1, 20, 3},
      {"page_size=101", 1, 20, 3},
      {"page_size=text", 1, 20, 3},
      {"page_size=100", 1, 100, 3},
      {"page_size=2", 1, 2, 2},
      {"page=0", 1, 20, 3},
      {"page=-3", 1, 20, 3},
      {"page=text", 1, 20, 3},
      {"page=", 1, 20, 3},
      {"page=%2B2&page_size=2", 2, 2, 1},
      // (page - 1) * page_size leaves the 64-bit range: an empty page, the total still counted.
      {"page=9223372036854775807", 9223372036854775807, 20, 0},
      {"page=99999999999999999999&page_size=100", 9223372036854775807, 100, 0},
      {"page=461168601842738791&page_size=20", 461168601842738791, 20, 0},
  };
  for (const Case& c : cases) {
    Answer a = Desk("GET", "/admin/api/feedbacks?" + c.query);
    ASSERT_EQ(a.raw.status, 200u) << c.query << ": " << a.raw.body;
    EXPECT_EQ(a.Data().at("page").to_number<std::int64_t>(), c.page) << c.query;
    EXPECT_EQ(a.Data().at("page_size").to_number<std::int64_t>(), c.page_size) << c.query;
    EXPECT_EQ(a.Data().at("list").as_array().size(), c.rows) << c.query;
    EXPECT_EQ(a.Data().at("total").to_number<std::int64_t>(), 3) << c.query;
  }
}

TEST_F(FeedbackDeskTest, FiltersByStatusCategoryAndKeyword) {
  const std::uint64_t a = Plant("crash when 50% loaded", "open", "bug");
  const std::uint64_t b = Plant("lag at 500 units", "resolved", "bug");
  // Holds a 5 and a 0 that are not adjacent. It must stay out of the "50%" search, which shows
  // that the two digits have to stand together.
  const std::uint64_t c = Plant("5 and 0 are my favourite digits", "open", "suggestion");
  const std::uint64_t d = Plant("a_b literally", "ignored", "other");
  // Also expected under status=open, so the default has to be visible to the filter and not just
  // filled in when a record is shown.
  const std::uint64_t e = Plant("axb too", "", "other");  // empty status reads back as open
  struct Case {
    std::string query;
    std::vector<std::uint64_t> want;
  };
  // The wanted ids are listed newest first, so e comes before a. "Open", "BUG" and the values with
  // a trailing space must match nothing, which calls for an exact comparison: many MariaDB
  // collations ignore case and trailing spaces in a plain "=".
  const Case cases[] = {
      {"", {e, d, c, b, a}},
      {"status=&category=&keyword=", {e, d, c, b, a}},
      {"status=open", {e, c, a}},
      {"status=resolved", {b}},
      {"category=bug", {b, a}},
      {"status=open&category=bug", {a}},
      {"keyword=loaded", {a}},
      // "%" is not escaped: "50%" matches every content holding 5 then 0.
      {"keyword=50%25", {b, a}},
      // "_" matches any one character.
      {"keyword=a_b", {e, d}},
      {"keyword=500&category=bug&status=resolved", {b}},
      // Statuses outside the set are not refused; they match nothing.
      {"status=Open", {}},
      {"status=open%20", {}},
      {"status=closed", {}},
      {"category=BUG", {}},
      {"category=bug%20", {}},
      {"keyword=nothing%20like%20this", {}},
  };
  for (const Case& k : cases) {
    Answer r = Desk("GET", "/admin/api/feedbacks?" + k.query);
    ASSERT_EQ(r.raw.status, 200u) << k.query << ": " << r.raw.body;
    EXPECT_EQ(IDs(r), k.want) << k.query;
    // The total counts the filtered rows, not the table: status=open must give 3 out of the 5
    // planted.
    EXPECT_EQ(r.Data().at("total").to_number<std::int64_t>(), static_cast<std::int64_t>(k.want.size()))
        << k.query;
  }
}

TEST_F(FeedbackDeskTest, GetAnswersTheWholeRecord) {
  Feedback fb;
  fb.device_id = "dev-42";
  fb.app_version = "1.2.3";
  fb.platform = "Android";
  fb.category = "bug";
  fb.content = "游戏崩溃了";
  fb.contact = "qq 12345";
  fb.save_summary = R"({"day":3})";
  fb.log_tail = "line1\nline2";
  fb.screenshot_path = "fb_0123456789abcdef0123456789abcdef.png";
  fb.admin_note = "[2024-05-01 10:00:00] 客服: 收到";
  // Ends in 123 milliseconds while updated_at falls on a whole second, so both forms of the
  // timestamp, with and without a fraction, are covered.
  fb.created_at = absl::FromUnixMillis(1714528800123);
  fb.updated_at = absl::FromUnixMillis(1714528801000);
  const std::uint64_t id = Plant(fb);

  Answer a = Desk("GET", Path(id));
  ASSERT_EQ(a.raw.status, 200u) << a.raw.body;
  EXPECT_EQ(a.code, 0);
  const json::object& d = a.Data();
  std::vector<std::string> keys;
  for (const auto& kv : d) keys.emplace_back(kv.key());
  // A JSON object iterates in the order of its text, so this fixes the order of the fields as well
  // as their names; an added field fails here too.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "device_id", "app_version", "platform", "category", "content",
                                      "contact", "save_summary", "log_tail", "screenshot_path", "status",
                                      "admin_note", "created_at", "updated_at"}));
  EXPECT_EQ(d.at("id").to_number<std::uint64_t>(), id);
  EXPECT_EQ(d.at("device_id").as_string(), "dev-42");
  EXPECT_EQ(d.at("content").as_string(), "游戏崩溃了");
  EXPECT_EQ(d.at("log_tail").as_string(), "line1\nline2");
  // The test never set a status, so this is the default.
  EXPECT_EQ(d.at("status").as_string(), "open");
  EXPECT_EQ(d.at("admin_note").as_string(), fb.admin_note);
  // RFC 3339 in the connection's zone with the stored milliseconds, trailing zeros dropped.
  const auto local = absl::LocalTimeZone();
  // "%E*S" prints as many fraction digits as needed: second 0 with 123 ms becomes "00.123", and a
  // whole second has no dot.
  const std::string created = absl::FormatTime("%Y-%m-%d%ET%H:%M:%E*S", fb.created_at, local);
  const std::string updated = absl::FormatTime("%Y-%m-%d%ET%H:%M:%E*S", fb.updated_at, local);
  // RFC 3339 writes a zero offset as "Z", and "%Ez" gives the form "+08:00" otherwise. The offset
  // is taken at created_at and reused for updated_at, which lies 877 ms later.
  const std::string offset =
      local.At(fb.created_at).offset == 0 ? "Z" : absl::FormatTime("%Ez", fb.created_at, local);
  EXPECT_EQ(d.at("created_at").as_string(), created + offset);
  EXPECT_EQ(d.at("updated_at").as_string(), updated + offset);
  // These two lines check the expected strings themselves, so that the comparison above cannot
  // pass with the milliseconds missing on both sides.
  EXPECT_NE(created.find(".123"), std::string::npos) << created;
  EXPECT_EQ(updated.find('.'), std::string::npos) << updated;

  // The list carries the same records.
  Answer list = Desk("GET", "/admin/api/feedbacks");
  ASSERT_EQ(list.Data().at("list").as_array().size(), 1u);
  EXPECT_EQ(json::serialize(list.Data().at("list").as_array()[0]), json::serialize(d));
}

TEST_F(FeedbackDeskTest, GetRefusesBadIdsAndMissingRows) {
  const std::uint64_t id = Plant("x");
  // Leading zeros do not change the number, so this finds the planted row.
  Answer leading_zeros = Desk("GET", "/admin/api/feedbacks/000" + std::to_string(id));
  EXPECT_EQ(leading_zeros.raw.status, 200u) << leading_zeros.raw.body;

  // "%2B1" decodes to "+1": a sign is refused in an id although the page parameter accepts one.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit id can hold.
  for (const char* bad : {"abc", "-1", "%2B1", "1.5", "18446744073709551616", "0x1"}) {
    ExpectFailure(Desk("GET", std::string("/admin/api/feedbacks/") + bad), 400, "invalid id", bad);
  }
  ExpectFailure(Desk("GET", Path(id + 1000)), 400, "feedback not found");
  // 2^64 - 1 is still a valid id, so the answer changes from "invalid id" to "feedback not found".
  ExpectFailure(Desk("GET", "/admin/api/feedbacks/18446744073709551615"), 400, "feedback not found");
}

TEST_F(FeedbackDeskTest, ScreenshotIsServedAsAStaticFile) {
  const std::string name = "fb_0123456789abcdef0123456789abcdef.png";
  // 8 signature bytes and 200 filler bytes make 208, the total that Content-Range has to report
  // below.
  const std::string bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(200, 'p');
  { std::ofstream(UploadDir() + "/" + name, std::ios::binary) << bytes; }
  // 2024-01-02 03:04:05 UTC.
  const utimbuf times{.actime = 1704164645, .modtime = 1704164645};
  // The stream above is a temporary closed at the end of its own statement. The time must be set
  // after that, since a later write would move it to the present and break the Last-Modified
  // check.
  ASSERT_EQ(::utime((UploadDir() + "/" + name).c_str(), &times), 0);
  Feedback fb;
  fb.content = "with picture";
  fb.screenshot_path = name;
  const std::uint64_t id = Plant(fb);

  HttpResponse full = Call("GET", Path(id, "/screenshot"), {}, operator_);
  EXPECT_EQ(full.status, 200u);
  EXPECT_EQ(full.Header("Content-Type"), "image/png");
  EXPECT_EQ(full.Header("Last-Modified"), "Tue, 02 Jan 2024 03:04:05 GMT");
  EXPECT_EQ(full.body, bytes);

  // A date equal to the file's time counts as unchanged and gives 304 without a body; an earlier
  // date, as in the next request, gets the full file.
  HttpResponse fresh = Call("GET", Path(id, "/screenshot"), {}, operator_,
                            {{"If-Modified-Since", "Tue, 02 Jan 2024 03:04:05 GMT"}});
  EXPECT_EQ(fresh.status, 304u);
  EXPECT_TRUE(fresh.body.empty());
  HttpResponse stale = Call("GET", Path(id, "/screenshot"), {}, operator_,
                            {{"If-Modified-Since", "Mon, 01 Jan 2024 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200u);
  EXPECT_EQ(stale.body, bytes);

  // Both ends of a byte range are inclusive, so 0-7 asks for 8 bytes.
  HttpResponse part = Call("GET", Path(id, "/screenshot"), {}, operator_, {{"Range", "bytes=0-7"}});
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.Header("Content-Range"), "bytes 0-7/208");
  EXPECT_EQ(part.body, bytes.substr(0, 8));

  // A JPEG by its extension.
  const std::string jpg = "fb_fedcba9876543210fedcba9876543210.jpg";
  { std::ofstream(UploadDir() + "/" + jpg, std::ios::binary) << "\xFF\xD8\xFFjpeg"; }
  Feedback fj;
  fj.content = "jpeg";
  fj.screenshot_path = jpg;
  HttpResponse j = Call("GET", Path(Plant(fj), "/screenshot"), {}, operator_);
  EXPECT_EQ(j.status, 200u);
  EXPECT_EQ(j.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(j.body, "\xFF\xD8\xFFjpeg");
}

TEST_F(FeedbackDeskTest, ScreenshotRefusals) {
  // A file outside the upload directory that a crafted name would reach.
  const std::string outside = std::filesystem::path(UploadDir()).parent_path().string();
  auto with_path = [](std::string path) {
    Feedback fb;
    fb.content = "x";
    fb.screenshot_path = std::move(path);
    return Plant(fb);
  };
  const std::uint64_t none = Plant("no picture");
  // A well-formed name for which no file is written; SetUp has emptied the directory.
  const std::uint64_t removed = with_path("fb_00000000000000000000000000000000.png");
  struct Case {
    std::string target;
    unsigned status;
    std::string message;
  };
  // A missing row is 404 on this route, while the record and reply routes answer 400 with the same
  // message. No file is created for the refused names, so 400 has to come from the name itself and
  // not from a failed lookup.
  const Case cases[] = {
      {"/admin/api/feedbacks/abc/screenshot", 400, "invalid id"},
      {Path(none + 1000, "/screenshot"), 404, "feedback not found"},
      {Path(none, "/screenshot"), 404, "no screenshot"},
      {Path(with_path("../secret.png"), "/screenshot"), 400, "invalid screenshot path"},
      {Path(with_path("sub/fb.png"), "/screenshot"), 400, "invalid screenshot path"},
      {Path(with_path(outside + "/x.png"), "/screenshot"), 400, "invalid screenshot path"},
      {Path(with_path("..\\fb.png"), "/screenshot"), 400, "invalid screenshot path"},
      {Path(with_path(".."), "/screenshot"), 400, "invalid screenshot path"},
      {Path(with_path("."), "/screenshot"), 400, "invalid screenshot path"},
  };
  for (const Case& c : cases) ExpectFailure(Desk("GET", c.target), c.status, c.message, c.target);

  // The name is fine but the file is gone: the plain-text answer of a static file.
  HttpResponse gone = Call("GET", Path(removed, "/screenshot"), {}, operator_);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, "404 page not found");
  EXPECT_EQ(gone.Header("Content-Type").rfind("text/plain", 0), 0u) << gone.Header("Content-Type");
}

TEST_F(FeedbackDeskTest, ReplyAppendsLinesStampedInTheBusinessZone) {
  // Starts from a status other than the default, so a reply that reset or changed it would show at
  // the end.
  const std::uint64_t id = Plant("the boss is too hard", "in_progress");
  const absl::Time before = absl::Now();
  ExpectSuccessNoData(
      Parse(Call("POST", Path(id, "/reply"), R"({"admin_name":"客服小王","content":"已收到"})", operator_)));
  // Three spaces count as content and are stored untrimmed. Sending this one as the super
  // administrator gives the second line a different signature.
  ExpectSuccessNoData(
      Parse(Call("POST", Path(id, "/reply"), R"({"admin_name":"Ops","content":"   "})", super_)));
  const absl::Time after = absl::Now();

  const std::string note = Note(id);
  const std::regex line(R"(\[(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\] (.*))");
  const std::size_t lf = note.find('\n');
  ASSERT_NE(lf, std::string::npos) << note;
  // Exactly one line feed for two replies: it separates the lines and does not follow the last
  // one.
  EXPECT_EQ(note.find('\n', lf + 1), std::string::npos) << note;
  const std::string lines[] = {note.substr(0, lf), note.substr(lf + 1)};
  // Each line carries the name of the administrator who sent it, whatever admin_name says.
  const std::string rests[] = {"operator: 已收到", std::string(TestService::kAdminName) + ":    "};
  for (int i = 0; i < 2; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, line)) << lines[i];
    EXPECT_EQ(m[7].str(), rests[i]);
    const absl::CivilSecond cs(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]),
                               std::stoi(m[5]), std::stoi(m[6]));
    // The stamp has no zone of its own, so it is read in timex::Loc(); a stamp written in another
    // zone would land outside the window checked below.
    const absl::Time stamped = absl::FromCivil(cs, timex::Loc());
    // Stamps have whole seconds, so the lower bound is cut to the second too. With before at
    // 10:00:00.700 a correct stamp of 10:00:00 would otherwise look too early.
    EXPECT_GE(stamped, absl::FromUnixSeconds(absl::ToUnixSeconds(before))) << lines[i];
    EXPECT_LE(stamped, after) << lines[i];
  }
  // The status is untouched.
  EXPECT_EQ(Desk("GET", Path(id)).Data().at("status").as_string(), "in_progress");
}

TEST_F(FeedbackDeskTest, ReplyRefusals) {
  const std::uint64_t id = Plant("x");
  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {"/admin/api/feedbacks/x1/reply", R"({"admin_name":"a","content":"b"})", 400, "invalid id"},
      {Path(id, "/reply"), "", 400, std::string(kReplyMessage)},
      {Path(id, "/reply"), "{", 400, std::string(kReplyMessage)},
      {Path(id, "/reply"), R"({"admin_name":"a"})", 400, std::string(kReplyMessage)},
      {Path(id, "/reply"), R"({"admin_name":"","content":"b"})", 400, std::string(kReplyMessage)},
      {Path(id, "/reply"), R"({"admin_name":"a","content":7})", 400, std::string(kReplyMessage)},
      {Path(id, "/reply"), R"(["a","b"])", 400, std::string(kReplyMessage)},
      // The body is checked before the row.
      {Path(id + 1000, "/reply"), "{}", 400, std::string(kReplyMessage)},
      {Path(id + 1000, "/reply"), R"({"admin_name":"a","content":"b"})", 400, "feedback not found"},
  };
  for (const Case& c : cases) {
    ExpectFailure(Parse(Call("POST", c.target, c.body, operator_)), c.status, c.message,
                  c.target + " " + c.body);
  }
  // None of the refused requests may leave text behind.
  EXPECT_EQ(Note(id), "");
}

TEST_F(FeedbackDeskTest, ConcurrentRepliesAllKeepTheirLine) {
  const std::uint64_t id = Plant("popular");
  constexpr int kReplies = 16;
  // Holds each thread until all 16 are ready, so the requests overlap. Sent one after another they
  // would not show a reply overwriting a line that another one had just added.
  std::barrier start(kReplies);
  // Sized before the threads start and never resized; each thread writes its own element, so no
  // lock is needed, and the values are read after the joins.
  std::vector<unsigned> statuses(kReplies);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReplies; ++i) {
    // The index is captured by value because the loop changes it while threads are running; the
    // rest is shared by reference and outlives them thanks to the joins.
    threads.emplace_back([&, i] {
      HttpClient client("127.0.0.1", svc_->port());
      const std::string body =
          R"({"admin_name":"a)" + std::to_string(i) + R"(","content":"reply )" + std::to_string(i) + "\"}";
      start.arrive_and_wait();
      statuses[i] =
          client
              .Request("POST", Path(id, "/reply"), body,
                       {{"Authorization", "Bearer " + operator_}, {"Content-Type", "application/json"}})
              .status;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kReplies; ++i) EXPECT_EQ(statuses[i], 200u) << i;

  std::set<std::string> seen;
  std::istringstream lines(Note(id));
  // Every line is signed by the caller, not by the admin_name of its body.
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] operator: reply (\d+))");
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_TRUE(seen.insert(m[1].str()).second) << "twice: " << l;
  }
  // Together with the match on each line and the duplicate check, 16 distinct numbers prove that
  // no line was lost, merged or written twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kReplies));
}

TEST_F(FeedbackDeskTest, StatusChanges) {
  const std::uint64_t id = Plant("x");
  // Moves forward, back and sideways, so no order between statuses is enforced. The last value
  // matters: the check at the end of the test expects the row still to be "resolved".
  for (const char* status : {"in_progress", "resolved", "open", "ignored", "resolved"}) {
    ExpectSuccessNoData(
        Parse(Call("PUT", Path(id, "/status"), std::string(R"({"status":")") + status + "\"}", operator_)),
        status);
    EXPECT_EQ(Desk("GET", Path(id)).Data().at("status").as_string(), status);
  }
  // A missing row is not checked.
  ExpectSuccessNoData(
      Parse(Call("PUT", Path(id + 1000, "/status"), R"({"status":"in_progress"})", operator_)));
  // The update of an unknown id reports success but must not create a row.
  EXPECT_EQ(svc_->game_db().QueryRow("SELECT COUNT(*) FROM feedbacks", {})->value().Int64(0), 1);

  struct Case {
    std::string target;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"/admin/api/feedbacks/-1/status", R"({"status":"open"})", "invalid id"},
      {Path(id, "/status"), R"({"status":"Open"})", std::string(kStatusMessage)},
      {Path(id, "/status"), R"({"status":"closed"})", std::string(kStatusMessage)},
      {Path(id, "/status"), R"({"status":""})", std::string(kStatusMessage)},
      {Path(id, "/status"), R"({"status":1})", std::string(kStatusMessage)},
      {Path(id, "/status"), R"({})", std::string(kStatusMessage)},
      {Path(id, "/status"), "resolved", std::string(kStatusMessage)},
  };
  for (const Case& c : cases) {
    ExpectFailure(Parse(Call("PUT", c.target, c.body, operator_)), 400, c.message, c.body);
  }
  // Two of the refused bodies ask for other values, "Open" and "closed"; the row must keep its
  // last accepted status.
  EXPECT_EQ(Desk("GET", Path(id)).Data().at("status").as_string(), "resolved");
}

TEST_F(FeedbackDeskTest, ChangesMoveUpdatedAtAndNothingElse) {
  Feedback fb;
  fb.content = "x";
  // A fixed time in the past, so that an update stamped with the present is sure to differ from
  // it.
  fb.created_at = absl::FromUnixSeconds(1700000000);
  fb.updated_at = fb.created_at;
  const std::uint64_t id = Plant(fb);
  // Kept as text because the Answer is a temporary; it is parsed again below for the comparison.
  const std::string before = json::serialize(Desk("GET", Path(id)).Data());
  ExpectSuccessNoData(Parse(Call("PUT", Path(id, "/status"), R"({"status":"resolved"})", operator_)));
  ExpectSuccessNoData(
      Parse(Call("POST", Path(id, "/reply"), R"({"admin_name":"a","content":"b"})", operator_)));
  json::object after = Desk("GET", Path(id)).Data();
  EXPECT_NE(after.at("updated_at").as_string(), "");
  json::object was = json::parse(before).as_object();
  EXPECT_NE(after.at("updated_at"), was.at("updated_at"));
  for (const char* key : {"status", "admin_note", "updated_at"}) {
    after.erase(key);
    was.erase(key);
  }
  // Compares the remaining eleven fields at once. Erasing from a Boost.JSON object can reorder it,
  // so the same keys are removed from both in the same sequence to keep the texts comparable.
  EXPECT_EQ(json::serialize(after), json::serialize(was));
}

TEST_F(FeedbackDeskTest, StoreFailuresCarryTheDatabaseError) {
  const std::uint64_t id = Plant("x");
  // Must come after Plant, which needs the table. The routes still have to pass authentication, so
  // the failure they report is that of the feedbacks table.
  TableGone gone(svc_->game_db());
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::string prefix;
  };
  // The screenshot and reply routes load the record first and so fail with the prefix of a plain
  // get, while the status route updates without reading and has its own.
  const Case cases[] = {
      {"GET", "/admin/api/feedbacks", "", "list feedbacks failed: "},
      {"GET", Path(id), "", "get feedback failed: "},
      {"GET", Path(id, "/screenshot"), "", "get feedback failed: "},
      {"POST", Path(id, "/reply"), R"({"admin_name":"a","content":"b"})", "get feedback failed: "},
      {"PUT", Path(id, "/status"), R"({"status":"open"})", "update status failed: "},
  };
  for (const Case& c : cases) {
    Answer a = Parse(Call(c.method, c.target, c.body, operator_));
    EXPECT_EQ(a.raw.status, 500u) << c.target << ": " << a.raw.body;
    EXPECT_EQ(a.code, 500001) << c.target;
    EXPECT_EQ(a.message.rfind(c.prefix, 0), 0u) << a.message;
    // MariaDB names the missing table in its error, so the plural shows that its text was passed
    // on; "get feedback failed: " has just the singular.
    EXPECT_NE(a.message.find("feedbacks"), std::string::npos) << "no database error text: " << a.message;
    EXPECT_FALSE(a.data.has_value());
  }
}

TEST_F(FeedbackDeskTest, AReplyThatNoLongerFitsFailsAndKeepsTheNote) {
  Feedback fb;
  fb.content = "x";
  // Fits as planted. The reply would add a line feed, a 22-byte stamp with its space, "operator: "
  // (10 bytes) and 1000 bytes of content, for 66033 in all.
  fb.admin_note = std::string(65000, 'n');
  const std::uint64_t id = Plant(fb);
  const std::string body = R"({"admin_name":"a","content":")" + std::string(1000, 'c') + "\"}";
  Answer a = Parse(Call("POST", Path(id, "/reply"), body, operator_));
  EXPECT_EQ(a.raw.status, 500u) << a.raw.body;
  EXPECT_EQ(a.message.rfind("reply failed: ", 0), 0u) << a.message;
  // The note must be exactly as planted: a write cut to the column's size would lose text and
  // still look like success.
  EXPECT_EQ(Note(id), fb.admin_note);
}

TEST_F(FeedbackDeskTest, OnlySuperAdminsAndOperatorsReachTheDesk) {
  const std::uint64_t id = Plant("x");
  struct Route {
    std::string method;
    std::string target;
    std::string body;
  };
  const Route routes[] = {
      {"GET", "/admin/api/feedbacks", ""},
      {"GET", Path(id), ""},
      {"GET", Path(id, "/screenshot"), ""},
      {"POST", Path(id, "/reply"), R"({"admin_name":"a","content":"b"})"},
      {"PUT", Path(id, "/status"), R"({"status":"resolved"})"},
  };
  for (const Route& r : routes) {
    // The row has no screenshot, yet the viewer gets 403 and not 404, so the role has to be
    // checked before the record is looked at.
    ExpectFailure(Parse(Call(r.method, r.target, r.body, viewer_)), 403, kForbidden, "viewer " + r.target);
    // Sent without an Authorization header, which is 401, as opposed to 403 for a known account
    // with the wrong role.
    EXPECT_EQ(Parse(svc_->client().Request(r.method, r.target, r.body)).raw.status, 401u) << r.target;
  }
  // The viewer changed nothing.
  EXPECT_EQ(Note(id), "");
  EXPECT_EQ(Desk("GET", Path(id)).Data().at("status").as_string(), "open");

  // Runs after the checks on the untouched row, because these requests do change it. Just 401 and
  // 403 are ruled out, since the screenshot route rightly answers 404 for a row without a picture.
  for (const Route& r : routes) {
    for (const std::string* token : {&operator_, &super_}) {
      HttpResponse passed = Call(r.method, r.target, r.body, *token);
      EXPECT_NE(passed.status, 401u) << r.target;
      EXPECT_NE(passed.status, 403u) << r.target << ": " << passed.body;
    }
  }
  const std::string note = Note(id);
  // One reply from the operator and one from the super administrator make two lines, hence one
  // line feed.
  EXPECT_EQ(std::count(note.begin(), note.end(), '\n'), 1) << note;
}

}  // namespace
}  // namespace vardelle::feedback
