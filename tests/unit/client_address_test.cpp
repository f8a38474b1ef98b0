/*
 * Checks how a server decides which client address to report when a request may have passed
 * through proxies. A list of trusted addresses and ranges is parsed once, then each request is
 * resolved from its peer address and its X-Forwarded-For or X-Real-IP headers. The headers count
 * only when the peer itself is trusted, because an untrusted sender could write anything there.
 * The cases are table rows run through one loop, and a failure prints the row's description.
 */
#include "api/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace vardelle::api {
namespace {

// Inserts the pairs one at a time and in order, so a name listed twice stands for a header sent
// twice. The peer must be a valid address, since make_address throws on other text.
http::Request MakeRequest(std::string_view peer, const std::vector<std::pair<std::string, std::string>>& headers) {
  http::Request r;
  r.peer = boost::asio::ip::make_address(std::string(peer));
  for (const auto& [name, value] : headers) r.headers.insert(name, value);
  return r;
}

TEST(ClientAddressTest, ParseRejectsEntriesThatAreNoAddressOrRange) {
  // Covers prefixes beyond the address width (33 for IPv4, 129 for IPv6), missing, non-numeric or
  // negative prefixes, a second slash, scope ids, brackets and ports. The last entry shows that
  // leading zeros are refused although 0008 would read as 8.
  const char* bad[] = {"",          "proxy.local", "10.0.0.0/33", "::/129",     "10.0.0.1/",
                       "10.0.0.1/a", "10.0.0.0/-1", "fe80::1%eth0", "10.0.0.0/8/8", "[::1]",
                       "10.0.0.1:80", "10.0.0.0/0008"};
  for (const char* entry : bad) {
    // A valid entry comes first, so the parse has to go past it and the message has to name the
    // offending one.
    Result<ClientAddress> parsed = ClientAddress::Parse({"127.0.0.1", entry});
    ASSERT_FALSE(parsed.ok()) << entry;
    EXPECT_EQ(parsed.error().message(), "server.trusted_proxies: \"" + std::string(entry) +
                                            "\" is neither an IP address nor a CIDR range");
  }
}

TEST(ClientAddressTest, ResolvesPeerOrForwardedAddress) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* what;
    std::vector<std::string> trusted;
    const char* peer;
    Headers headers;
    const char* want;
  };
  const Case cases[] = {
      {"nobody trusted: headers ignored", {}, "203.0.113.5", {{"X-Forwarded-For", "1.2.3.4"}, {"X-Real-IP", "1.2.3.5"}}, "203.0.113.5"},
      {"IPv4-mapped peer shown as IPv4", {}, "::ffff:203.0.113.5", {}, "203.0.113.5"},
      {"IPv6 peer", {}, "2001:db8::1", {}, "2001:db8::1"},
      {"untrusted peer: headers ignored", {"10.0.0.0/8"}, "192.0.2.1", {{"X-Forwarded-For", "1.2.3.4"}}, "192.0.2.1"},
      {"trusted proxy reports the client", {"10.0.0.0/8"}, "10.0.0.2", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
      {"entries the client forged on the left are passed over", {"10.0.0.0/8"}, "10.0.0.2",
       {{"X-Forwarded-For", "6.6.6.6, 198.51.100.7"}}, "198.51.100.7"},
      {"a chain of trusted proxies is skipped", {"10.0.0.0/8"}, "10.0.0.2",
       {{"X-Forwarded-For", "198.51.100.7, 10.0.0.3,10.0.0.4"}}, "198.51.100.7"},
      {"repeated headers are joined in order", {"10.0.0.0/8"}, "10.0.0.2",
       {{"X-Forwarded-For", "6.6.6.6"}, {"X-Forwarded-For", "198.51.100.7, 10.0.0.3"}}, "198.51.100.7"},
      {"the last header holds the nearest hop", {"10.0.0.0/8"}, "10.0.0.2",
       {{"X-Forwarded-For", "198.51.100.7"}, {"X-Forwarded-For", "10.0.0.9"}}, "198.51.100.7"},
      {"an invalid entry stops at the last good hop", {"10.0.0.0/8"}, "10.0.0.2",
       {{"X-Forwarded-For", "198.51.100.7, garbage, 10.0.0.3"}}, "10.0.0.3"},
      {"an invalid rightmost entry leaves the peer", {"10.0.0.0/8"}, "10.0.0.2",
       {{"X-Forwarded-For", "198.51.100.7, garbage"}, {"X-Real-IP", "198.51.100.8"}}, "10.0.0.2"},
      {"an empty entry is invalid", {"10.0.0.0/8"}, "10.0.0.2", {{"X-Forwarded-For", "198.51.100.7,,10.0.0.3"}}, "10.0.0.3"},
      {"an address with a port is invalid", {"10.0.0.0/8"}, "10.0.0.2", {{"X-Forwarded-For", "198.51.100.7:4711"}}, "10.0.0.2"},
      {"every entry trusted: the leftmost", {"10.0.0.0/8"}, "10.0.0.2", {{"X-Forwarded-For", "10.0.0.5, 10.0.0.6"}}, "10.0.0.5"},
      {"X-Real-IP without X-Forwarded-For", {"10.0.0.0/8"}, "10.0.0.2", {{"X-Real-IP", " 198.51.100.9 "}}, "198.51.100.9"},
      {"blank X-Forwarded-For falls back to X-Real-IP", {"10.0.0.0/8"}, "10.0.0.2",
       {{"X-Forwarded-For", " "}, {"X-Real-IP", "198.51.100.9"}}, "198.51.100.9"},
      {"invalid X-Real-IP leaves the peer", {"10.0.0.0/8"}, "10.0.0.2", {{"X-Real-IP", "nope"}}, "10.0.0.2"},
      {"forwarded addresses in canonical form", {"10.0.0.0/8"}, "10.0.0.2",
       {{"X-Forwarded-For", "::FFFF:198.51.100.7"}}, "198.51.100.7"},
      {"forwarded IPv6 compressed", {"10.0.0.0/8"}, "10.0.0.2", {{"X-Forwarded-For", "2001:DB8:0:0::5"}}, "2001:db8::5"},
      {"IPv4 entry trusts an IPv4-mapped peer", {"127.0.0.1"}, "::ffff:127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}}, "198.51.100.7"},
      {"IPv6 entry does not trust IPv4 loopback", {"::1"}, "127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}}, "127.0.0.1"},
      {"IPv6 range", {"fd00::/8"}, "fd12:3456::1", {{"X-Forwarded-For", "2001:db8::5, fd00::2"}}, "2001:db8::5"},
      {"prefix not on a byte boundary, inside", {"192.168.0.0/23"}, "192.168.1.200", {{"X-Real-IP", "198.51.100.1"}}, "198.51.100.1"},
      {"prefix not on a byte boundary, outside", {"192.168.0.0/23"}, "192.168.2.1", {{"X-Real-IP", "198.51.100.1"}}, "192.168.2.1"},
      {"host bits under the prefix ignored", {"10.1.2.3/8"}, "10.9.9.9", {{"X-Real-IP", "198.51.100.1"}}, "198.51.100.1"},
      {"IPv4 /0 trusts every IPv4 peer", {"0.0.0.0/0"}, "192.0.2.55", {{"X-Real-IP", "198.51.100.1"}}, "198.51.100.1"},
      {"IPv4 /0 trusts no IPv6 peer", {"0.0.0.0/0"}, "2001:db8::1", {{"X-Real-IP", "198.51.100.1"}}, "2001:db8::1"},
      {"single address entry", {"192.0.2.10"}, "192.0.2.11", {{"X-Real-IP", "198.51.100.1"}}, "192.0.2.11"},
  };
  for (const Case& c : cases) {
    Result<ClientAddress> parsed = ClientAddress::Parse(c.trusted);
    // Has to be fatal, because the next line dereferences the parsed result.
    ASSERT_TRUE(parsed.ok()) << c.what << ": " << parsed.error().message();
    EXPECT_EQ(parsed->Resolve(MakeRequest(c.peer, c.headers)), c.want) << c.what;
  }
}

TEST(ClientAddressTest, DefaultTrustsNobody) {
  // A default-constructed object must behave like one parsed from an empty list: even loopback is
  // not trusted, so its header is ignored.
  const ClientAddress none;
  EXPECT_EQ(none.Resolve(MakeRequest("127.0.0.1", {{"X-Forwarded-For", "198.51.100.7"}})), "127.0.0.1");
  EXPECT_FALSE(none.IsTrusted(boost::asio::ip::make_address("127.0.0.1")));
}

}  // namespace
}  // namespace vardelle::api
