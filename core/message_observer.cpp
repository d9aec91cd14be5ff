#include "core/message_observer.h"

#include <algorithm>
#include <cstdio>

namespace hart {

namespace {

// An IPv6 address as RFC 5952 writes it: lower-case groups without leading
// zeros, the longest run of two or more zero groups as "::" (the first such
// run when two are as long).
std::string Ipv6Text(const uint8_t* address) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i)
    groups[i] = static_cast<uint16_t>(address[2 * i] << 8 | address[2 * i + 1]);
  int bestAt = -1;
  int bestLength = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > bestLength) {
      bestAt = i;
      bestLength = j - i;
    }
    i = j;
  }
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == bestAt) {
      text += "::";
      i += bestLength - 1;
      continue;
    }
    if (!text.empty() && text.back() != ':') text += ':';
    char group[5];
    std::snprintf(group, sizeof group, "%x", groups[i]);
    text += group;
  }
  return text;
}

}  // namespace

std::string NetEndpoint::Text() const {
  // Appended piece by piece: GCC 12's optimiser warns of overlaps that are
  // not there in chains of string concatenation.
  std::string text;
  if (ipv6) {
    text += '[';
    text += Ipv6Text(address);
    text += ']';
  } else {
    for (int i = 0; i < 4; ++i) {
      if (i > 0) text += '.';
      text += std::to_string(address[i]);
    }
  }
  text += ':';
  text += std::to_string(port);
  return text;
}

bool NetEndpoint::SameAddress(const NetEndpoint& other) const {
  const size_t n = ipv6 ? 16 : 4;
  return ipv6 == other.ipv6 && std::equal(address, address + n, other.address);
}

}  // namespace hart
