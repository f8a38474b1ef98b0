#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.h"

// Storage of feedback screenshots as files in the upload directory.
namespace vardelle::ingest {

inline constexpr ErrorKind kErrScreenshotType{"screenshot must be png or jpg"};
inline constexpr ErrorKind kErrUploadDir{"upload dir unavailable"};
inline constexpr ErrorKind kErrRandom{"rng unavailable"};
inline constexpr ErrorKind kErrStoreScreenshot{"store screenshot failed"};

struct ScreenshotOptions {
  // Created with its parents (0755) when missing.
  std::string upload_dir;
  // Largest accepted file, in KiB.
  std::int64_t max_kb = 0;
};

// "screenshot exceeds <max_kb>KB": an empty file or one larger than max_kb KiB.
Error ScreenshotSizeError(std::int64_t max_kb);

// Stores `content` as "fb_<32 lowercase hex digits from the OS random source>.png" or ".jpg"
// (by its signature: 89 50 4E 47 is PNG, FF D8 FF is JPEG; the name the client gave does not
// count) in the upload directory, and returns that bare file name. Fails with
// ScreenshotSizeError, kErrScreenshotType, kErrUploadDir, kErrRandom or kErrStoreScreenshot;
// a file partly written is removed again.
Result<std::string> saveScreenshot(std::string_view content, const ScreenshotOptions& options);

// Removes a file saveScreenshot stored (when the feedback row could not be written after all).
Status removeScreenshot(std::string_view upload_dir, std::string_view name);

}  // namespace vardelle::ingest
