/*
 * Turns the HART-IP port name a user types into a HartIpAddress and back into text. A loose check
 * on the prefix tells whether a text is meant as such a name at all; the parser then takes scheme,
 * authority and path in that order and stops at the first fault with a reason. The functions share
 * no state beyond the two scheme constants.
 */
#include "link/hartip/url.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/net_address.h"

namespace hart {

namespace {

constexpr const char* kTcpScheme = "hartip://";
constexpr const char* kUdpScheme = "hartip+udp://";

// Only `text` is lowered, so the prefix must be given in lower case. The cast is needed because
// tolower is undefined for a negative char.
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  }
  return true;
}

// A decimal number from `text` that is at most `most`, no sign, no blanks.
bool ReadNumber(const std::string& text, unsigned long most, unsigned long& value) {
  // At most five digits keep the value far from overflow. Leading zeros pass within that: 00255
  // reads as 255, 000255 is refused.
  if (text.empty() || text.size() > 5) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  return value <= most;
}

}  // namespace

// Looser than ParseHartIpUrl: "hartip:/host" counts as meant for HART-IP, and the parser then says
// what is wrong with it.
bool IsHartIpUrl(const std::string& text) {
  return StartsWithNoCase(text, "hartip:") || StartsWithNoCase(text, "hartip+");
}

bool ParseHartIpUrl(const std::string& text, HartIpAddress& out, std::string& whyNot) {
  HartIpAddress a;
  size_t at = 0;
  if (StartsWithNoCase(text, kTcpScheme)) {
    at = std::strlen(kTcpScheme);
  } else if (StartsWithNoCase(text, kUdpScheme)) {
    a.udp = true;
    at = std::strlen(kUdpScheme);
  } else {
    whyNot = "a HART-IP port is hartip://HOST[:PORT][/CARD/CHANNEL] or hartip+udp://...";
    return false;
  }
  if (text.find_first_of("?#@") != std::string::npos) {
    whyNot = "a HART-IP port name has no user, query or fragment";
    return false;
  }
  const size_t pathAt = text.find('/', at);
  const std::string authority = text.substr(at, pathAt == std::string::npos ? pathAt : pathAt - at);
  const std::string path = pathAt == std::string::npos ? "" : text.substr(pathAt);

  HostPort hostPort;
  if (!ParseHostPort(authority, 1, hostPort, whyNot)) return false;
  if (hostPort.host.empty()) {
    whyNot = "the port name has no host";
    return false;
  }
  a.host = hostPort.host;
  a.ipv6Literal = hostPort.ipv6Literal;
  if (hostPort.hasPort) a.port = hostPort.port;

  if (!path.empty() && path != "/") {
    // "/CARD/CHANNEL", each a number 0 to 255.
    const size_t second = path.find('/', 1);
    // "/0/3" has its second slash at 2, giving card 0 and channel 3. "/0" lacks that slash, "/0/"
    // leaves the channel empty and "/0/3/4" makes it "3/4", so these are refused.
    const std::string card = path.substr(1, second == std::string::npos ? second : second - 1);
    const std::string channel = second == std::string::npos ? "" : path.substr(second + 1);
    unsigned long cardNumber = 0;
    unsigned long channelNumber = 0;
    if (second == std::string::npos || !ReadNumber(card, 255, cardNumber) ||
        !ReadNumber(channel, 255, channelNumber)) {
      whyNot = "a channel of an I/O system is /CARD/CHANNEL, each 0 to 255: " + path;
      return false;
    }
    a.subDevices = true;
    a.card = static_cast<uint8_t>(cardNumber);
    a.channel = static_cast<uint8_t>(channelNumber);
  }
  // Written only now, so a refused name leaves the caller's address unchanged.
  out = a;
  return true;
}

std::string HartIpUrl(const HartIpAddress& address) {
  // Appended piece by piece: GCC 12's optimiser warns of overlaps that are
  // not there in chains of string concatenation.
  std::string url = address.udp ? kUdpScheme : kTcpScheme;
  // The host is held without its brackets; left out here, the colon before the port would run into
  // those of the address.
  if (address.ipv6Literal) {
    url += '[';
    url += address.host;
    url += ']';
  } else {
    url += address.host;
  }
  url += ':';
  url += std::to_string(address.port);
  if (address.subDevices) {
    url += '/';
    url += std::to_string(address.card);
    url += '/';
    url += std::to_string(address.channel);
  }
  return url;
}

std::string DescribeHartIp(const HartIpAddress& address) {
  return HartIpUrl(address) + (address.udp ? " (UDP)" : " (TCP)");
}

}  // namespace hart
