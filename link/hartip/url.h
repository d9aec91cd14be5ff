// The names of HART-IP ports, as a user writes them after --port:
//
//   hartip://HOST[:PORT][/CARD/CHANNEL]       over TCP
//   hartip+udp://HOST[:PORT][/CARD/CHANNEL]   over UDP
//
// HOST is a host name, a numeric IPv4 address or an IPv6 address in
// brackets ("[fe80::1]"); PORT defaults to 5094. /CARD/CHANNEL names one
// channel of an I/O system (a multiplexer): the instruments behind it are
// then reached through command 77. Every part is checked here, since the
// text comes from outside; the host is only resolved when a session is
// opened.
#pragma once

#include <cstdint>
#include <string>

namespace hart {

struct HartIpAddress {
  bool udp = false;
  std::string host;  // without the brackets of an IPv6 literal
  bool ipv6Literal = false;
  uint16_t port = 5094;
  // A channel of an I/O system.
  bool subDevices = false;
  uint8_t card = 0;
  uint8_t channel = 0;
};

// True when `text` is meant as a HART-IP port name (it begins with the
// scheme "hartip:" or "hartip+", in any case), not a serial device path.
bool IsHartIpUrl(const std::string& text);

// Reads a port name. False, with what is wrong in `whyNot`, when it is not
// one of the forms above.
bool ParseHartIpUrl(const std::string& text, HartIpAddress& out, std::string& whyNot);

// The port name written out in full, port included:
// "hartip://10.0.0.5:5094/0/3", "hartip+udp://[::1]:5094".
std::string HartIpUrl(const HartIpAddress& address);
// The name and how it travels: "hartip://10.0.0.5:5094/0/3 (TCP)".
std::string DescribeHartIp(const HartIpAddress& address);

}  // namespace hart
