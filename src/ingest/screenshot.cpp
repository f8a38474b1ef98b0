#include "ingest/screenshot.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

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
  for (std::size_t pos = dir.find('/', 1);; pos = dir.find('/', pos + 1)) {
    const std::string prefix = dir.substr(0, pos);
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0755) != 0 &&
        errno != EEXIST) {
      return false;
    }
    if (pos == std::string::npos) break;
  }
  return IsDirectory(dir);
}

bool FillRandom(std::array<unsigned char, kNameRandomBytes>& out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(n);
  }
  return true;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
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

}  // namespace

Error ScreenshotSizeError(std::int64_t max_kb) {
  return Error("screenshot exceeds " + std::to_string(max_kb) + "KB");
}

Result<std::string> saveScreenshot(std::string_view content, const ScreenshotOptions& options) {
  const std::int64_t max_bytes = options.max_kb * 1024;
  if (content.empty() || static_cast<std::int64_t>(content.size()) > max_bytes) {
    return ScreenshotSizeError(options.max_kb);
  }

  std::string_view ext;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(content[i]); };
  if (content.size() >= 4 && byte(0) == 0x89 && byte(1) == 'P' && byte(2) == 'N' && byte(3) == 'G') {
    ext = ".png";
  } else if (content.size() >= 3 && byte(0) == 0xFF && byte(1) == 0xD8 && byte(2) == 0xFF) {
    ext = ".jpg";
  } else {
    return kErrScreenshotType;
  }

  if (!MakeDirectories(options.upload_dir)) return kErrUploadDir;

  std::array<unsigned char, kNameRandomBytes> random{};
  if (!FillRandom(random)) return kErrRandom;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "fb_";
  for (const unsigned char b : random) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 0xF]);
  }
  name.append(ext);

  const std::string path = JoinPath(options.upload_dir, name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return kErrStoreScreenshot;
  const bool written = WriteAll(fd, content);
  const bool closed = ::close(fd) == 0;
  if (!written || !closed) {
    ::unlink(path.c_str());
    return kErrStoreScreenshot;
  }
  return name;
}

Status removeScreenshot(std::string_view upload_dir, std::string_view name) {
  const std::string path = JoinPath(upload_dir, name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Error("remove " + path + ": " + std::strerror(errno));
  }
  return Status::Ok();
}

}  // namespace vardelle::ingest
