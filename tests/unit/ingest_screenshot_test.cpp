#include "ingest/screenshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace vardelle::ingest {
namespace {

using ::vardelle::testing::ReadFile;

const std::string kPNG = "\x89PNG\r\n\x1a\n payload";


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

// A random source that gives byte value 0x00 to the first name drawn, 0x11 to the second, and so
// on; `fail_at` names the draw (1-based) that fails instead.
RandomSource Sequence(int fail_at = 0) {
  auto draws = std::make_shared<int>(0);
  return [draws, fail_at](std::span<unsigned char> out) {
    const int draw = ++*draws;
    if (draw == fail_at) return false;
    std::fill(out.begin(), out.end(), static_cast<unsigned char>(0x11 * (draw - 1)));
    return true;
  };
}

const std::string kTempName = "fb_" + std::string(32, '0') + ".part";
const std::string kFinalName = "fb_" + std::string(32, '1') + ".png";

TEST(IngestScreenshotTest, NeverWritesThroughALinkOrOverAnExistingFile) {
  struct Case {
    const char* what;
    std::string planted;  // name in the upload directory
    bool link;            // a symbolic link to the victim file, else a file of its own
  };
  const Case cases[] = {
      {"link at the temporary name", kTempName, true},
      {"file at the temporary name", kTempName, false},
      {"link at the final name", kFinalName, true},
      {"file at the final name", kFinalName, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = ::vardelle::testing::MakeTempDir("shot");
    const std::string dir = root + "/uploads";
    const std::string victim = root + "/victim";
    ::vardelle::testing::WriteFile(victim, "precious");
    std::filesystem::create_directory(dir);
    const std::string planted = dir + "/" + c.planted;
    if (c.link) {
      std::filesystem::create_symlink(victim, planted);
    } else {
      ::vardelle::testing::WriteFile(planted, "earlier upload");
    }

    Result<std::string> r = saveScreenshot(kPNG, {.upload_dir = dir, .max_kb = 1, .random = Sequence()});
    ASSERT_FALSE(r.ok()) << *r;
    EXPECT_EQ(r.error().message(), "store screenshot failed");
    EXPECT_EQ(ReadFile(victim), "precious");
    EXPECT_EQ(c.link ? std::filesystem::read_symlink(planted).string() : ReadFile(planted),
              c.link ? victim : "earlier upload");
    // Only what was planted is left.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(dir)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{c.planted});
    std::filesystem::remove_all(root);
  }
}

TEST(IngestScreenshotTest, FailingRandomSourceRefusesAndLeavesNoFile) {
  for (int fail_at : {1, 2}) {  // the temporary name, the final name
    SCOPED_TRACE(fail_at);
    const std::string dir = ::vardelle::testing::MakeTempDir("shot");
    Result<std::string> r = saveScreenshot(kPNG, {.upload_dir = dir, .max_kb = 1, .random = Sequence(fail_at)});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "rng unavailable");
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
  }
  const std::string dir = ::vardelle::testing::MakeTempDir("shot");
  Result<std::string> named = saveScreenshot(kPNG, {.upload_dir = dir, .max_kb = 1, .random = Sequence()});
  ASSERT_TRUE(named.ok()) << named.error().message();
  EXPECT_EQ(*named, kFinalName);
  std::filesystem::remove_all(dir);
}

TEST(IngestScreenshotTest, UploadStreamsToItsTemporaryFileAndStopsAtTheLimit) {
  const std::string dir = ::vardelle::testing::MakeTempDir("shot");
  ScreenshotUpload upload({.upload_dir = dir, .max_kb = 1, .random = Sequence()});
  upload.Write("\x89P");  // too few bytes to tell the type: nothing on disk yet
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  upload.Write("NG");
  ASSERT_EQ(upload.temp_path(), dir + "/" + kTempName);
  upload.Write(std::string(500, 'x'));
  EXPECT_EQ(ReadFile(upload.temp_path()), "\x89PNG" + std::string(500, 'x'));
  upload.Write(std::string(600, 'x'));  // 1,104 bytes: over 1 KiB
  EXPECT_TRUE(upload.temp_path().empty());
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  EXPECT_EQ(upload.size(), 1104);
  EXPECT_EQ(upload.Store().error().message(), "screenshot exceeds 1KB");
  std::filesystem::remove_all(dir);
}

// Left behind by a process that ended mid-upload: old temporary files go at start-up, while the
// young ones (an upload of another instance sharing the directory) and everything else stay.
TEST(IngestScreenshotTest, OnlyOldTemporaryUploadFilesAreRemoved) {
  const std::string dir = ::vardelle::testing::MakeTempDir("shot");
  const std::string outside = ::vardelle::testing::MakeTempDir("shot-outside");
  const std::string part = "fb_0123456789abcdef0123456789abcdef.part";
  struct Entry {
    std::string name;
    bool old;
    bool removed;
  };
  const Entry entries[] = {
      {part, true, true},
      {"fb_ffffffffffffffffffffffffffffffff.part", false, false},  // an upload in progress
      {"fb_0123456789abcdef0123456789abcdef.png", true, false},   // a stored screenshot
      {"fb_0123456789ABCDEF0123456789ABCDEF.part", true, false},  // not a name this service makes
      {"fb_0123.part", true, false},
      {"notes.part", true, false},
  };
  const auto age = [](const std::string& path, std::chrono::hours ago) {
    const auto when = std::filesystem::file_time_type::clock::now() - ago;
    std::filesystem::last_write_time(path, when);
  };
  for (const Entry& e : entries) {
    ::vardelle::testing::WriteFile(dir + "/" + e.name, "x");
    if (e.old) age(dir + "/" + e.name, std::chrono::hours(2));
  }
  // A link and a directory with an upload's name are not the upload's own files.
  ::vardelle::testing::WriteFile(outside + "/target", "keep");
  age(outside + "/target", std::chrono::hours(2));
  const std::string link = "fb_aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.part";
  std::filesystem::create_symlink(outside + "/target", dir + "/" + link);
  std::filesystem::create_directory(dir + "/fb_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.part");

  EXPECT_EQ(RemoveAbandonedUploads(dir), 1u);
  for (const Entry& e : entries) {
    EXPECT_EQ(std::filesystem::exists(dir + "/" + e.name), !e.removed) << e.name;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/" + link));
  EXPECT_EQ(ReadFile(outside + "/target"), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(dir + "/fb_bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb.part"));
  EXPECT_EQ(RemoveAbandonedUploads(dir + "/missing"), 0u);
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(outside);
}

}  // namespace
}  // namespace vardelle::ingest
