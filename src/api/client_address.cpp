/*
 * Decides which address a request came from by comparing the peer, and then the forwarded hops,
 * with a list of trusted ranges. Parse turns each configured entry into 16 bytes and a prefix
 * length, and IsTrusted brings an address into the same form and tests it against those ranges.
 * Resolve builds on IsTrusted and reads the forwarding headers only once the peer itself has
 * passed. IPv4-mapped addresses are turned back into IPv4 on the way in, so both spellings of an
 * address match and print alike.
 */
#include "api/client_address.h"

#include <charconv>

namespace vardelle::api {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kSpace = " \t";

// Returns a view into `s`, empty when it holds nothing but spaces and tabs.
std::string_view Trim(std::string_view s) {
  const std::size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  const std::size_t end = s.find_last_not_of(kSpace);
  return s.substr(begin, end - begin + 1);
}

// The address in the IPv6 space; IPv4 becomes IPv4-mapped so one comparison serves both.
std::array<std::uint8_t, 16> Bytes16(const ip::address& addr) {
  if (addr.is_v4()) {
    return ip::make_address_v6(ip::v4_mapped, addr.to_v4()).to_bytes();
  }
  return addr.to_v6().to_bytes();
}

// An IPv4-mapped IPv6 address as IPv4; anything else unchanged.
ip::address Unmapped(const ip::address& addr) {
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, addr.to_v6());
  }
  return addr;
}

// Compares whole bytes first, then the remaining high bits of the next byte. Prefix 108 (an IPv4
// /12) checks 13 bytes and then 4 bits under mask 0xF0, so 0x10 and 0x1F match while 0x20 does
// not.
bool InRange(const std::array<std::uint8_t, 16>& bytes, const std::array<std::uint8_t, 16>& net,
             unsigned prefix) {
  unsigned i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (bytes[i] != net[i]) return false;
  }
  // Needed for full-length prefixes too: at 128 the index is now 16, one past the last byte.
  if (prefix == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - prefix));
  return (bytes[i] & mask) == (net[i] & mask);
}

}  // namespace

std::optional<ip::address> ParseAddress(std::string_view text) {
  // Zones name an interface of the sender, meaningless here.
  if (text.empty() || text.find('%') != std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  const ip::address addr = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return Unmapped(addr);
}

std::string AddressText(const ip::address& addr) { return Unmapped(addr).to_string(); }

Result<ClientAddress> ClientAddress::Parse(const std::vector<std::string>& trusted_proxies, std::string_view key) {
  ClientAddress out;
  for (const std::string& entry : trusted_proxies) {
    const auto bad = [&] {
      return Error(std::string(key) + ": \"" + entry + "\" is neither an IP address nor a CIDR range");
    };
    const std::string_view text = Trim(entry);
    const std::size_t slash = text.find('/');
    const std::optional<ip::address> addr = ParseAddress(text.substr(0, slash));
    if (!addr) return bad();
    // Taken after unmapping, so an IPv4-mapped entry may have a prefix of at most 32.
    const unsigned bits = addr->is_v4() ? 32 : 128;
    unsigned prefix = bits;
    if (slash != std::string_view::npos) {
      const std::string_view digits = text.substr(slash + 1);
      const char* end = digits.data() + digits.size();
      auto [ptr, ec] = std::from_chars(digits.data(), end, prefix);
      // The number must fill the rest of the entry: "/", "/8x" and "/0008" are all refused, as is
      // a prefix longer than the address.
      if (digits.empty() || digits.size() > 3 || ec != std::errc() || ptr != end || prefix > bits) {
        return bad();
      }
    }
    out.ranges_.push_back(Range{.bytes = Bytes16(*addr), .prefix = prefix + (128 - bits)});
  }
  return out;
}

bool ClientAddress::IsTrusted(const ip::address& addr) const {
  if (ranges_.empty()) return false;
  const std::array<std::uint8_t, 16> bytes = Bytes16(Unmapped(addr));
  for (const Range& r : ranges_) {
    if (InRange(bytes, r.bytes, r.prefix)) return true;
  }
  return false;
}

std::string ClientAddress::Resolve(const http::Request& request) const {
  const ip::address peer = Unmapped(request.peer);
  // From an untrusted peer the headers are never consulted, as anyone can send them.
  if (!IsTrusted(peer)) return peer.to_string();

  std::string forwarded;
  for (auto [it, end] = request.headers.equal_range("X-Forwarded-For"); it != end; ++it) {
    if (!forwarded.empty()) forwarded.push_back(',');
    forwarded.append(it->value());
  }
  // A value of just "," counts as non-empty: the walk stops at its blank entry and the peer is
  // returned without trying X-Real-IP.
  if (!Trim(forwarded).empty()) {
    // Right to left: each hop was added by the one after it; only trusted hops vouch for
    // the entry left of them.
    std::optional<ip::address> nearest;
    std::string_view rest = forwarded;
    while (true) {
      const std::size_t comma = rest.rfind(',');
      const std::string_view entry =
          Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      const std::optional<ip::address> addr = ParseAddress(entry);
      if (!addr) break;
      // With "A, B, P" where only P is trusted, P is skipped and B returned; A is never read,
      // since B could have made it up.
      if (!IsTrusted(*addr)) return addr->to_string();
      nearest = addr;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
    // Reached at an unparsable entry or when the list ran out. `nearest` is then the last trusted
    // hop passed, and is unset if the rightmost entry already failed to parse.
    return nearest ? nearest->to_string() : peer.to_string();
  }

  auto real = request.headers.find("X-Real-IP");
  if (real != request.headers.end()) {
    // Taken as it stands, without a check against the trusted ranges; an invalid value falls
    // through to the peer.
    if (const std::optional<ip::address> addr = ParseAddress(Trim(real->value()))) {
      return addr->to_string();
    }
  }
  return peer.to_string();
}

}  // namespace vardelle::api
