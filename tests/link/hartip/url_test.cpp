/*
 * Checks how HART-IP URLs are read, using one table of texts that must be accepted and one of
 * texts that must be refused. An accepted text goes through ParseHartIpUrl into a HartIpAddress
 * and back out through HartIpUrl, so each row covers reading and writing together. A refused text
 * must also produce a message containing the row's fragment. Every row starts with a fresh address
 * and message, so no result carries over to the next.
 */
#include "link/hartip/url.h"

#include <gtest/gtest.h>

#include <string>

namespace hart {
namespace {

TEST(HartIpUrlTest, ThePortNamesThatAreRead) {
  struct Row {
    const char* text;
    const char* written;  // HartIpUrl of what was read
    bool udp;
    // Set by the presence of a card and channel, not their values: /0/0 still counts.
    bool subDevices;
  };
  const Row rows[] = {
      {"hartip://10.0.0.5", "hartip://10.0.0.5:5094", false, false},
      {"hartip://10.0.0.5:20004", "hartip://10.0.0.5:20004", false, false},
      {"hartip://10.0.0.5/0/3", "hartip://10.0.0.5:5094/0/3", false, true},
      {"hartip+udp://plant-gw.example.com:5094/2/15", "hartip+udp://plant-gw.example.com:5094/2/15",
       true, true},
      {"hartip://[::1]", "hartip://[::1]:5094", false, false},
      {"hartip+udp://[fe80::1:2]:6000/0/0", "hartip+udp://[fe80::1:2]:6000/0/0", true, true},
      {"HARTIP://localhost/", "hartip://localhost:5094", false, false},
      {"hartip://gw_1.", "hartip://gw_1.:5094", false, false},
      {"hartip://h/255/255", "hartip://h:5094/255/255", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    HartIpAddress a;
    std::string why;
    // Stops the test at the first refused row, since the checks below need a filled address.
    ASSERT_TRUE(ParseHartIpUrl(row.text, a, why)) << why;
    EXPECT_EQ(HartIpUrl(a), row.written);
    EXPECT_EQ(a.udp, row.udp);
    EXPECT_EQ(a.subDevices, row.subDevices);
    EXPECT_TRUE(IsHartIpUrl(row.text));
  }
  HartIpAddress a;
  std::string why;
  ASSERT_TRUE(ParseHartIpUrl("hartip://10.0.0.5/0/3", a, why));
  EXPECT_EQ(DescribeHartIp(a), "hartip://10.0.0.5:5094/0/3 (TCP)");
  // The two numbers differ, so a swap of card and channel would show.
  EXPECT_EQ(a.card, 0);
  EXPECT_EQ(a.channel, 3);
}

TEST(HartIpUrlTest, EveryPartIsCheckedAndWhatIsWrongIsSaid) {
  struct Row {
    const char* text;
    const char* why;  // part of the message
  };
  // Numeric limits are tried one step outside, such as port 65536 and card 256. "0000005094" is
  // refused although its value is in range.
  const Row rows[] = {
      {"hartip:/10.0.0.5", "hartip://HOST"},
      {"hartip+tcp://10.0.0.5", "hartip://HOST"},
      {"hartip://", "no host"},
      {"hartip://:5094", "no host"},
      {"hartip://10.0.0.5:", "1 to 65535"},
      {"hartip://10.0.0.5:0", "1 to 65535"},
      {"hartip://10.0.0.5:65536", "1 to 65535"},
      {"hartip://10.0.0.5:+80", "1 to 65535"},
      {"hartip://10.0.0.5:80x", "1 to 65535"},
      {"hartip://10.0.0.5:0000005094", "1 to 65535"},
      {"hartip://fe80::1", "IPv6 addresses go in brackets"},
      {"hartip://[fe80::1", "closing bracket"},
      {"hartip://[fe80::g]", "not an IPv6 address"},
      {"hartip://[]", "not an IPv6 address"},
      {"hartip://[::1]x", "only :PORT"},
      {"hartip://a..b", "not a host name"},
      {"hartip://a b", "not a host name"},
      {"hartip://host%0a", "not a host name"},
      {"hartip://user@host", "no user, query or fragment"},
      {"hartip://host?x=1", "no user, query or fragment"},
      {"hartip://host#frag", "no user, query or fragment"},
      {"hartip://host/0", "/CARD/CHANNEL"},
      {"hartip://host/0/", "/CARD/CHANNEL"},
      {"hartip://host/0/3/1", "/CARD/CHANNEL"},
      {"hartip://host/256/0", "/CARD/CHANNEL"},
      {"hartip://host/-1/0", "/CARD/CHANNEL"},
      {"hartip://host//3", "/CARD/CHANNEL"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    HartIpAddress a;
    std::string why;
    EXPECT_FALSE(ParseHartIpUrl(row.text, a, why));
    EXPECT_NE(why.find(row.why), std::string::npos) << why;
  }
  HartIpAddress a;
  std::string why;
  EXPECT_FALSE(ParseHartIpUrl("hartip://" + std::string(254, 'a'), a, why));
  // Both names end in ".b", so only the first label's length decides: 64 characters fail, 63 pass.
  EXPECT_FALSE(ParseHartIpUrl("hartip://" + std::string(64, 'a') + ".b", a, why));
  EXPECT_TRUE(ParseHartIpUrl("hartip://" + std::string(63, 'a') + ".b", a, why));
  EXPECT_FALSE(IsHartIpUrl("/dev/ttyUSB0"));
  EXPECT_FALSE(IsHartIpUrl("hart"));
}

}  // namespace
}  // namespace hart
