// Path cleaning of the static responder: any decoded URL path over a small built-in tree
// answers 200 with a file of the tree, 301 to a same-site location, or 404; a redirect never
// leads into a loop. The path helpers keep their promises on the same input.
//
// Input: a flags byte (bit 0: HEAD instead of GET; bit 1: a query string), then the path.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.h"
#include "common/embedded_files.h"
#include "http/context.h"
#include "http/static_files.h"

namespace {

namespace http = vardelle::http;
using vardelle::common::EmbeddedFile;
using vardelle::common::EmbeddedTree;

// Sorted by path, as the build's trees are.
constexpr std::array<EmbeddedFile, 8> kFiles = {{
    {"assets/app.css", "body{}"},
    {"assets/app.js", "console.log(1)"},
    {"assets/fonts/a.woff2", "wOF2"},
    {"docs/guide.txt", "guide"},
    {"docs/index.html", "<p>docs</p>"},
    {"favicon.ico", "ico"},
    {"index.html", "<p>home</p>"},
    {"x:y.html", "<p>colon</p>"},
}};
constexpr EmbeddedTree kTree{kFiles};

struct Answer {
  unsigned status = 0;
  std::string location;
  std::string body;
};

Answer Serve(http::Verb method, const std::string& path, const std::string& query) {
  http::Request req;
  req.method = method;
  req.path = path;
  req.raw_query = query;
  http::Context ctx(std::move(req));
  http::ServeEmbedded(ctx, kTree, path);
  const auto& headers = ctx.response().headers();
  const auto it = headers.find("Location");
  return {ctx.response().status(), it == headers.end() ? std::string() : std::string(it->value()),
          std::string(ctx.response().body())};
}

// The path a browser goes to for the relative reference `ref` from `base` (query dropped):
// merged with the base's directory, dot segments removed.
std::string Resolve(const std::string& base, std::string_view ref) {
  const std::size_t q = ref.find('?');
  ref = ref.substr(0, q);
  std::string merged = base.substr(0, base.rfind('/') + 1) + std::string(ref);
  std::vector<std::string> out;
  std::size_t at = 1;
  bool trailing = false;
  while (at <= merged.size()) {
    const std::size_t slash = std::min(merged.find('/', at), merged.size());
    const std::string seg = merged.substr(at, slash - at);
    trailing = false;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
    }
    at = slash + 1;
  }
  std::string path;
  for (const std::string& seg : out) path += "/" + seg;
  if (trailing || path.empty()) path += "/";
  return path;
}

bool SiteLocal(std::string_view location) {
  if (location.empty() || location.front() == '/' || location.front() == '\\') return false;
  // No scheme: a ':' only after the first '/'.
  const std::size_t colon = location.find(':');
  return colon == std::string_view::npos || colon > location.find('/');
}

bool IsTreeFile(std::string_view body) {
  for (const EmbeddedFile& f : kFiles) {
    if (f.data == body) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const http::Verb method = (data[0] & 1) != 0 ? http::Verb::head : http::Verb::get;
  const std::string query = (data[0] & 2) != 0 ? "v=1" : "";
  const std::string path(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The helpers on the same bytes.
  if (http::IsBareName(path)) FUZZ_CHECK(http::IsCleanPath(path));
  const std::string escaped = http::EscapePath(path);
  const std::optional<std::string> unescaped = http::Unescape(escaped, http::Decoding::kPath);
  FUZZ_CHECK(unescaped && *unescaped == path);

  // Request paths always start with '/'; the responder takes whatever it is given.
  std::string current = path;
  for (int hop = 0;; ++hop) {
    const Answer a = Serve(method, current, query);
    if (a.status == 200) {
      // HEAD keeps the body for its length; the server sends none.
      FUZZ_CHECK(IsTreeFile(a.body));
      break;
    }
    if (a.status == 404) break;
    FUZZ_CHECK(a.status == 301);
    FUZZ_CHECK(SiteLocal(a.location));
    FUZZ_CHECK(query.empty() || a.location.ends_with("?" + query));
    // Bare paths come only from the first hop; what follows a redirect is rooted.
    if (current.empty() || current.front() != '/') break;
    FUZZ_CHECK(hop < 2);
    const std::optional<std::string> next = http::Unescape(Resolve(http::EscapePath(current), a.location), http::Decoding::kPath);
    FUZZ_CHECK(next.has_value());
    current = *next;
  }
  return 0;
}
