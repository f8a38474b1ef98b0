// What the feedback desk serves as a screenshot when the upload directory holds something
// other than the files the intake wrote: through HTTP against the real MariaDB and Redis.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <boost/json/parse.hpp>

#include "feedback/repository.h"
#include "support/service.h"

namespace vardelle::feedback {
namespace {

using testing::HttpResponse;
using testing::TestService;

// Asks the running service, as a signed-in administrator, for screenshots whose stored names the
// test chose. SetUp empties the table, logs in and makes sure the upload directory exists;
// Screenshot then writes a feedback row straight through the repository and fetches it by its new
// id. Going past the intake lets a row name an entry that the intake did not write.
class ScreenshotFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc_.game_db().Exec("DELETE FROM feedbacks").ok());
    const std::string body = std::string(R"({"phone":")") + TestService::kAdminPhone + R"(","password":")" +
                             TestService::kAdminPassword + R"("})";
    HttpResponse login =
        svc_.client().Request("POST", "/admin/api/auth/login", body, {{"Content-Type", "application/json"}});
    // Fatal, because without a successful login there is no token to read below, and the reply
    // body is the useful thing to show.
    ASSERT_EQ(login.status, 200u) << login.body;
    token_ = std::string(boost::json::parse(login.body).at("data").at("token").as_string());
    dir_ = svc_.config().ingest.upload_dir;
    std::filesystem::create_directories(dir_);
  }

  // GET of the screenshot of a new feedback whose stored name is `name`.
  HttpResponse Screenshot(const std::string& name) {
    Repository repo(svc_.game_db());
    Feedback fb;
    fb.device_id = "dev-1";
    fb.content = "x";
    fb.screenshot_path = name;
    Result<std::uint64_t> id = repo.Create(fb);
    // Throws because gtest's ASSERT macros work only in functions that return void.
    if (!id.ok()) throw std::runtime_error(id.error().message());
    return svc_.client().Request("GET", "/admin/api/feedbacks/" + std::to_string(*id) + "/screenshot", {},
                                 {{"Authorization", "Bearer " + token_}});
  }

  TestService svc_;
  std::string token_;
  std::string dir_;
};

TEST_F(ScreenshotFilesTest, OnlyRegularFilesOfTheDirectoryItselfAreServed) {
  const std::string outside = std::filesystem::path(dir_).parent_path().string() + "/outside-secret.png";
  std::ofstream(outside, std::ios::binary) << "secret";
  std::ofstream(dir_ + "/fb_00000000000000000000000000000001.png", std::ios::binary) << "\x89PNG-real";
  // Link 2 leads out of the directory. Link 3 leads to the very file that is served under its own
  // name, so its 404 comes from being a link and not from its target.
  std::filesystem::create_symlink(outside, dir_ + "/fb_00000000000000000000000000000002.png");
  std::filesystem::create_symlink(dir_ + "/fb_00000000000000000000000000000001.png",
                                  dir_ + "/fb_00000000000000000000000000000003.png");
  std::filesystem::create_directory(dir_ + "/fb_00000000000000000000000000000004.png");
  // A plain open of a FIFO for reading blocks until a writer comes, so a handler that opened first
  // and checked the type later would hang here instead of answering 404.
  ASSERT_EQ(::mkfifo((dir_ + "/fb_00000000000000000000000000000005.png").c_str(), 0644), 0);

  HttpResponse real = Screenshot("fb_00000000000000000000000000000001.png");
  EXPECT_EQ(real.status, 200u);
  EXPECT_EQ(real.body, "\x89PNG-real");

  for (const char* name : {"fb_00000000000000000000000000000002.png", "fb_00000000000000000000000000000003.png",
                           "fb_00000000000000000000000000000004.png", "fb_00000000000000000000000000000005.png"}) {
    SCOPED_TRACE(name);
    HttpResponse r = Screenshot(name);
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.body, "404 page not found");
  }
  std::filesystem::remove(outside);
}

}  // namespace
}  // namespace vardelle::feedback
