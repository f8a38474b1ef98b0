#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

// Storage of feedback screenshots as files in the upload directory.
namespace vardelle::ingest {

inline constexpr ErrorKind kErrScreenshotType{"screenshot must be png or jpg", ErrorCategory::kInvalidInput};
// Failures of the file system or of the random source, not of the upload.
inline constexpr ErrorKind kErrUploadDir{"upload dir unavailable", ErrorCategory::kUnavailable};
inline constexpr ErrorKind kErrRandom{"rng unavailable", ErrorCategory::kUnavailable};
inline constexpr ErrorKind kErrStoreScreenshot{"store screenshot failed"};

// Fills the bytes with random ones; false when the source failed.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

struct ScreenshotOptions {
  // Created with its parents (0755) when missing.
  std::string upload_dir;
  // Largest accepted file, in KiB.
  std::int64_t max_kb = 0;
  // Where file names come from; empty: the operating system's secure random source.
  RandomSource random = {};
};

// Temporary screenshot files older than this are left over from a process that ended in the
// middle of an upload: no request lives that long (its body must arrive within 300 s).
inline constexpr std::chrono::hours kAbandonedUploadAge{1};

// Removes the temporary files of uploads ("fb_<32 hex digits>.part", regular files only) in
// `upload_dir` last written more than `older_than` ago, and returns how many went. Other
// instances may share the directory, so younger ones are left alone.
std::size_t RemoveAbandonedUploads(const std::string& upload_dir,
                                   std::chrono::seconds older_than = kAbandonedUploadAge);

// "screenshot exceeds <max_kb>KB" (invalid input): an empty file or one larger than max_kb KiB.
Error ScreenshotSizeError(std::int64_t max_kb);

// A screenshot taken piece by piece as it arrives. Its first bytes are kept for the type check;
// once they show a PNG (89 50 4E 47) or a JPEG (FF D8 FF), the upload directory is created and
// the content goes to a temporary file there, "fb_<32 hex digits>.part", created anew (never an
// existing file, never through a link). Nothing is written past max_kb KiB. The temporary file
// is removed on every failure and when the upload is destroyed before Store.
class ScreenshotUpload {
 public:
  explicit ScreenshotUpload(ScreenshotOptions options);
  ~ScreenshotUpload();
  ScreenshotUpload(const ScreenshotUpload&) = delete;
  ScreenshotUpload& operator=(const ScreenshotUpload&) = delete;

  // The next bytes of the file.
  void Write(std::string_view bytes);
  // The file has ended; decides the type of one shorter than 4 bytes. Called again, does nothing.
  void Finish();
  // Whether the file can be stored, the refusal in the order of the checks: ScreenshotSizeError
  // (empty or over max_kb KiB), kErrScreenshotType, kErrUploadDir, kErrRandom,
  // kErrStoreScreenshot. Finishes the file first.
  Status Check();
  // Gives the temporary file its final name "fb_<32 lowercase hex digits>.png" or ".jpg" (by the
  // signature; the name the client sent does not count), never replacing an existing file, and
  // returns that bare name. Fails as Check does, or with kErrRandom or kErrStoreScreenshot; the
  // temporary file is removed then.
  Result<std::string> Store();

  // Bytes received so far.
  std::int64_t size() const { return size_; }
  // The temporary file while there is one, else empty.
  const std::string& temp_path() const { return temp_path_; }

 private:
  bool Open();
  void Fail(const ErrorKind& kind);
  void Discard();

  ScreenshotOptions options_;
  std::int64_t max_bytes_;
  std::int64_t size_ = 0;
  std::string head_;       // the first bytes, up to 4, until the type is known
  std::string_view ext_;   // ".png" or ".jpg" once known
  const ErrorKind* error_ = nullptr;
  bool finished_ = false;
  int fd_ = -1;
  std::string temp_path_;
};

// Stores `content` as one ScreenshotUpload and returns the file's bare name.
Result<std::string> saveScreenshot(std::string_view content, const ScreenshotOptions& options);

// Removes a file saveScreenshot stored (when the feedback row could not be written after all).
Status removeScreenshot(std::string_view upload_dir, std::string_view name);

}  // namespace vardelle::ingest
