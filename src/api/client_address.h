#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/result.h"
#include "http/context.h"

namespace vardelle::api {

// Works out the client address of a request: the peer, or what a trusted reverse proxy
// reported. Built once from `server.trusted_proxies`; read-only afterwards, safe for concurrent
// use. An empty list trusts nobody: the peer address is always the client address.
class ClientAddress {
 public:
  // Trusts nobody.
  ClientAddress() = default;

  // Entries are single addresses ("10.0.0.7", "::1") or CIDR ranges ("10.0.0.0/8",
  // "fd00::/8"), IPv4 and IPv6; an IPv4-mapped IPv6 entry counts as its IPv4 address. Host bits
  // under the prefix are ignored. Fails naming the first entry that is neither, after `key`
  // (the setting the list came from).
  static Result<ClientAddress> Parse(const std::vector<std::string>& trusted_proxies,
                                     std::string_view key = "server.trusted_proxies");

  // The client address as text: the peer address (an IPv4-mapped IPv6 peer shown as IPv4).
  // Only when the peer is a trusted proxy:
  //   - X-Forwarded-For (all such headers joined in order) read from the right, skipping
  //     trusted proxies: the first address that is not one. An entry that is no valid address
  //     stops the walk: everything left of it may be forged, so the nearest hop known to be
  //     real is taken (the trusted proxy right of it, or the peer when it is the rightmost
  //     entry). When every entry is a trusted proxy, the leftmost one.
  //   - without a non-empty X-Forwarded-For, X-Real-IP when it is a valid address;
  //   - otherwise the peer.
  // Addresses taken from headers are written in their canonical form.
  std::string Resolve(const http::Request& request) const;

  // Whether `addr` is a trusted proxy (is in the list).
  bool IsTrusted(const boost::asio::ip::address& addr) const;

 private:
  // An address range in the IPv6 space (IPv4 as IPv4-mapped, prefix + 96).
  struct Range {
    std::array<std::uint8_t, 16> bytes{};
    unsigned prefix = 0;
  };

  std::vector<Range> ranges_;
};

// The canonical text of an address: IPv4-mapped IPv6 as IPv4, IPv6 in its compressed form.
std::string AddressText(const boost::asio::ip::address& addr);

// Parses a bare IPv4 or IPv6 address (no brackets, port or zone); nullopt when it is none.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text);

}  // namespace vardelle::api
