// Host and port as users write them, and socket addresses as text: the
// rules the HART-IP client's port names and hartsim's --hartip share.
#include "platform/net_address.h"

#include <gtest/gtest.h>

#include <string>

namespace hart {
namespace {

TEST(NetAddressTest, HostAndPortAsWritten) {
  struct Row {
    const char* text;
    // The least port the row accepts: with 0 the text ":0" parses, with 1 "host:0" is refused and
    // the message names the range 1 to 65535.
    uint16_t lowest;
    bool ok;
    const char* host;  // or the words of the refusal
    bool ipv6;
    bool hasPort;
    uint16_t port;
  };
  // Ports are tried on both sides of the upper limit, 65535 and 65536; "005094" is refused
  // although its value, 5094, is in range.
  const Row rows[] = {
      {"plant-gw", 1, true, "plant-gw", false, false, 0},
      {"10.0.0.5:20004", 1, true, "10.0.0.5", false, true, 20004},
      {"[fe80::1]", 1, true, "fe80::1", true, false, 0},
      {"[fe80::1%lo]:7", 0, true, "fe80::1%lo", true, true, 7},
      {":0", 0, true, "", false, true, 0},
      {"host.:65535", 1, true, "host.", false, true, 65535},
      {"host:0", 1, false, "the port number must be 1 to 65535: 0", false, false, 0},
      {"host:65536", 0, false, "the port number must be 0 to 65535: 65536", false, false, 0},
      {"host:005094", 1, false, "must be 1 to 65535", false, false, 0},
      {"fe80::1", 1, false, "IPv6 addresses go in brackets: [fe80::1]", false, false, 0},
      {"[fe80::1", 1, false, "closing bracket", false, false, 0},
      {"[10.0.0.1]:5094", 0, false, "not an IPv6 address in brackets: [10.0.0.1]", false, false, 0},
      {"[::1]x", 1, false, "only :PORT", false, false, 0},
      {"a..b", 1, false, "not a host name or address: a..b", false, false, 0},
      {"a\x1b[1m", 1, false, "not a host name or address", false, false, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    HostPort hp;
    std::string why;
    // A mismatch here ends the whole test, so the checks below never read a result that the parse
    // did not give.
    ASSERT_EQ(ParseHostPort(row.text, row.lowest, hp, why), row.ok) << why;
    if (!row.ok) {
      // A substring is enough, so a row may quote just the telling part of the message.
      EXPECT_NE(why.find(row.host), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(hp.host, row.host);
    EXPECT_EQ(hp.ipv6Literal, row.ipv6);
    EXPECT_EQ(hp.hasPort, row.hasPort);
    EXPECT_EQ(hp.port, row.port);
  }
}

TEST(NetAddressTest, SocketAddressesInTextAndCompared) {
  const uint8_t v4[4] = {10, 0, 0, 5};
  // All zeros but a last byte of 1 is the IPv6 loopback, written ::1.
  uint8_t v6[16] = {};
  v6[15] = 1;
  const SocketAddress a = SocketAddress::FromBytes(false, v4, 5094);
  const SocketAddress b = SocketAddress::FromBytes(true, v6, 40313);
  EXPECT_EQ(a.Text(), "10.0.0.5:5094");
  EXPECT_EQ(b.Text(), "[::1]:40313");
  EXPECT_EQ(b.HostText(), "::1");
  // Equality takes in the port while SameHost leaves it out, so a copy that differs only in port
  // tells the two apart.
  SocketAddress c = a;
  c.SetPort(5095);
  EXPECT_TRUE(c.SameHost(a));
  EXPECT_FALSE(c == a);
  EXPECT_FALSE(b.SameHost(a));
  EXPECT_FALSE(SocketAddress().Valid());
  EXPECT_EQ(SocketAddress().Bytes(), nullptr);
}

}  // namespace
}  // namespace hart
