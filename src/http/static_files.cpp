/*
 * Answers HTTP requests for static bytes, from a built-in tree or from one file on disk.
 * ServeEmbedded and ServeFile settle which bytes are meant, answer redirects and errors
 * themselves, and otherwise end in ServeContent. There the order matters: preconditions first,
 * then the range, then the body, with an early return once the answer is decided. The header
 * checks share the Cond result, where kNone means the header has no say. Validators come from the
 * response's ETag and the given time, so a caller must set its ETag before the call.
 */
#include "http/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <random>
#include <vector>

namespace vardelle::http {

namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// Tri-state outcome of one precondition header.
enum class Cond { kNone, kTrue, kFalse };

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Returns a view into the stored field, so it holds only while that field stays unchanged. A
// missing header and an empty one look the same to callers.
std::string_view ResponseHeader(const Response& res, std::string_view name) {
  auto it = res.headers().find(boost::beast::string_view(name.data(), name.size()));
  if (it == res.headers().end()) return {};
  auto v = it->value();
  return {v.data(), v.size()};
}

void WritePlain(Context& ctx, unsigned status, std::string_view text) {
  Response& res = ctx.response();
  res.headers().set("Content-Type", kPlainText);
  res.headers().set("X-Content-Type-Options", "nosniff");
  res.set_status(status);
  res.SetBody(std::string(text));
  res.MarkWritten();
}

void WriteEmpty(Context& ctx, unsigned status) {
  Response& res = ctx.response();
  res.set_status(status);
  res.SetBody({});
  res.MarkWritten();
}

void WriteNotModified(Context& ctx) {
  Response& res = ctx.response();
  res.headers().erase("Content-Type");
  res.headers().erase("Content-Length");
  res.headers().erase("Content-Encoding");
  // With a validator the date adds nothing.
  if (!ResponseHeader(res, "ETag").empty()) res.headers().erase("Last-Modified");
  WriteEmpty(ctx, 304);
}

// The opaque tag at the front of `s` ("xyz" or W/"xyz") and the rest; empty tag if malformed.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimOws(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  // The subtraction cannot wrap, because start is 2 only when two characters were matched.
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    // Commas are allowed inside the quotes, so "a,b" is one tag and a list cannot simply be split
    // at commas. Spaces and control characters make the tag malformed.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool StrongMatch(std::string_view a, std::string_view b) {
  // Checking one side is enough, as both are equal here. A weak tag starts with W and fails even
  // against itself, and so does an empty one.
  return a == b && !a.empty() && a.front() == '"';
}

bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags; `*` matches any current representation.
template <typename MatchFn>
Cond EvalTagList(std::string_view list, MatchFn match) {
  // Stray commas are skipped. Malformed text ends the walk with kFalse, but a match found before
  // it has already returned. kNone is never returned: the callers handle a missing header.
  while (true) {
    list = TrimOws(list);
    if (list.empty()) break;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return Cond::kTrue;
    auto [tag, rest] = ScanETag(list);
    if (tag.empty()) break;
    if (match(tag)) return Cond::kTrue;
    list = rest;
  }
  return Cond::kFalse;
}

Cond CheckIfMatch(const Context& ctx, std::string_view etag) {
  const std::string_view im = ctx.Header("If-Match");
  if (im.empty()) return Cond::kNone;
  return EvalTagList(im, [&](std::string_view t) { return StrongMatch(t, etag); });
}

Cond CheckIfNoneMatch(const Context& ctx, std::string_view etag) {
  const std::string_view inm = ctx.Header("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  // True means some tag matched, so the condition "none match" is false.
  const Cond any = EvalTagList(inm, [&](std::string_view t) { return WeakMatch(t, etag); });
  // kTrue also covers a header with only malformed tags. It differs from kNone in ServeContent: a
  // present If-None-Match keeps If-Modified-Since from being looked at.
  return any == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfUnmodifiedSince(const Context& ctx, std::optional<std::int64_t> modified) {
  const std::string_view ius = ctx.Header("If-Unmodified-Since");
  if (ius.empty() || !modified) return Cond::kNone;
  const auto t = ParseHttpDate(ius);
  if (!t) return Cond::kNone;
  return *modified <= *t ? Cond::kTrue : Cond::kFalse;
}

Cond CheckIfModifiedSince(const Context& ctx, std::optional<std::int64_t> modified) {
  if (ctx.method() != Verb::get && ctx.method() != Verb::head) return Cond::kNone;
  const std::string_view ims = ctx.Header("If-Modified-Since");
  if (ims.empty() || !modified) return Cond::kNone;
  const auto t = ParseHttpDate(ims);
  if (!t) return Cond::kNone;
  // Equal times mean unchanged: modified at 100 and a header date of 100 gives kFalse, which
  // becomes a 304, while modified at 101 gives kTrue.
  return *modified <= *t ? Cond::kFalse : Cond::kTrue;
}

Cond CheckIfRange(const Context& ctx, std::string_view etag, std::optional<std::int64_t> modified) {
  const std::string_view ir = ctx.Header("If-Range");
  if (ir.empty()) return Cond::kNone;
  // An entity tag is tried first, and whatever does not scan as one is read as a date. A weak tag
  // does scan, then fails the strong match, so the whole content is sent.
  if (auto [tag, rest] = ScanETag(ir); !tag.empty()) {
    return StrongMatch(tag, etag) ? Cond::kTrue : Cond::kFalse;
  }
  if (!modified) return Cond::kFalse;
  const auto t = ParseHttpDate(ir);
  // The date must be equal, not merely later, because the client's part has to come from exactly
  // this content.
  return t && *t == *modified ? Cond::kTrue : Cond::kFalse;
}

// Kept by ParseRange: length is at least 1 and start + length does not exceed the content size.
// ContentRange and the slicing in ServeContent depend on it.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeOutcome { kIgnore, kRanges, kMalformed, kUnsatisfiable };

// Ranges stand in the order asked for, neither sorted nor merged, and are filled only for kRanges.
struct ParsedRanges {
  RangeOutcome outcome = RangeOutcome::kIgnore;
  std::vector<ByteRange> ranges;
};

// Digits only; saturates instead of overflowing.
std::optional<std::uint64_t> ParseDigits(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // The test comes before the multiplication, so nothing wraps, and once at kMax the value stays
    // there. Twenty nines give kMax, which ParseRange then cuts to the content size.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  return v;
}

ParsedRanges ParseRange(std::string_view header, std::uint64_t size) {
  ParsedRanges out;
  const std::size_t eq = header.find('=');
  // A unit other than bytes is not ours to interpret.
  if (eq == std::string_view::npos || !EqualsIgnoreCase(header.substr(0, eq), "bytes")) {
    return out;
  }
  std::string_view set = header.substr(eq + 1);
  // Remembers a well-formed range outside the content. It only matters if no other range fits: for
  // 1000 bytes, "0-1,2000-" yields just {0, 2}, while "2000-" alone is unsatisfiable.
  bool unsatisfiable = false;
  while (true) {
    const std::size_t comma = set.find(',');
    const std::string_view spec = TrimOws(set.substr(0, comma));
    if (!spec.empty()) {
      const std::size_t dash = spec.find('-');
      if (dash == std::string_view::npos) return {RangeOutcome::kMalformed, {}};
      const std::string_view first = TrimOws(spec.substr(0, dash));
      const std::string_view last = TrimOws(spec.substr(dash + 1));
      if (first.empty()) {
        // Suffix range: the final N bytes.
        const auto n = ParseDigits(last);
        if (!n) return {RangeOutcome::kMalformed, {}};
        if (*n == 0 || size == 0) {
          unsatisfiable = true;
        } else {
          // Asking for more than there is gives everything. With 1000 bytes, "-50" becomes {950,
          // 50} and "-5000" becomes {0, 1000}.
          const std::uint64_t len = std::min(*n, size);
          out.ranges.push_back({size - len, len});
        }
      } else {
        const auto a = ParseDigits(first);
        if (!a) return {RangeOutcome::kMalformed, {}};
        // An open end runs to the last byte. The zero case keeps size - 1 from wrapping; every
        // start is then unsatisfiable anyway.
        std::uint64_t end = size == 0 ? 0 : size - 1;
        if (!last.empty()) {
          const auto b = ParseDigits(last);
          // Compared before the end is cut to the size, so "5-3" is malformed, while "900-2000" of
          // 1000 bytes gets end 999 and becomes {900, 100}.
          if (!b || *b < *a) return {RangeOutcome::kMalformed, {}};
          end = std::min(*b, end);
        }
        if (*a >= size) {
          unsatisfiable = true;
        } else {
          out.ranges.push_back({*a, end - *a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    set.remove_prefix(comma + 1);
  }
  if (out.ranges.empty()) {
    out.outcome = unsatisfiable ? RangeOutcome::kUnsatisfiable : RangeOutcome::kIgnore;
  } else {
    out.outcome = RangeOutcome::kRanges;
  }
  return out;
}

// The last position is inclusive: {0, 100} of 1000 gives "bytes 0-99/1000". A zero length would
// break the subtraction, but ParseRange never yields one.
std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string RandomBoundary() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (std::size_t i = 0; i < out.size(); i += 16) {
    std::uint64_t v = rng();
    for (std::size_t j = 0; j < 16; ++j, v >>= 4) out[i + j] = kHex[v & 0xF];
  }
  return out;
}

std::string RangeBody(std::string_view bytes, const ByteRange& r) {
  return std::string(bytes.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length)));
}

// The rooted, lexically cleaned form of a URL path: "/a/./b/../c//" -> "/a/c".
std::string CleanRooted(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view seg = path.substr(0, slash);
    if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so "/../a" becomes "/a" and the result cannot
      // climb above the root.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

// The last segment of a URL path, ignoring trailing slashes.
std::string_view BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The relative way from `path` to `rooted` (a clean path below the root, "" for the root
// itself): "../" once for every directory level of `path` as a browser resolves it (dot
// segments applied, empty segments counted), then `rooted`.
std::string FromRoot(std::string_view path, std::string_view rooted) {
  // Example: for "/a//b" the directory part is "a//", which counts two levels, so rooted "a/b"
  // gives "../../a/b".
  std::size_t depth = 0;
  const std::size_t last = path.rfind('/');
  std::string_view dir = last == std::string_view::npos ? std::string_view() : path.substr(0, last + 1);
  if (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty()) {
    const std::size_t slash = dir.find('/');
    const std::string_view seg = dir.substr(0, slash);
    if (seg == "..") {
      if (depth > 0) --depth;
    } else if (seg != ".") {
      ++depth;
    }
    dir.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out.append("../");
  // An empty reference would mean the current URL itself, so the directory is named explicitly.
  out.append(rooted.empty() && out.empty() ? std::string_view("./") : rooted);
  return out;
}

// A 301 to a location relative to the request path, query kept.
void LocalRedirect(Context& ctx, std::string_view relative) {
  std::string location = EscapePath(relative);
  // A first segment with ':' would read as a scheme.
  const std::size_t colon = location.find(':');
  // "a:b" becomes "./a:b", while "x/a:b" is left alone. Without a slash, find returns npos, which
  // is larger than any colon position, so the test still holds.
  if (colon != std::string::npos && colon < location.find('/')) location.insert(0, "./");
  if (!ctx.raw_query().empty()) {
    location.push_back('?');
    location.append(ctx.raw_query());
  }
  ctx.response().headers().set("Location", location);
  WriteEmpty(ctx, 301);
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  struct Entry {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"avif", "image/avif"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"pdf", "application/pdf"},
      {"wasm", "application/wasm"},
      {"webmanifest", "application/manifest+json"},
  };
  // Directories are cut off first, so that the dot in "a.b/readme" is not taken for an extension.
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view ext = name.substr(dot + 1);
    for (const Entry& e : kTypes) {
      if (EqualsIgnoreCase(ext, e.ext)) return e.type;
    }
  }
  return "application/octet-stream";
}

void ServeContent(Context& ctx, std::string_view name, Content content,
                  std::optional<SysTime> modified) {
  Response& res = ctx.response();
  auto& h = res.headers();
  const Verb method = ctx.method();

  std::optional<std::int64_t> mod_secs;
  if (modified) {
    // HTTP dates have whole seconds. Without rounding down, a file changed at 10.7 s would look
    // newer than a date of 10 s sent back by the client.
    mod_secs = std::chrono::floor<std::chrono::seconds>(*modified).time_since_epoch().count();
    h.set("Last-Modified", FormatHttpDate(*modified));
  }
  const std::string etag(ResponseHeader(res, "ETag"));

  // If-Unmodified-Since counts only when If-Match is absent; an If-Match that held also silences
  // the date.
  Cond cond = CheckIfMatch(ctx, etag);
  if (cond == Cond::kNone) cond = CheckIfUnmodifiedSince(ctx, mod_secs);
  if (cond == Cond::kFalse) {
    WriteEmpty(ctx, 412);
    return;
  }
  switch (CheckIfNoneMatch(ctx, etag)) {
    case Cond::kFalse:
      if (method == Verb::get || method == Verb::head) {
        WriteNotModified(ctx);
      } else {
        WriteEmpty(ctx, 412);
      }
      return;
    case Cond::kNone:
      if (CheckIfModifiedSince(ctx, mod_secs) == Cond::kFalse) {
        WriteNotModified(ctx);
        return;
      }
      break;
    case Cond::kTrue:
      break;
  }

  // Range handling is defined for GET only.
  std::string_view range = method == Verb::get ? ctx.Header("Range") : std::string_view();
  // Dropping the range turns the request into a plain one, answered in full with 200, because the
  // client's partial copy belongs to other content.
  if (!range.empty() && CheckIfRange(ctx, etag, mod_secs) == Cond::kFalse) range = {};

  if (ResponseHeader(res, "Content-Type").empty()) h.set("Content-Type", ContentTypeFor(name));
  // Copied because the multipart branch writes this type into each part and then replaces the
  // response's own Content-Type.
  const std::string content_type(ResponseHeader(res, "Content-Type"));
  const std::string_view bytes = content.bytes();
  const std::uint64_t size = bytes.size();

  ParsedRanges parsed;
  if (!range.empty()) parsed = ParseRange(range, size);
  if (parsed.outcome == RangeOutcome::kMalformed || parsed.outcome == RangeOutcome::kUnsatisfiable) {
    h.set("Content-Range", "bytes */" + std::to_string(size));
    WritePlain(ctx, 416,
               parsed.outcome == RangeOutcome::kMalformed ? "invalid range"
                                                          : "invalid range: failed to overlap");
    return;
  }
  if (parsed.outcome == RangeOutcome::kRanges) {
    // Ranges adding up to more than the whole are cheaper sent as the whole.
    std::uint64_t sum = 0;
    for (const ByteRange& r : parsed.ranges) sum += r.length;
    // Two ranges "0-999,0-999" of 1000 bytes add up to 2000, so the list is emptied and the last
    // branch below sends the whole. File bytes in a multipart body thus never exceed the content
    // size.
    if (sum > size) parsed.ranges.clear();
  }

  h.set("Accept-Ranges", "bytes");
  // Chosen by the number of ranges and not by the outcome, since an ignored header and an emptied
  // list must both end in the 200 branch.
  if (parsed.ranges.size() == 1) {
    const ByteRange& r = parsed.ranges.front();
    h.set("Content-Range", ContentRange(r, size));
    res.set_status(206);
    if (content.is_view()) {
      res.SetStaticBody(bytes.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length)));
    } else {
      res.SetBody(RangeBody(bytes, r));
    }
  } else if (parsed.ranges.size() > 1) {
    const std::string boundary = RandomBoundary();
    std::string body;
    for (std::size_t i = 0; i < parsed.ranges.size(); ++i) {
      const ByteRange& r = parsed.ranges[i];
      // The line break before a later delimiter belongs to the delimiter and not to the bytes of
      // the part before it; the first one opens the body and needs none.
      body += i == 0 ? "--" : "\r\n--";
      body += boundary;
      body += "\r\nContent-Range: ";
      body += ContentRange(r, size);
      body += "\r\nContent-Type: ";
      body += content_type;
      body += "\r\n\r\n";
      body.append(bytes.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length)));
    }
    body += "\r\n--" + boundary + "--\r\n";
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    res.set_status(206);
    res.SetBody(std::move(body));
  } else {
    res.set_status(200);
    if (content.is_view()) {
      res.SetStaticBody(bytes);
    } else {
      // Moves the string out, after which `bytes` is no longer valid; nothing below reads it.
      res.SetBody(content.TakeOwned());
    }
  }
  // HEAD passes through the same branches, so its status and headers are chosen as for a GET
  // without Range.
  if (method == Verb::head) res.head_only = true;
  res.MarkWritten();
}

void ServeEmbedded(Context& ctx, const common::EmbeddedTree& tree, std::string_view path) {
  if (path.empty()) path = "/";
  // A browser keeps empty segments ("a//b") where the cleaning drops them: with any in the
  // path, a redirect goes the way from the root, so that it lands where the cleaning does.
  const bool from_root = path.find("//") != std::string_view::npos;
  if (path.ends_with("/index.html")) {
    // The 10 characters of "index.html" are cut and the slash stays. The tree is not asked here,
    // so a missing directory is redirected too. "/docs//index.html" gives "../../docs/".
    const std::string dir = CleanRooted(path.substr(0, path.size() - 10));
    LocalRedirect(ctx, from_root ? FromRoot(path, dir == "/" ? "" : dir.substr(1) + "/") : "./");
    return;
  }
  const std::string cleaned = CleanRooted(path);
  // A view into `cleaned`, which begins with a slash, so the root becomes the empty name.
  const std::string_view name = std::string_view(cleaned).substr(1);
  const common::EmbeddedFile* file = name.empty() ? nullptr : tree.Find(name);
  const bool dir = file == nullptr && (name.empty() || tree.IsDirectory(name));
  if (file == nullptr && !dir) {
    WritePlain(ctx, 404, "404 page not found");
    return;
  }
  const bool slash = path.back() == '/';
  if (file != nullptr && slash) {
    // "../name" is the file only when the last segment is its name.
    const std::string_view base = BaseName(path);
    const bool dots = base == "." || base == "..";
    // For "/a.css/" the target is "../a.css". For "/a.css/./" the base is ".", so FromRoot builds
    // the same target from the cleaned name.
    LocalRedirect(ctx, from_root || dots ? FromRoot(path, name) : "../" + std::string(base));
    return;
  }
  if (dir && !slash) {
    // Without the final slash, relative links in the start page would resolve against the parent
    // directory. "/docs" is sent to "docs/".
    LocalRedirect(ctx, from_root ? FromRoot(path, name.empty() ? "" : std::string(name) + "/")
                                 : std::string(BaseName(path)) + "/");
    return;
  }
  if (dir) {
    file = tree.Find(name.empty() ? std::string("index.html") : std::string(name) + "/index.html");
    // No listings: a directory without a start page is not found.
    if (file == nullptr) {
      WritePlain(ctx, 404, "404 page not found");
      return;
    }
  }
  // The name comes from the file and not the URL, so "/docs/" gets the type of index.html. With no
  // time given, If-Modified-Since and If-Unmodified-Since are ignored.
  ServeContent(ctx, file->path, Content::View(file->data), std::nullopt);
}

Status ServeFile(Context& ctx, const std::string& dir, std::string_view name) {
  // Ok below means that a response was written, be it a 403, 404 or 500; only this error leaves
  // the answer to the caller.
  if (!IsBareName(name)) return kErrNotBareName;
  // An empty `dir` means the working directory; joining it with a slash would name the root of the
  // file system.
  std::string full = dir.empty() ? std::string(name) : dir + "/" + std::string(name);

  // A link planted in the directory could point anywhere, so links are not followed (ELOOP).
  // Non-blocking so that a FIFO cannot hang the open; whatever is not a regular file is then
  // refused by the fstat of the opened descriptor, never by a check of the name before it.
  const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    // ENOTDIR, where a part of `dir` is not a directory, counts as missing; failures such as
    // running out of descriptors become a 500.
    if (err == EACCES || err == EPERM) {
      WritePlain(ctx, 403, "403 Forbidden");
    } else if (err == ENOENT || err == ENOTDIR || err == ELOOP) {
      WritePlain(ctx, 404, "404 page not found");
    } else {
      WritePlain(ctx, 500, "500 Internal Server Error");
    }
    return Status::Ok();
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    WritePlain(ctx, 500, "500 Internal Server Error");
    return Status::Ok();
  }
  // Opening a directory for reading succeeds, so it is turned away here and not by the open.
  if (!S_ISREG(st.st_mode)) {
    WritePlain(ctx, 404, "404 page not found");
    return Status::Ok();
  }
  std::string data;
  // Only a hint: the loop reads to the end of the file, so one that grows or shrinks meanwhile is
  // served at the length actually read.
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      const int err = errno;
      // An interrupted read is simply repeated. On a real error the bytes read so far are dropped;
      // nothing has been written yet, so an error status is still possible.
      if (err == EINTR) continue;
      if (err == EACCES || err == EPERM) {
        WritePlain(ctx, 403, "403 Forbidden");
      } else {
        WritePlain(ctx, 500, "500 Internal Server Error");
      }
      return Status::Ok();
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  const auto mtime = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  ServeContent(ctx, name, Content::Owned(std::move(data)), mtime);
  return Status::Ok();
}

}  // namespace vardelle::http
