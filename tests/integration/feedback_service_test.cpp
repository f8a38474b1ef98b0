// The desk's rules that no request through the admin guards reaches, against the real MariaDB.

#include "feedback/service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "database/migrate.h"
#include "startup/schema.h"
#include "support/test_env.h"
#include "timex/timex.h"

namespace vardelle::feedback {
namespace {

class FeedbackServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(timex::Init("Asia/Shanghai").ok()); }
  void SetUp() override {
    db_ = database_.Open();
    ASSERT_TRUE(database::AutoMigrate(*db_, startup::GameSchema()).ok());
    repo_ = std::make_unique<Repository>(*db_);
    service_ = std::make_unique<Service>(*repo_);
  }

  std::uint64_t Plant(std::string note) {
    Feedback fb;
    fb.content = "x";
    fb.admin_note = std::move(note);
    Result<std::uint64_t> id = repo_->Create(fb);
    EXPECT_TRUE(id.ok()) << id.error().message();
    return id.ok() ? *id : 0;
  }

  std::string Note(std::uint64_t id) {
    Result<Feedback> fb = repo_->GetByID(id);
    EXPECT_TRUE(fb.ok()) << fb.error().message();
    return fb.ok() ? fb->admin_note : "";
  }

  ::vardelle::testing::TempDatabase database_;
  std::unique_ptr<database::MySQL> db_;
  std::unique_ptr<Repository> repo_;
  std::unique_ptr<Service> service_;
};

// A reply is only ever signed by the signed-in administrator: without one nothing is written,
// and a missing record is still refused as missing first.
TEST_F(FeedbackServiceTest, ReplyWithoutAnAuthorWritesNothing) {
  const std::uint64_t id = Plant("earlier line");

  Status unsigned_reply = service_->Reply(id, nullptr, "anonymous");
  ASSERT_FALSE(unsigned_reply.ok());
  EXPECT_TRUE(unsigned_reply.error().Is(kErrNoAuthor)) << unsigned_reply.error().message();
  EXPECT_EQ(Note(id), "earlier line");

  Status missing = service_->Reply(id + 1000, nullptr, "anonymous");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(kErrFeedbackNotFound)) << missing.error().message();

  const std::string author = "客服小王";
  ASSERT_TRUE(service_->Reply(id, &author, "fixed").ok());
  const std::string note = Note(id);
  ASSERT_TRUE(note.starts_with("earlier line\n[")) << note;
  EXPECT_TRUE(note.ends_with("] 客服小王: fixed")) << note;
}

}  // namespace
}  // namespace vardelle::feedback
