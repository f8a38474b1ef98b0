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

// After "--" boundary: the bytes that make it a delimiter (padding or the line break).
bool EndsBoundary(char c) { return IsSpaceOrTab(c) || c == '\r' || c == '\n'; }

// Builds the form of a body held in memory from the parts' offsets, so that every value is a
// view into that body.
class FormCollector : public MultipartReceiver {
 public:
  FormCollector(std::string_view body, MultipartForm& form) : body_(body), form_(form) {}

  Status OnPartBegin(const PartHead& head, std::size_t offset) override {
    head_ = head;
    begin_ = offset;
    return Status::Ok();
  }
  Status OnPartData(std::string_view) override { return Status::Ok(); }
  Status OnPartEnd(std::size_t offset) override {
    const std::string_view content = body_.substr(begin_, offset - begin_);
    if (head_.is_file()) {
      form_.files.push_back(FilePart{.name = std::move(head_.name),
                                     .filename = std::move(head_.filename),
                                     .content_type = std::move(head_.content_type),
                                     .content = content});
    } else {
      form_.fields[std::move(head_.name)].push_back(content);
    }
    return Status::Ok();
  }

 private:
  std::string_view body_;
  MultipartForm& form_;
  PartHead head_;
  std::size_t begin_ = 0;
};

}  // namespace

// The body is text (preamble, a part's content, epilogue) between delimiter lines. Text is
// scanned for LF "--" boundary; the bytes of such a match that end a piece are held (as a count
// of pattern bytes, since they are known) until the next piece tells whether they begin a
// delimiter. Every text starts at a line start, which counts as the LF of a match.
class MultipartParser::Impl {
 public:
  Impl(std::string_view content_type, MultipartReceiver& receiver, const MultipartLimits& limits)
      : receiver_(receiver), limits_(limits) {
    Result<std::string> boundary = BoundaryOf(content_type);
    if (!boundary) {
      Fail(boundary.error());
      return;
    }
    pattern_.reserve(boundary->size() + 4);
    pattern_.append("\n--").append(*boundary).append("-");
    StartText(false, 0);
  }

  Status Write(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size() && state_ != State::kDone && state_ != State::kFailed) {
      switch (state_) {
        case State::kText:
          pos = Text(bytes, pos);
          break;
        case State::kPadding:
        case State::kPaddingCR:
          pos = Padding(bytes, pos);
          break;
        case State::kHeaders:
          pos = Headers(bytes, pos);
          break;
        case State::kDone:
        case State::kFailed:
          break;
      }
    }
    offset_ += bytes.size();
    return Current();
  }

  Status Finish(bool more_followed) {
    if (state_ != State::kDone && state_ != State::kFailed) {
      Fail(more_followed ? Error(kErrBodyTooLarge) : Error(kErrNoCloseDelimiter));
    }
    return Current();
  }

  bool complete() const { return state_ == State::kDone; }

  std::size_t held_bytes() const {
    const std::size_t held = state_ == State::kText ? held_ - (line_start_ ? 1 : 0) + (held_cr_ ? 1 : 0) : 0;
    return held + line_.size();
  }

 private:
  enum class State {
    kText,       // looking for a delimiter
    kPadding,    // after "--" boundary of a delimiter: spaces or tabs, then the line break
    kPaddingCR,  // the CR of that line break seen
    kHeaders,    // a part's header section
    kDone,       // after the close delimiter: the rest is ignored
    kFailed,
  };

  // The part's header fields as far as read.
  struct Head {
    bool form_data = false;
    bool seen_disposition = false;
    bool seen_type = false;
    std::optional<std::string> name;
    std::optional<std::string> filename;
    std::string content_type;
  };

  Status Current() const { return error_ ? Status(*error_) : Status::Ok(); }

  void Fail(Error err) {
    if (!error_) error_ = std::move(err);
    state_ = State::kFailed;
  }

  // Passes a receiver's failure on; false when it failed.
  bool Check(Status s) {
    if (!s.ok()) Fail(s.error());
    return s.ok();
  }

  // The length of LF "--" boundary; pattern_ has one "-" more, the first of a close delimiter.
  std::size_t DelimiterLength() const { return pattern_.size() - 1; }

  void StartText(bool deliver, std::size_t at) {
    state_ = State::kText;
    deliver_ = deliver;
    held_ = 1;
    held_cr_ = false;
    line_start_ = true;
    held_at_ = at;
  }

  bool Deliver(std::string_view bytes) {
    if (!deliver_ || bytes.empty()) return true;
    return Check(receiver_.OnPartData(bytes));
  }

  // The held bytes turned out to be text.
  bool ReleaseHeld() {
    const bool cr = held_cr_;
    const std::size_t skip = line_start_ ? 1 : 0;
    const std::size_t count = held_ - std::min(held_, skip);
    const std::size_t from = held_ > 0 ? skip : 0;
    held_ = 0;
    held_cr_ = false;
    line_start_ = false;
    return (!cr || Deliver("\r")) && Deliver(std::string_view(pattern_).substr(from, count));
  }

  // The text ended at body offset `end`, where a delimiter begins; `next` is the state after it.
  void EndText(std::size_t end, State next) {
    held_ = 0;
    held_cr_ = false;
    line_start_ = false;
    if (deliver_ && !Check(receiver_.OnPartEnd(end))) return;
    state_ = next;
  }

  // Holds the match of `matched` pattern bytes at p[lf...], with the CR before it when `begin`
  // is lf - 1.
  void Hold(std::size_t begin, std::size_t lf, std::size_t matched) {
    held_ = matched;
    held_cr_ = begin < lf;
    line_start_ = false;
    held_at_ = offset_ + begin;
  }

  std::size_t Text(std::string_view p, std::size_t pos) {
    const std::size_t n = p.size();
    const std::size_t delim = DelimiterLength();
    // Settle what earlier pieces left undecided, byte by byte.
    while ((held_ > 0 || held_cr_) && pos < n) {
      const char c = p[pos];
      if (held_ == 0) {
        if (c == '\n') {
          held_ = 1;
          ++pos;
          continue;
        }
      } else if (held_ < delim) {
        if (c == pattern_[held_]) {
          ++held_;
          ++pos;
          continue;
        }
      } else if (held_ == delim) {
        if (c == '-') {
          ++held_;
          ++pos;
          continue;
        }
        if (EndsBoundary(c)) {
          EndText(held_at_, State::kPadding);
          return pos;
        }
      } else if (c == '-') {
        EndText(held_at_, State::kDone);
        return pos + 1;
      }
      if (!ReleaseHeld()) return n;
    }
    if (pos == n) return n;

    // The rest of this piece: deliver it in one view up to the next delimiter.
    const std::size_t run = pos;
    std::size_t search = pos;
    for (;;) {
      const std::size_t lf = p.find('\n', search);
      if (lf == std::string_view::npos) {
        std::size_t end = n;
        // A final CR may be the line break of a delimiter in the next piece.
        if (p[n - 1] == '\r') {
          --end;
          Hold(end, n, 0);
        }
        Deliver(p.substr(run, end - run));
        return n;
      }
      const std::size_t begin = (lf > run && p[lf - 1] == '\r') ? lf - 1 : lf;
      const std::size_t avail = n - lf;
      const std::size_t cmp = std::min(avail, delim);
      if (p.compare(lf, cmp, pattern_, 0, cmp) != 0) {
        search = lf + 1;
        continue;
      }
      // Decided by the byte after the boundary (a second "-" for a close delimiter).
      const bool close = avail > delim && p[lf + delim] == '-';
      if (avail <= delim || (close && avail == delim + 1)) {
        Hold(begin, lf, close ? delim + 1 : cmp);
        Deliver(p.substr(run, begin - run));
        return n;
      }
      if (close && p[lf + delim + 1] == '-') {
        if (Deliver(p.substr(run, begin - run))) EndText(offset_ + begin, State::kDone);
        return lf + delim + 2;
      }
      if (!close && EndsBoundary(p[lf + delim])) {
        if (Deliver(p.substr(run, begin - run))) EndText(offset_ + begin, State::kPadding);
        return lf + delim;
      }
      search = lf + 1;
    }
  }

  // Transport padding and the line break that end a delimiter line.
  std::size_t Padding(std::string_view p, std::size_t pos) {
    if (state_ == State::kPadding) {
      while (pos < p.size() && IsSpaceOrTab(p[pos])) ++pos;
      if (pos == p.size()) return pos;
      if (p[pos] == '\r') {
        state_ = State::kPaddingCR;
        ++pos;
        if (pos == p.size()) return pos;
      }
    }
    if (p[pos] != '\n') {
      Fail(kErrMalformedPart);
      return p.size();
    }
    StartPart();
    return pos + 1;
  }

  void StartPart() {
    if (++parts_ > limits_.max_parts) {
      Fail(kErrTooManyParts);
      return;
    }
    state_ = State::kHeaders;
    section_limit_ = std::min(limits_.max_part_header_bytes, limits_.max_header_bytes - header_bytes_);
    section_bytes_ = 0;
    line_.clear();
    head_ = Head{};
  }

  std::size_t Headers(std::string_view p, std::size_t pos) {
    while (pos < p.size()) {
      const std::size_t take = std::min(p.size() - pos, section_limit_ - section_bytes_);
      const std::size_t lf = p.substr(pos, take).find('\n');
      if (lf == std::string_view::npos) {
        if (take < p.size() - pos) {
          Fail(kErrPartHeadersTooLarge);
          return p.size();
        }
        line_.append(p.substr(pos, take));
        section_bytes_ += take;
        return p.size();
      }
      line_.append(p.substr(pos, lf));
      section_bytes_ += lf + 1;
      pos += lf + 1;
      std::string_view line = line_;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) {
        EndHeaders(pos);
        return pos;
      }
      if (!HeaderLine(line)) {
        Fail(kErrMalformedPart);
        return p.size();
      }
      line_.clear();
    }
    return pos;
  }

  // One line of a header section; false when it does not parse.
  bool HeaderLine(std::string_view line) {
    if (std::any_of(line.begin(), line.end(), IsControl)) return false;
    // A folded continuation line starts with a space, so it fails the field-name check.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return false;
    const std::string_view field = line.substr(0, colon);
    const std::string_view value = TrimSpaces(line.substr(colon + 1));
    if (EqualsIgnoreCase(field, "Content-Disposition")) {
      if (head_.seen_disposition) return false;
      head_.seen_disposition = true;
      std::optional<HeaderValue> disposition = HeaderValueParser(value).Parse();
      if (!disposition || !IsToken(disposition->main)) return false;
      head_.form_data = EqualsIgnoreCase(disposition->main, "form-data");
      if (const std::string* name = disposition->Param("name")) head_.name = *name;
      if (const std::string* filename = disposition->Param("filename")) head_.filename = *filename;
    } else if (EqualsIgnoreCase(field, "Content-Type")) {
      if (head_.seen_type) return false;
      head_.seen_type = true;
      head_.content_type = std::string(value);
    }
    return true;
  }

  // The blank line ending a header section was read; the content starts at p[pos].
  void EndHeaders(std::size_t pos) {
    header_bytes_ += section_bytes_;
    line_.clear();
    const std::size_t at = offset_ + pos;
    const bool keep = head_.form_data && head_.name && !head_.name->empty();
    if (keep) {
      PartHead part{.name = std::move(*head_.name),
                    .filename = head_.filename.value_or(""),
                    .content_type = std::move(head_.content_type)};
      if (!Check(receiver_.OnPartBegin(part, at))) return;
    }
    StartText(keep, at);
  }

  MultipartReceiver& receiver_;
  const MultipartLimits limits_;
  std::string pattern_;  // LF "--" boundary "-"
  State state_ = State::kText;
  std::optional<Error> error_;
  std::size_t offset_ = 0;  // body bytes fed before the current piece

  // kText
  bool deliver_ = false;     // the text is the content of a kept part
  std::size_t held_ = 0;     // pattern bytes matched up to the end of the last piece
  bool held_cr_ = false;     // a CR held before them (alone when held_ is 0)
  bool line_start_ = false;  // the first pattern byte is the line start, not a body byte
  std::size_t held_at_ = 0;  // body offset of the first held byte

  // kHeaders
  std::size_t parts_ = 0;
  std::size_t header_bytes_ = 0;  // header sections of the parts before the current one
  std::size_t section_limit_ = 0;
  std::size_t section_bytes_ = 0;
  std::string line_;
  Head head_;
};

MultipartParser::MultipartParser(std::string_view content_type, MultipartReceiver& receiver,
                                 const MultipartLimits& limits)
    : impl_(std::make_unique<Impl>(content_type, receiver, limits)) {}

MultipartParser::~MultipartParser() = default;

Status MultipartParser::Write(std::string_view bytes) { return impl_->Write(bytes); }

Status MultipartParser::Finish(bool more_followed) { return impl_->Finish(more_followed); }

bool MultipartParser::complete() const { return impl_->complete(); }

std::size_t MultipartParser::held_bytes() const { return impl_->held_bytes(); }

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
  MultipartForm form;
  FormCollector collector(body, form);
  MultipartParser parser(content_type, collector, limits);
  VARDELLE_TRY(parser.Write(body));
  VARDELLE_TRY(parser.Finish(body_exceeded));
  return form;
}

}  // namespace vardelle::http
