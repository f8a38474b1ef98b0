// The built server asked to stop (SIGTERM) while it works: it exits 0 within its grace period,
// every batch it acknowledged is stored, and no half-written screenshot stays behind.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/event_load.h"
#include "support/http_client.h"
#include "support/process.h"
#include "support/screenshots.h"
#include "support/server_config.h"
#include "support/test_env.h"

namespace vardelle::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The server's grace period for requests in flight, and a margin for a slow test machine.
constexpr auto kGrace = seconds(10);
constexpr auto kExitLimit = kGrace + seconds(5);

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
  }
  return names;
}

bool IsPartial(const std::string& name) { return name.ends_with(".part"); }

class FaultShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FlushRedis(0);
    dir_ = MakeTempDir("vardelle-stop-");
    uploads_ = dir_ + "/uploads";
    port_ = FreePort();
    WriteFile(dir_ + "/config.yaml",
              ServerYaml({.port = port_,
                          .admin = admin_.config(),
                          .game = game_.config(),
                          .redis_addr = RedisTestConfig(0).addr,
                          .ingest_lines = "  events_per_min: 1000000\n  feedback_per_10min: 1000\n  upload_dir: " +
                                          uploads_ + "\n"}));
    server_ = std::make_unique<ChildProcess>(
        VARDELLE_SERVER_BIN,
        ChildProcess::Options{
            .args = {"-config", dir_ + "/config.yaml"}, .env = {{"TZ", "Asia/Shanghai"}}, .working_dir = dir_});
    ASSERT_TRUE(server_->WaitForOutput("[OK] HTTP API: :" + std::to_string(port_), seconds(60))) << server_->Stdout();
    db_ = game_.Open();
  }

  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::int64_t Count(const std::string& sql) {
    Result<std::optional<database::Row>> row = db_->QueryRow(sql);
    EXPECT_TRUE(row.ok()) << row.error().message();
    return row.ok() && *row ? (*row)->Int64(0) : -1;
  }

  // Sends the head of a feedback form and the first `sent` bytes of a screenshot of `size`
  // bytes; returns the rest of the request.
  std::string StartUpload(RawConnection& conn, std::size_t size, std::size_t sent) {
    const std::string head_of_file =
        "--b\r\nContent-Disposition: form-data; name=\"content\"\r\n\r\nstuck at level 3\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\nstop-upload\r\n"
        "--b\r\nContent-Disposition: form-data; name=\"screenshot\"; filename=\"s.png\"\r\n"
        "Content-Type: image/png\r\n\r\n";
    const std::string tail = "\r\n--b--\r\n";
    const std::string file = PNG(size);
    const std::string body = head_of_file + file + tail;
    EXPECT_TRUE(conn.Send("POST /api/v1/feedback HTTP/1.1\r\nHost: x\r\nX-App-Key: process-test-key\r\n"
                          "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, head_of_file.size() + sent)));
    return body.substr(head_of_file.size() + sent);
  }

  // Waits until the screenshot being received has a temporary file.
  bool WaitForPartialFile() {
    for (int i = 0; i < 500; ++i) {
      for (const std::string& f : Files(uploads_)) {
        if (IsPartial(f)) return true;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }

  TempDatabase admin_;
  TempDatabase game_;
  std::string dir_;
  std::string uploads_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> server_;
  std::unique_ptr<database::MySQL> db_;
};

TEST_F(FaultShutdownTest, StopUnderEventLoadKeepsEveryAcknowledgedBatch) {
  EventLoad load(port_, "stop", 4);
  for (int i = 0; i < 300 && load.acknowledged() < 500; ++i) std::this_thread::sleep_for(milliseconds(10));
  std::this_thread::sleep_for(milliseconds(500));
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(kExitLimit), std::optional<int>(0)) << server_->Stdout();
  load.Stop();
  const std::int64_t stored = Count("SELECT COUNT(*) FROM events WHERE device_id LIKE 'stop-%'");
  std::printf("%lld batches, %lld events acknowledged, %lld not, %lld stored\n",
              static_cast<long long>(load.batches()), static_cast<long long>(load.acknowledged()),
              static_cast<long long>(load.unacknowledged()), static_cast<long long>(stored));
  for (const auto& [answer, count] : load.others()) {
    std::printf("  %lld x %s\n", static_cast<long long>(count), answer.c_str());
  }
  EXPECT_GT(load.acknowledged(), 0);
  EXPECT_GE(stored, load.acknowledged()) << "acknowledged events lost";
  EXPECT_LE(stored, load.acknowledged() + load.unacknowledged());
}

// An upload that goes on after the signal is finished and answered within the grace period.
TEST_F(FaultShutdownTest, StopDuringAnUploadFinishesIt) {
  RawConnection conn("127.0.0.1", static_cast<std::uint16_t>(port_));
  const std::string rest = StartUpload(conn, 1 << 20, 64 * 1024);
  ASSERT_TRUE(WaitForPartialFile()) << server_->Stdout();
  server_->Signal(SIGTERM);
  std::this_thread::sleep_for(milliseconds(300));
  ASSERT_TRUE(conn.Send(rest));
  const std::vector<HttpResponse> answers = ParseResponses(conn.ReadAll(seconds(20)));
  EXPECT_EQ(server_->Wait(kExitLimit), std::optional<int>(0)) << server_->Stdout();
  ASSERT_EQ(answers.size(), 1u) << conn.received();
  EXPECT_EQ(answers[0].status, 200u) << answers[0].body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks WHERE device_id = 'stop-upload' AND screenshot_path <> ''"), 1);
  const std::vector<std::string> files = Files(uploads_);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_FALSE(IsPartial(files[0])) << files[0];
}

// An upload that stalls is cut at the end of the grace period: the process still exits 0, and
// neither its temporary file nor a row stays behind.
TEST_F(FaultShutdownTest, StopDuringAStalledUploadLeavesNoPartialFile) {
  RawConnection conn("127.0.0.1", static_cast<std::uint16_t>(port_));
  StartUpload(conn, 1 << 20, 64 * 1024);
  ASSERT_TRUE(WaitForPartialFile()) << server_->Stdout();
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(kExitLimit), std::optional<int>(0)) << server_->Stdout();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM feedbacks"), 0);
  for (const std::string& f : Files(uploads_)) ADD_FAILURE() << "left in the upload directory: " << f;
}

}  // namespace
}  // namespace vardelle::testing
