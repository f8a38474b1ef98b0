/*
 * Turns the raw request target into a decoded path and a query, and decides from the head alone
 * whether a request may go on to routing. CheckHead calls ParseTarget between its Host and
 * Transfer-Encoding checks, and the first check that fails sets the status.
 */
#include "http/request_head.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/beast/core/string.hpp>

namespace vardelle::http {
namespace {

namespace bhttp = boost::beast::http;

bool IsSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<Target> ParseTarget(std::string_view target, Verb method) {
  if (target == "*") {
    if (method != Verb::options) return std::nullopt;
    return Target{"*", ""};
  }
  std::string_view rest = target;
  if (rest.empty()) return std::nullopt;
  if (rest.front() != '/') {
    const std::size_t sep = rest.find("://");
    if (sep == std::string_view::npos || sep == 0 ||
        !std::isalpha(static_cast<unsigned char>(rest.front())) ||
        !std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(sep), IsSchemeChar)) {
      return std::nullopt;
    }
    rest.remove_prefix(sep + 3);
    const std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  const std::size_t q = rest.find('?');
  // The query is cut off before decoding, so an encoded "%3F" stays part of the path and doesn't
  // start a query.
  std::optional<std::string> path = Unescape(rest.substr(0, q), Decoding::kPath);
  if (!path) return std::nullopt;
  if (path->empty()) *path = "/";
  Target t{std::move(*path), ""};
  if (q != std::string_view::npos) t.raw_query = std::string(rest.substr(q + 1));
  return t;
}

CheckedHead CheckHead(const bhttp::request_header<Fields>& head, bool chunked) {
  // The parser admits 1.0 and 1.1 only.
  const unsigned version = head.version();
  // One Host header is required in HTTP/1.1 and more than one is never valid.
  const std::size_t hosts = head.count(bhttp::field::host);
  if (hosts > 1 || (version == 11 && hosts == 0)) return {400, {}};
  std::optional<Target> target = ParseTarget(head.target(), head.method());
  if (!target) return {400, {}};
  // Only plain chunked coding is understood; any other would leave the body's end unknown.
  const std::size_t codings = head.count(bhttp::field::transfer_encoding);
  // A count of zero passes whatever `chunked` says. The comparison takes the whole value, so
  // "gzip, chunked" gets 501 although its last coding is chunked.
  if (codings > 0 &&
      (codings > 1 || !chunked || !boost::beast::iequals(head[bhttp::field::transfer_encoding], "chunked"))) {
    return {501, {}};
  }
  return {0, std::move(*target)};
}

}  // namespace vardelle::http
