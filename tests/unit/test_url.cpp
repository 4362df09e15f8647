#include <gtest/gtest.h>

#include <string>

#include "velarix_agent/net/url.hpp"

namespace vx_unit_url {

using velarix::net::is_ip_literal;
using velarix::net::parse_url;

// An IP literal gets no server name and is verified against the certificate's IP entries;
// everything else is a host name. The system's address parser decides (also on Windows).
TEST(Url, IpLiteralsAreTheSystemsAddressForms) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1", true},
      {"10.0.0.255", true},
      {"::1", true},
      {"fe80::1", true},
      {"::ffff:10.0.0.1", true},
      {"localhost", false},
      {"api.velarix.example", false},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"1.2.3.4 ", false},
      {"[::1]", false},
      {"", false},
      {"::1::2", false},
  };
  for (const auto& [host, literal] : cases) EXPECT_EQ(is_ip_literal(host), literal) << host;
}

TEST(Url, BracketedIpv6HostIsALiteralOnceParsed) {
  const auto u = parse_url("wss://[::1]:8443/ws");
  EXPECT_EQ(u.host, "::1");
  EXPECT_EQ(u.port, "8443");
  EXPECT_TRUE(is_ip_literal(u.host));
}

}  // namespace vx_unit_url
