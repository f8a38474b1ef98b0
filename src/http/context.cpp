/*
 * Carries one request through its handler chain, giving the steps decoded input, a place for
 * shared values and the answer to fill. Start installs the chain and Next walks it with an index
 * kept in the context, so a step may call Next itself to wrap the rest. The walk can halt before
 * the last step; Restart then rewinds it, and a further Next call runs it again.
 */
#include "http/context.h"

#include <algorithm>

#include <boost/json/serialize.hpp>

namespace vardelle::http {
namespace {

constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view text, Decoding mode) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Both digits must exist: "%4" is refused, while "%41" gives 4 * 16 + 1 = 65, the letter A.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Decoded output is not scanned again, so "%2541" becomes "%41".
      i += 2;
    } else if (c == '+' && mode == Decoding::kQuery) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view Context::Header(std::string_view name) const {
  auto it = request_.headers.find(name);
  if (it == request_.headers.end()) return {};
  return it->value();
}

std::string_view Context::Param(std::string_view name) const {
  for (const auto& [key, value] : params_) {
    if (key == name) return value;
  }
  return {};
}

std::optional<std::string> Context::Query(std::string_view key) const {
  std::string_view rest = request_.raw_query;
  while (!rest.empty()) {
    const std::size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    // Pairs with ';' are malformed in current web servers and are skipped like bad escapes.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // Only the first '=' splits, so "a=b=c" has the value "b=c"; a bare "a" has an empty value.
    const std::size_t eq = pair.find('=');
    std::optional<std::string> k = Unescape(pair.substr(0, eq), Decoding::kQuery);
    if (!k || *k != key) continue;
    std::optional<std::string> v =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), Decoding::kQuery);
    // A bad value does not end the search: "a=%zz&a=1" yields "1".
    if (!v) continue;
    return v;
  }
  return std::nullopt;
}

void Context::Next() {
  if (chain_ == nullptr) return;
  // index_ moves before each call, so nested Next calls resume after the caller and Abort
  // (which parks index_ past the end) ends every loop up the stack.
  // A suspension ends every loop up the stack the same way.
  while (!suspended_ && index_ < chain_->size()) {
    // With five steps and skip_from_ 2, skip_to_ is 4, so steps 0, 1 and 4 run.
    if (index_ == skip_from_ && skip_to_ > skip_from_) {
      index_ = skip_to_;
      continue;
    }
    const std::size_t current = index_++;
    if (current + 1 == chain_->size()) {
      if (suspend_before_last_) {
        index_ = current;
        suspended_ = true;
        return;
      }
      if (instead_) {
        instead_(*this);
        continue;
      }
    }
    (*chain_)[current](*this);
  }
}

// Only the walk's state is reset. Values stored by the guards in the first run remain, which the
// handler relies on since those guards are skipped.
void Context::Restart(std::size_t skip_from, HandlerFunc instead) {
  // Left set, this flag would suspend the second run at the same place.
  suspend_before_last_ = false;
  suspended_ = false;
  resumed_ = true;
  index_ = 0;
  const std::size_t last = chain_ != nullptr && !chain_->empty() ? chain_->size() - 1 : 0;
  // The clamp keeps the last step from being skipped; an empty chain gives an empty range.
  skip_from_ = std::min(skip_from, last);
  skip_to_ = last;
  instead_ = std::move(instead);
}

void Context::Set(std::string key, std::any value) {
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  values_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into values_, so adding a new key with Set can invalidate it.
const std::any* Context::Get(std::string_view key) const {
  for (const auto& [k, v] : values_) {
    if (k == key) return &v;
  }
  return nullptr;
}

void Context::Data(unsigned status, std::string_view content_type, std::string body) {
  response_.set_status(status);
  response_.headers().set(boost::beast::http::field::content_type, content_type);
  response_.SetBody(std::move(body));
  response_.MarkWritten();
}

void Context::JSON(unsigned status, const boost::json::value& value) {
  Data(status, kJSONContentType, boost::json::serialize(value));
}

void Context::Status(unsigned status) {
  response_.set_status(status);
  response_.SetBody({});
  response_.MarkWritten();
}

void Context::Start(const HandlersChain* chain, std::vector<std::pair<std::string, std::string>> params,
                    std::size_t route) {
  // Only the pointer is kept, so the chain must outlive its use by this context.
  chain_ = chain;
  params_ = std::move(params);
  route_ = route;
  index_ = 0;
}

}  // namespace vardelle::http
