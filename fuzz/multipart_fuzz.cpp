// The multipart parser on arbitrary Content-Type values and bodies: fed in pieces split
// anywhere it reports what the whole body gives, content offsets point at the bytes passed on,
// and the in-memory form agrees with the parts seen.
//
// Input: a flags byte (bit 0: more bytes followed the body; bit 1: small limits), a byte that
// seeds the piece sizes, the Content-Type up to the first LF, then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "http/multipart.h"

namespace {

namespace http = vardelle::http;

struct Part {
  http::PartHead head;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string data;
  bool ended = false;
};

// Records what the parser reports and checks the callback order as it goes: a part opens only
// after the previous one ended, and data and end arrive only while one is open. The last element
// of parts is therefore the open part, if there is one.
class Transcript : public http::MultipartReceiver {
 public:
  vardelle::Status OnPartBegin(const http::PartHead& head, std::size_t offset) override {
    FUZZ_CHECK(parts.empty() || parts.back().ended);
    FUZZ_CHECK(!head.name.empty());
    parts.push_back(Part{head, offset, 0, {}, false});
    return vardelle::Status::Ok();
  }
  vardelle::Status OnPartData(std::string_view bytes) override {
    FUZZ_CHECK(!parts.empty() && !parts.back().ended);
    FUZZ_CHECK(!bytes.empty());
    // One part's content may come in several calls, split differently in each run. Joining the
    // pieces makes the two transcripts comparable.
    parts.back().data.append(bytes);
    return vardelle::Status::Ok();
  }
  vardelle::Status OnPartEnd(std::size_t offset) override {
    FUZZ_CHECK(!parts.empty() && !parts.back().ended);
    parts.back().end = offset;
    parts.back().ended = true;
    return vardelle::Status::Ok();
  }

  std::vector<Part> parts;
};

struct Outcome {
  bool ok = false;
  std::string message;
  bool too_large = false;
};

// Reduces a status to what the runs are compared on. error() is read only on the failure path.
Outcome OutcomeOf(const vardelle::Status& st) {
  if (st.ok()) return {true, "", false};
  return {false, st.error().message(), st.error().Is(http::kErrBodyTooLarge)};
}

bool Same(const Outcome& a, const Outcome& b) {
  return a.ok == b.ok && a.message == b.message && a.too_large == b.too_large;
}

// Covers unfinished parts as well, so two runs that fail must also have passed on the same bytes
// before failing.
bool SameParts(const std::vector<Part>& a, const std::vector<Part>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].head.name != b[i].head.name || a[i].head.filename != b[i].head.filename ||
        a[i].head.content_type != b[i].head.content_type || a[i].begin != b[i].begin ||
        a[i].end != b[i].end || a[i].data != b[i].data || a[i].ended != b[i].ended) {
      return false;
    }
  }
  return true;
}

// Feeds `body` in pieces of sizes drawn from `seed`, stopping at the first error as the
// server's body reader does.
Outcome Feed(std::string_view type, std::string_view body, bool exceeded, const http::MultipartLimits& limits,
             std::uint32_t seed, Transcript& out) {
  http::MultipartParser parser(type, out, limits);
  std::size_t at = 0;
  while (at < body.size()) {
    std::size_t n = body.size() - at;
    // Seed 0 means the whole body in a single Write. An empty body gets no Write at all, only
    // Finish.
    if (seed != 0) {
      seed = seed * 1103515245u + 12345u;
      // Pieces are 1 to 97 bytes, taken from the upper bits because the low bits of such a
      // generator repeat quickly. Seed 1 becomes 1103527590, shifted 16838, and 16838 % 97 = 57,
      // so the first piece is 58 bytes unless less is left.
      n = std::min<std::size_t>(n, 1 + (seed >> 16) % 97);
    }
    const vardelle::Status st = parser.Write(body.substr(at, n));
    at += n;
    if (!st.ok()) return OutcomeOf(st);
    FUZZ_CHECK(parser.held_bytes() <= at);
    // What the parser holds back between writes is bounded by the limits, not by the body length.
    // With the small limits that is max(64, 75) + 2 = 77 bytes.
    FUZZ_CHECK(parser.held_bytes() <= std::max<std::size_t>(limits.max_part_header_bytes, 70 + 5) + 2);
  }
  return OutcomeOf(parser.Finish(exceeded));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool exceeded = (data[0] & 1) != 0;
  http::MultipartLimits limits;
  // Limits this low let short inputs reach the over-limit paths.
  if ((data[0] & 2) != 0) limits = {.max_parts = 3, .max_part_header_bytes = 64, .max_header_bytes = 160};
  const std::uint32_t seed = data[1];
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return 0;
  const std::string_view type = rest.substr(0, nl);
  const std::string_view body = rest.substr(nl + 1);

  Transcript whole;
  const Outcome whole_outcome = Feed(type, body, exceeded, limits, 0, whole);
  Transcript pieces;
  // Setting the low bit keeps the seed from being 0, which Feed takes as "do not split". Seed
  // bytes 4 and 5 thus give the same splits.
  const Outcome pieces_outcome = Feed(type, body, exceeded, limits, seed | 1u, pieces);
  FUZZ_CHECK(Same(whole_outcome, pieces_outcome));
  FUZZ_CHECK(SameParts(whole.parts, pieces.parts));
  for (const Part& p : whole.parts) {
    FUZZ_CHECK(p.begin <= body.size());
    // A part cut off by an error still has end at 0, so only its begin can be checked.
    if (p.ended) {
      FUZZ_CHECK(p.begin <= p.end && p.end <= body.size());
      FUZZ_CHECK(body.substr(p.begin, p.end - p.begin) == p.data);
    }
  }

  // The same body through the in-memory entry point must succeed or fail exactly as the streamed
  // run did, with the same message.
  const auto form = http::ParseMultipart(type, body, exceeded, limits);
  FUZZ_CHECK(form.ok() == whole_outcome.ok);
  if (!form.ok()) {
    FUZZ_CHECK(form.error().message() == whole_outcome.message);
    FUZZ_CHECK(form.error().Is(http::kErrBodyTooLarge) == whole_outcome.too_large);
    // A failure has just two permitted kinds: body too large or invalid multipart.
    FUZZ_CHECK(whole_outcome.too_large || http::IsInvalidMultipart(form.error()));
    return 0;
  }
  std::size_t fields = 0;
  std::size_t files = 0;
  for (const Part& p : whole.parts) {
    FUZZ_CHECK(p.ended);
    if (p.head.is_file()) {
      // Files keep the order of their parts, so one running index pairs them. The bound is checked
      // before the element is read.
      FUZZ_CHECK(files < form->files.size());
      const http::FilePart& f = form->files[files++];
      FUZZ_CHECK(f.name == p.head.name && f.filename == p.head.filename && f.content == p.data);
    } else {
      ++fields;
    }
  }
  FUZZ_CHECK(files == form->files.size());
  std::size_t values = 0;
  // The form groups values under their name, so values are counted rather than names: two parts
  // named "a" and one named "b" make two lists but three values.
  for (const auto& [name, list] : form->fields) values += list.size();
  FUZZ_CHECK(values == fields);
  return 0;
}
