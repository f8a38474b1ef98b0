#include "http/multipart.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

namespace vardelle::http {

namespace {

constexpr std::size_t kMaxBoundaryLength = 70;

bool IsTokenChar(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  if (c >= '0' && c <= '9') return true;
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// Control characters other than horizontal tab.
bool IsControl(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return (c < 0x20 && c != '\t') || c == 0x7f;
}

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ToLower(x) == ToLower(y); });
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && IsSpaceOrTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceOrTab(s.back())) s.remove_suffix(1);
  return s;
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// A header value of the form `main *( OWS ";" OWS name "=" ( token / quoted-string ) ) OWS`,
// as Content-Type and Content-Disposition use. Parameter names are lower-cased; a trailing ";"
// is tolerated.
struct HeaderValue {
  std::string_view main;
  std::map<std::string, std::string, std::less<>> params;

  const std::string* Param(std::string_view name) const {
    auto it = params.find(name);
    return it == params.end() ? nullptr : &it->second;
  }
};

class HeaderValueParser {
 public:
  explicit HeaderValueParser(std::string_view text) : s_(text) {}

  // nullopt when the text does not have the form above. `main` is a run of token characters and
  // "/" (the caller checks its shape); parameter names must not repeat.
  std::optional<HeaderValue> Parse() {
    HeaderValue out;
    SkipSpaces();
    const std::size_t start = pos_;
    while (pos_ < s_.size() && (IsTokenChar(s_[pos_]) || s_[pos_] == '/')) ++pos_;
    out.main = s_.substr(start, pos_ - start);
    if (out.main.empty()) return std::nullopt;
    for (;;) {
      SkipSpaces();
      if (pos_ == s_.size()) return out;
      if (s_[pos_] != ';') return std::nullopt;
      ++pos_;
      SkipSpaces();
      if (pos_ == s_.size()) return out;
      const std::size_t name_start = pos_;
      while (pos_ < s_.size() && IsTokenChar(s_[pos_])) ++pos_;
      std::string name(s_.substr(name_start, pos_ - name_start));
      if (name.empty() || pos_ == s_.size() || s_[pos_] != '=') return std::nullopt;
      ++pos_;
      std::optional<std::string> value = ParseValue();
      if (!value) return std::nullopt;
      std::transform(name.begin(), name.end(), name.begin(), ToLower);
      if (!out.params.emplace(std::move(name), std::move(*value)).second) return std::nullopt;
    }
  }

 private:
  void SkipSpaces() {
    while (pos_ < s_.size() && IsSpaceOrTab(s_[pos_])) ++pos_;
  }

  std::optional<std::string> ParseValue() {
    if (pos_ < s_.size() && s_[pos_] == '"') return ParseQuoted();
    const std::size_t start = pos_;
    while (pos_ < s_.size() && IsTokenChar(s_[pos_])) ++pos_;
    if (pos_ == start) return std::nullopt;
    return std::string(s_.substr(start, pos_ - start));
  }

  // A quoted string; a backslash takes the next character literally.
  std::optional<std::string> ParseQuoted() {
    std::string out;
    ++pos_;  // opening quote
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (pos_ == s_.size()) return std::nullopt;
        c = s_[pos_++];
      }
      if (IsControl(c)) return std::nullopt;
      out.push_back(c);
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// The boundary announced by a Content-Type value, or the reason there is none.
Result<std::string> BoundaryOf(std::string_view content_type) {
  std::optional<HeaderValue> media = HeaderValueParser(content_type).Parse();
  if (!media) return kErrNotMultipartForm;
  const std::size_t slash = media->main.find('/');
  if (slash == std::string_view::npos) return kErrNotMultipartForm;
  const std::string_view type = media->main.substr(0, slash);
  const std::string_view subtype = media->main.substr(slash + 1);
  if (!IsToken(type) || !IsToken(subtype)) return kErrNotMultipartForm;
  if (!EqualsIgnoreCase(type, "multipart") || !EqualsIgnoreCase(subtype, "form-data")) {
    return kErrNotMultipartForm;
  }
  const std::string* boundary = media->Param("boundary");
  if (boundary == nullptr || boundary->empty() || boundary->size() > kMaxBoundaryLength) {
    return kErrNoBoundary;
  }
  return *boundary;
}

// What a part's header section says about it.
struct PartHeaders {
  bool form_data = false;
  std::optional<std::string> name;
  std::optional<std::string> filename;
  std::string content_type;
  std::size_t content_begin = 0;  // first byte after the blank line
};

class BodyParser {
 public:
  BodyParser(std::string_view boundary, std::string_view body, bool body_exceeded,
             const MultipartLimits& limits)
      : body_(body), body_exceeded_(body_exceeded), limits_(limits) {
    dash_boundary_.reserve(boundary.size() + 2);
    dash_boundary_.append("--").append(boundary);
    nl_dash_boundary_.reserve(boundary.size() + 3);
    nl_dash_boundary_.append("\n").append(dash_boundary_);
  }

  Result<MultipartForm> Parse() {
    MultipartForm form;
    Result<Delimiter> delim = FindDelimiter(0);
    if (!delim) return delim.error();
    std::size_t parts = 0;
    while (delim->kind == Delimiter::Kind::kNext) {
      if (++parts > limits_.max_parts) return kErrTooManyParts;
      Result<PartHeaders> headers = ReadHeaders(delim->after);
      if (!headers) return headers.error();
      delim = FindDelimiter(headers->content_begin);
      if (!delim) return delim.error();
      const std::string_view content =
          body_.substr(headers->content_begin, delim->begin - headers->content_begin);
      Keep(std::move(headers).value(), content, form);
    }
    return form;
  }

 private:
  struct Delimiter {
    enum class Kind { kNext, kClose };
    Kind kind = Kind::kClose;
    std::size_t begin = 0;  // first byte of the delimiter, its line break included
    std::size_t after = 0;  // first byte after the delimiter line (kNext)
  };

  enum class Match { kNone, kNext, kClose, kTruncated, kMalformed };

  // The failure of a form that ends before it is complete.
  Error Truncated() const { return body_exceeded_ ? Error(kErrBodyTooLarge) : Error(kErrNoCloseDelimiter); }

  // Whether the "--boundary" at `at` starts a delimiter line, and where the next part begins.
  Match MatchAt(std::size_t at, std::size_t* after) const {
    std::size_t q = at + dash_boundary_.size();
    const std::size_t n = body_.size();
    if (q == n) return Match::kTruncated;
    const char c = body_[q];
    if (c == '-') {
      if (q + 1 == n) return Match::kTruncated;
      return body_[q + 1] == '-' ? Match::kClose : Match::kNone;
    }
    if (!IsSpaceOrTab(c) && c != '\r' && c != '\n') return Match::kNone;
    while (q < n && IsSpaceOrTab(body_[q])) ++q;
    if (q == n) return Match::kTruncated;
    if (body_[q] == '\n') {
      *after = q + 1;
      return Match::kNext;
    }
    if (body_[q] != '\r') return Match::kMalformed;
    if (q + 1 == n) return Match::kTruncated;
    if (body_[q + 1] != '\n') return Match::kMalformed;
    *after = q + 2;
    return Match::kNext;
  }

  // The first delimiter at or after `from`, where `from` starts a line (the body's start or the
  // byte after a line break). Each byte is searched once.
  Result<Delimiter> FindDelimiter(std::size_t from) const {
    std::size_t after = 0;
    std::optional<std::size_t> begin;
    Match m = Match::kNone;
    if (body_.substr(from).starts_with(dash_boundary_)) {
      m = MatchAt(from, &after);
      if (m != Match::kNone) begin = from;
    }
    std::size_t search = from;
    while (!begin) {
      const std::size_t nl = body_.find(nl_dash_boundary_, search);
      if (nl == std::string_view::npos) return Truncated();
      m = MatchAt(nl + 1, &after);
      if (m == Match::kNone) {
        search = nl + 1;
        continue;
      }
      begin = (nl > from && body_[nl - 1] == '\r') ? nl - 1 : nl;
    }
    switch (m) {
      case Match::kNext:
        return Delimiter{.kind = Delimiter::Kind::kNext, .begin = *begin, .after = after};
      case Match::kClose:
        return Delimiter{.kind = Delimiter::Kind::kClose, .begin = *begin, .after = 0};
      case Match::kTruncated:
        return Truncated();
      case Match::kMalformed:
      case Match::kNone:
        break;
    }
    return kErrMalformedPart;
  }

  // The header section starting at `at`, up to and including its blank line.
  Result<PartHeaders> ReadHeaders(std::size_t at) {
    const std::size_t part_limit =
        std::min(limits_.max_part_header_bytes, limits_.max_header_bytes - header_bytes_);
    const std::size_t window_end = at + std::min(part_limit, body_.size() - at);
    const std::string_view window = body_.substr(0, window_end);
    PartHeaders out;
    bool seen_disposition = false;
    bool seen_type = false;
    std::size_t pos = at;
    for (;;) {
      const std::size_t nl = window.find('\n', pos);
      if (nl == std::string_view::npos) {
        if (window_end < body_.size()) return kErrPartHeadersTooLarge;
        return Truncated();
      }
      std::string_view line = body_.substr(pos, nl - pos);
      pos = nl + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) break;
      if (std::any_of(line.begin(), line.end(), IsControl)) return kErrMalformedPart;
      // A folded continuation line starts with a space, so it fails the field-name check.
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return kErrMalformedPart;
      const std::string_view field = line.substr(0, colon);
      const std::string_view value = TrimSpaces(line.substr(colon + 1));
      if (EqualsIgnoreCase(field, "Content-Disposition")) {
        if (seen_disposition) return kErrMalformedPart;
        seen_disposition = true;
        std::optional<HeaderValue> disposition = HeaderValueParser(value).Parse();
        if (!disposition || !IsToken(disposition->main)) return kErrMalformedPart;
        out.form_data = EqualsIgnoreCase(disposition->main, "form-data");
        if (const std::string* name = disposition->Param("name")) out.name = *name;
        if (const std::string* filename = disposition->Param("filename")) out.filename = *filename;
      } else if (EqualsIgnoreCase(field, "Content-Type")) {
        if (seen_type) return kErrMalformedPart;
        seen_type = true;
        out.content_type = std::string(value);
      }
    }
    header_bytes_ += pos - at;
    out.content_begin = pos;
    return out;
  }

  static void Keep(PartHeaders headers, std::string_view content, MultipartForm& form) {
    if (!headers.form_data || !headers.name || headers.name->empty()) return;
    if (headers.filename && !headers.filename->empty()) {
      form.files.push_back(FilePart{.name = std::move(*headers.name),
                                    .filename = std::move(*headers.filename),
                                    .content_type = std::move(headers.content_type),
                                    .content = content});
      return;
    }
    form.fields[std::move(*headers.name)].push_back(content);
  }

  std::string_view body_;
  bool body_exceeded_;
  const MultipartLimits& limits_;
  std::string dash_boundary_;     // "--" boundary
  std::string nl_dash_boundary_;  // LF "--" boundary
  std::size_t header_bytes_ = 0;  // header bytes of the parts read so far
};

}  // namespace

bool IsInvalidMultipart(const Error& err) {
  return err.Is(kErrNotMultipartForm) || err.Is(kErrNoBoundary) || err.Is(kErrNoCloseDelimiter) ||
         err.Is(kErrMalformedPart) || err.Is(kErrPartHeadersTooLarge) || err.Is(kErrTooManyParts);
}

std::string_view MultipartForm::Value(std::string_view name) const {
  auto it = fields.find(name);
  if (it == fields.end() || it->second.empty()) return {};
  return it->second.front();
}

const FilePart* MultipartForm::File(std::string_view name) const {
  for (const FilePart& part : files) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

Result<MultipartForm> ParseMultipart(std::string_view content_type, std::string_view body,
                                     bool body_exceeded, const MultipartLimits& limits) {
  Result<std::string> boundary = BoundaryOf(content_type);
  if (!boundary) return boundary.error();
  return BodyParser(*boundary, body, body_exceeded, limits).Parse();
}

}  // namespace vardelle::http
