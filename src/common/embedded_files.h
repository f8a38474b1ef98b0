#pragma once

#include <algorithm>
#include <span>
#include <string_view>

namespace vardelle::common {

// One file of a tree built into the executable; `path` is a clean relative path ("assets/a.js").
struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// A read-only file tree built into the executable, sorted by path.
class EmbeddedTree {
 public:
  constexpr explicit EmbeddedTree(std::span<const EmbeddedFile> files) : files_(files) {}

  // The file stored under exactly `path`, or nullptr.
  const EmbeddedFile* Find(std::string_view path) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    return it != files_.end() && it->path == path ? &*it : nullptr;
  }

  // Whether some file lies below `path` ("assets" for "assets/a.js").
  bool IsDirectory(std::string_view path) const {
    if (path.empty()) return !files_.empty();
    auto it = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
    for (; it != files_.end() && it->path.starts_with(path); ++it) {
      if (it->path.size() > path.size() && it->path[path.size()] == '/') return true;
    }
    return false;
  }

  std::span<const EmbeddedFile> files() const { return files_; }

 private:
  std::span<const EmbeddedFile> files_;
};

}  // namespace vardelle::common

namespace vardelle::embedded {
// The IANA time zone database (TZif files by zone name).
extern const common::EmbeddedTree kZoneInfo;
// The console's built files (web/dist).
extern const common::EmbeddedTree kWebDist;
// The API description (docs/, its top level).
extern const common::EmbeddedTree kApiDocs;
}  // namespace vardelle::embedded
