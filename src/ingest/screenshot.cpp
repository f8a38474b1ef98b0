/*
 * Takes a picture in pieces, holds back its first bytes until they reveal the type, streams the
 * content into a randomly named temporary file and gives that file its final name only at the end.
 * Write calls Open once the signature is complete, Finish closes the descriptor, and Store runs
 * Check before it renames. Failures go through Fail, which keeps the first cause and lets Discard
 * close and delete what was begun. Files left by a process that died midway are swept separately
 * by RemoveAbandonedUploads, which recognises them by the shape of name that RandomName produces.
 */
#include "ingest/screenshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

namespace vardelle::ingest {
namespace {

constexpr std::size_t kNameRandomBytes = 16;
constexpr std::size_t kWriteChunk = 64 * 1024;

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with mode 0755 (less the umask) for every directory created.
bool MakeDirectories(const std::string& dir) {
  if (dir.empty()) return false;
  if (IsDirectory(dir)) return true;
  // Starting the search at 1 skips a leading slash, so "/var/up" creates "/var" and then
  // "/var/up". A prefix ending in a slash comes from a doubled one and is skipped.
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string prefix = dir.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0755) != 0 &&
        errno != EEXIST) {
      return false;
    }
    if (pos == std::string::npos) break;
  }
  // EEXIST was accepted above even where a plain file holds the name, so the result is checked
  // once more.
  return IsDirectory(dir);
}

bool OSRandom(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it already has.
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// "fb_" and 32 lowercase hex digits of the random source, then `suffix`; empty when the source
// failed.
std::string RandomName(const RandomSource& random, std::string_view suffix) {
  std::array<unsigned char, kNameRandomBytes> bytes{};
  if (!(random ? random(bytes) : OSRandom(bytes))) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "fb_";
  for (const unsigned char b : bytes) {
    // High half first: the byte 0xA7 becomes "a7". IsTemporaryName accepts only these lowercase
    // digits, so the two must change together.
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0xF]);
  }
  name.append(suffix);
  return name;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// Renames `from` to `to` unless `to` exists (as a file, a directory or a link).
bool MoveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // EINVAL means the file system lacks the flag, ENOSYS that the kernel lacks the call. Any other
  // error, such as EEXIST for a taken name, is final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a new hard link is refused on an existing name as well.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), std::min(data.size(), kWriteChunk));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether `name` is a temporary upload name: "fb_", 32 lowercase hex digits, ".part".
bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kPrefix = "fb_";
  constexpr std::string_view kSuffix = ".part";
  // 3 + 32 + 5 = 40 characters. Checking the length first keeps the substr offsets below in range;
  // a stored picture's name has 39 and never matches.
  if (name.size() != kPrefix.size() + 2 * kNameRandomBytes + kSuffix.size()) return false;
  if (name.substr(0, kPrefix.size()) != kPrefix || name.substr(name.size() - kSuffix.size()) != kSuffix) {
    return false;
  }
  const std::string_view hex = name.substr(kPrefix.size(), 2 * kNameRandomBytes);
  return std::all_of(hex.begin(), hex.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

Error ScreenshotSizeError(std::int64_t max_kb) {
  return Error("screenshot exceeds " + std::to_string(max_kb) + "KB", ErrorCategory::kInvalidInput);
}

// max_bytes_ is computed from options_, so options_ must stay declared before it. With max_kb = 2
// the limit is 2048 bytes, and a file of exactly that size is accepted.
ScreenshotUpload::ScreenshotUpload(ScreenshotOptions options)
    : options_(std::move(options)), max_bytes_(options_.max_kb * 1024) {}

ScreenshotUpload::~ScreenshotUpload() { Discard(); }

void ScreenshotUpload::Write(std::string_view bytes) {
  // Counted even after a failure or the end, because Check reports a wrong size ahead of any
  // recorded error.
  size_ += static_cast<std::int64_t>(bytes.size());
  if (error_ != nullptr || finished_) return;
  if (size_ > max_bytes_) {
    // Refused by its size whatever else: nothing more to keep.
    Discard();
    finished_ = true;
    return;
  }
  if (ext_.empty()) {
    // Pieces may split the signature: after one of 3 bytes, the next gives up only its first byte
    // here. Open writes the held bytes itself, so just the remainder is written below.
    const std::size_t take = std::min(bytes.size(), 4 - head_.size());
    head_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (head_.size() < 4 || !Open()) return;
  }
  if (!WriteAll(fd_, bytes)) Fail(kErrStoreScreenshot);
}

void ScreenshotUpload::Finish() {
  if (finished_) return;
  finished_ = true;
  if (error_ != nullptr) return;
  // Reached with 1 to 3 held bytes, since a fourth would have made Write call Open. Three can
  // still be a JPEG signature; fewer are refused as an unknown type.
  if (ext_.empty() && !head_.empty() && !Open()) return;
  if (fd_ >= 0) {
    // fd_ is emptied before the close, so that Discard, run by Fail, cannot close the same
    // descriptor twice.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) Fail(kErrStoreScreenshot);
  }
}

Status ScreenshotUpload::Check() {
  Finish();
  if (size_ == 0 || size_ > max_bytes_) return ScreenshotSizeError(options_.max_kb);
  if (error_ != nullptr) return *error_;
  return Status::Ok();
}

Result<std::string> ScreenshotUpload::Store() {
  VARDELLE_TRY(Check());
  // The final name is drawn afresh and shares no digits with the temporary one.
  const std::string name = RandomName(options_.random, ext_);
  if (name.empty()) {
    Fail(kErrRandom);
    return kErrRandom;
  }
  if (!MoveWithoutReplacing(temp_path_, JoinPath(options_.upload_dir, name))) {
    Fail(kErrStoreScreenshot);
    return kErrStoreScreenshot;
  }
  // The file now belongs to the caller; with the path forgotten, the destructor leaves nothing to
  // delete.
  temp_path_.clear();
  return name;
}

// Decides the type by the first bytes and, for a picture, creates the temporary file with them.
bool ScreenshotUpload::Open() {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head_[i]); };
  if (head_.size() >= 4 && byte(0) == 0x89 && byte(1) == 'P' && byte(2) == 'N' && byte(3) == 'G') {
    ext_ = ".png";
  } else if (head_.size() >= 3 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(2) == 0xFF) {
    ext_ = ".jpg";
  } else {
    Fail(kErrScreenshotType);
    return false;
  }
  if (!MakeDirectories(options_.upload_dir)) {
    Fail(kErrUploadDir);
    return false;
  }
  const std::string name = RandomName(options_.random, ".part");
  if (name.empty()) {
    Fail(kErrRandom);
    return false;
  }
  // A new file or none: O_EXCL refuses an existing name, O_NOFOLLOW a link in its place.
  const std::string path = JoinPath(options_.upload_dir, name);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    Fail(kErrStoreScreenshot);
    return false;
  }
  // Set only after the open succeeded: had the name been taken, Discard would otherwise delete a
  // file this upload did not create.
  temp_path_ = path;
  if (!WriteAll(fd_, head_)) {
    Fail(kErrStoreScreenshot);
    return false;
  }
  return true;
}

// Keeps the address of `kind`, so callers must pass an object that outlives the upload, as the
// namespace constants do. Later failures do not replace the first.
void ScreenshotUpload::Fail(const ErrorKind& kind) {
  if (error_ == nullptr) error_ = &kind;
  Discard();
}

// Safe to repeat, as both the descriptor and the path are reset; Write, Fail and the destructor
// may each call it on one upload.
void ScreenshotUpload::Discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

Result<std::string> saveScreenshot(std::string_view content, const ScreenshotOptions& options) {
  ScreenshotUpload upload(options);
  upload.Write(content);
  return upload.Store();
}

Status removeScreenshot(std::string_view upload_dir, std::string_view name) {
  const std::string path = JoinPath(upload_dir, name);
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error("remove " + path + ": " + std::strerror(errno));
  }
  return Status::Ok();
}

std::size_t RemoveAbandonedUploads(const std::string& upload_dir, std::chrono::seconds older_than) {
  DIR* dir = ::opendir(upload_dir.c_str());
  if (dir == nullptr) return 0;
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(older_than.count());
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!IsTemporaryName(entry->d_name)) continue;
    struct stat st {};
    // Not through a link: only the upload's own file.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    // With the clock at 10000 and an age of 3600 the cutoff is 6400: a file written at 6400 stays,
    // one at 6399 goes.
    if (st.st_mtime >= cutoff) continue;
    // Only successful removals are counted, so a file that another instance deleted first is not.
    if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace vardelle::ingest
