// Path cleaning of the static responder: any decoded URL path over a small built-in tree
// answers 200 with a file of the tree, 301 to a same-site location, or 404; redirects never
// lead into a loop. The path helpers keep their promises on the same input.
//
// Input: a flags byte (bit 0: HEAD instead of GET; bit 1: a query string), then the path.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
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

// What a rooted request path names in the tree once cleaned: a file's bytes, a directory's
// start page, or nullopt (missing, or a directory without one).
std::optional<std::string_view> Named(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string name;
  for (std::string_view p : parts) name.append(name.empty() ? "" : "/").append(p);
  if (const EmbeddedFile* f = name.empty() ? nullptr : kTree.Find(name)) return f->data;
  if (name.empty() || kTree.IsDirectory(name)) {
    if (const EmbeddedFile* f = kTree.Find(name.empty() ? "index.html" : name + "/index.html")) return f->data;
  }
  return std::nullopt;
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
  // Where the redirects must end: what the cleaned path names (".../index.html" is sent to its
  // directory by name alone, so it is left out).
  const bool rooted = !path.empty() && path.front() == '/' && !path.ends_with("/index.html");
  const std::optional<std::string_view> named = rooted ? Named(path) : std::nullopt;
  std::string current = path;
  std::set<std::string> visited;
  for (int hop = 0;; ++hop) {
    // A chain of redirects may take a few hops ("/a/index.html/index.html"), never a loop.
    FUZZ_CHECK(visited.insert(current).second);
    FUZZ_CHECK(hop < 8);
    const Answer a = Serve(method, current, query);
    if (a.status == 200) {
      // HEAD keeps the body for its length; the server sends none.
      FUZZ_CHECK(IsTreeFile(a.body));
      FUZZ_CHECK(!rooted || (named && *named == a.body));
      break;
    }
    if (a.status == 404) {
      FUZZ_CHECK(!rooted || !named);
      break;
    }
    FUZZ_CHECK(a.status == 301);
    FUZZ_CHECK(SiteLocal(a.location));
    FUZZ_CHECK(query.empty() || a.location.ends_with("?" + query));
    // Bare paths come only from the first hop; what follows a redirect is rooted.
    if (current.empty() || current.front() != '/') break;
    const std::optional<std::string> next = http::Unescape(Resolve(http::EscapePath(current), a.location), http::Decoding::kPath);
    FUZZ_CHECK(next.has_value());
    current = *next;
  }
  return 0;
}
