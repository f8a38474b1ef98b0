#include "ingest/screenshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/process.h"

namespace vardelle::ingest {
namespace {

const std::string kPNG = "\x89PNG\r\n\x1a\n payload";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Sets the umask for one test and restores it.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(IngestScreenshotTest, CreatesMissingDirectoriesAndStoresTheBytes) {
  Umask mask(022);
  const std::string root = ::vardelle::testing::MakeTempDir("shot");
  const std::string dir = root + "/a/b/uploads";
  Result<std::string> name = saveScreenshot(kPNG, {.upload_dir = dir, .max_kb = 1});
  ASSERT_TRUE(name.ok()) << name.error().message();
  EXPECT_EQ(ReadFile(dir + "/" + *name), kPNG);
  EXPECT_EQ(Mode(root + "/a"), 0755u);
  EXPECT_EQ(Mode(dir), 0755u);
  EXPECT_EQ(Mode(dir + "/" + *name), 0644u);
  // A trailing slash and an existing directory are fine.
  EXPECT_TRUE(saveScreenshot(kPNG, {.upload_dir = dir + "/", .max_kb = 1}).ok());
  std::filesystem::remove_all(root);
}

TEST(IngestScreenshotTest, NamesAreRandomAndFollowTheSignature) {
  const std::string dir = ::vardelle::testing::MakeTempDir("shot");
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    Result<std::string> png = saveScreenshot(kPNG, {.upload_dir = dir, .max_kb = 1});
    Result<std::string> jpg = saveScreenshot("\xFF\xD8\xFF", {.upload_dir = dir, .max_kb = 1});
    ASSERT_TRUE(png.ok() && jpg.ok());
    EXPECT_TRUE(png->starts_with("fb_") && png->ends_with(".png")) << *png;
    EXPECT_TRUE(jpg->starts_with("fb_") && jpg->ends_with(".jpg")) << *jpg;
    for (const std::string* n : {&*png, &*jpg}) {
      ASSERT_EQ(n->size(), 39u);
      EXPECT_EQ(n->substr(3, 32).find_first_not_of("0123456789abcdef"), std::string::npos) << *n;
      names.insert(*n);
    }
  }
  EXPECT_EQ(names.size(), 100u);
  std::filesystem::remove_all(dir);
}

TEST(IngestScreenshotTest, RefusesWithTheSpecificError) {
  const std::string dir = ::vardelle::testing::MakeTempDir("shot");
  ::vardelle::testing::WriteFile(dir + "/file", "x");
  struct Case {
    const char* what;
    std::string content;
    std::string upload_dir;
    std::int64_t max_kb;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", dir, 1, "screenshot exceeds 1KB"},
      {"one byte over", kPNG + std::string(1025 - kPNG.size(), 'x'), dir, 1, "screenshot exceeds 1KB"},
      {"GIF", "GIF89a", dir, 1, "screenshot must be png or jpg"},
      {"size checked before type", "GIF89a", dir, 0, "screenshot exceeds 0KB"},
      {"type checked before directory", "GIF89a", dir + "/file/sub", 1, "screenshot must be png or jpg"},
      {"directory below a file", kPNG, dir + "/file/sub", 1, "upload dir unavailable"},
      {"directory is a file", kPNG, dir + "/file", 1, "upload dir unavailable"},
      {"no directory given", kPNG, "", 1, "upload dir unavailable"},
      // A directory where no file can be created, even by root.
      {"file not creatable", kPNG, "/proc/self", 1, "store screenshot failed"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = saveScreenshot(c.content, {.upload_dir = c.upload_dir, .max_kb = c.max_kb});
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  EXPECT_TRUE(saveScreenshot(kPNG + std::string(1024 - kPNG.size(), 'x'), {.upload_dir = dir, .max_kb = 1}).ok());
  std::filesystem::remove_all(dir);
}

TEST(IngestScreenshotTest, RemoveDeletesTheFileAndToleratesAMissingOne) {
  const std::string dir = ::vardelle::testing::MakeTempDir("shot");
  Result<std::string> name = saveScreenshot(kPNG, {.upload_dir = dir, .max_kb = 1});
  ASSERT_TRUE(name.ok());
  EXPECT_TRUE(removeScreenshot(dir, *name).ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/" + *name));
  EXPECT_TRUE(removeScreenshot(dir, *name).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vardelle::ingest
