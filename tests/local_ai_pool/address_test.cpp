/*
 * Checks which "ip:port" texts a pool accepts and which address of this machine it reports. Texts
 * go through parse_pool_address, which yields an address or a message; is_loopback then works on
 * the parsed address. Reporting runs the other way, from a socket address to a list of at most one
 * IPv4 text, and the last test feeds that list back into the parser so the two stay in agreement.
 */
#include "local_ai/pool/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_ai/pool/lending.h"

namespace qm::local_ai::pool {
namespace {

const std::string kNotPrivate = " is not a private-network address; pools only use addresses on a network you control";

TEST(PoolAddress, AcceptsPrivateRangesOnly) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:50052", ""},
           {"10.1.2.3:50052", ""},
           {"172.16.0.1:50052", ""},
           {"172.31.255.255:50052", ""},
           {"192.168.1.5:50052", ""},
           {"100.64.0.1:50052", ""},
           {"169.254.1.1:50052", ""},
           {"[fd00::1]:50052", ""},
           {"[FD00::1]:50052", ""},
           {"[fe80::1]:50052", ""},
           {"[::1]:50052", ""},
           {"localhost:50052", "\"localhost:50052\" is not an ip:port address"},
           {"192.168.1.5", "\"192.168.1.5\" is not an ip:port address"},
           {"8.8.8.8:50052", "8.8.8.8:50052" + kNotPrivate},
           {"172.32.0.1:50052", "172.32.0.1:50052" + kNotPrivate},
           {"100.128.0.1:50052", "100.128.0.1:50052" + kNotPrivate},
           {"[fec0::1]:50052", "[fec0::1]:50052" + kNotPrivate},
           {"[::ffff:192.168.1.5]:50052", "[::ffff:192.168.1.5]:50052" + kNotPrivate},
           {"[::]:50052", "[::]:50052" + kNotPrivate},
           {"0.0.0.0:50052", "0.0.0.0:50052" + kNotPrivate},
           {"192.168.1.5:0", "port 0 is not valid"},
       }) {
    auto parsed = parse_pool_address(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed.ok()) << c.text << ": " << parsed.message();
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.message(), c.error);
    }
  }
}

TEST(PoolAddress, LoopbackJoinsWithoutAProxy) {
  // The whole 127 block counts as loopback, not just 127.0.0.1.
  EXPECT_TRUE(is_loopback(*parse_pool_address("127.0.0.9:1")));
  EXPECT_TRUE(is_loopback(*parse_pool_address("[::1]:1")));
  EXPECT_FALSE(is_loopback(*parse_pool_address("192.168.1.5:1")));
}

TEST(PoolAddresses, ReportsOnlyAPrivateIpv4Address) {
  EXPECT_EQ(pool_addresses_from(SocketAddress::parse("192.168.1.23:40000")), std::vector<std::string>{"192.168.1.23"});
  EXPECT_TRUE(pool_addresses_from(SocketAddress::parse("203.0.113.7:40000")).empty());
  // The parser accepts this IPv6 address, but it is not reported.
  EXPECT_TRUE(pool_addresses_from(SocketAddress::parse("[fd00::1]:40000")).empty());
  EXPECT_TRUE(pool_addresses_from(std::nullopt).empty());
  // Whatever this machine has, the answer is at most one address the rule accepts.
  auto mine = pool_addresses();
  ASSERT_LE(mine.size(), 1u);
  // Reported addresses carry no port, so one is added to make them parseable.
  for (const auto& a : mine) EXPECT_TRUE(parse_pool_address(a + ":1").ok());
}

}  // namespace
}  // namespace qm::local_ai::pool
