/*
 * Turns what a user typed into a checked host and port, turns names into socket addresses through
 * the system resolver, and turns addresses back into text. ParseHostPort judges only the form of
 * the text; whether a host name exists shows up in ResolveHost. SocketAddress lays IPv4 and IPv6
 * over one zeroed storage, and the family held there decides how its other methods read the bytes.
 * The family therefore has to be in place before a port is set or read.
 */
#include "platform/net_address.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace hart {

namespace {

constexpr size_t kMaxHostName = 253;  // the longest name DNS carries
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxPortDigits = 5;

// A host name or numeric IPv4 address: labels of letters, digits, '-' and
// '_' separated by single dots.
bool IsHostName(const std::string& host) {
  // The limit counts every character, dots included, so a trailing dot uses up one of the 253.
  if (host.empty() || host.size() > kMaxHostName) return false;
  size_t label = 0;
  for (const char c : host) {
    if (c == '.') {
      // A dot needs a label before it: ".a" stops at its first dot and "a..b" at its second.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    const bool allowed = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    // The count goes up before it is compared, so a 63rd character passes and a 64th is refused.
    if (!allowed || ++label > kMaxLabel) return false;
  }
  return label > 0 || host.size() > 1;  // one trailing dot (a rooted name) is fine
}

// A numeric IPv6 address, a zone after '%' allowed.
bool IsIpv6Address(const std::string& host) {
  if (host.empty() || host.find(':') == std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  // With AI_NUMERICHOST the resolver only parses the text, so checking an address never waits for
  // a name server.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  freeaddrinfo(found);
  return true;
}

bool ReadPort(const std::string& text, uint16_t lowest, uint16_t& port) {
  // Five digits at most keep the sum below 100000, so it cannot overflow. Leading zeros count as
  // digits: "00080" reads as 80, "000080" is refused.
  if (text.empty() || text.size() > kMaxPortDigits) return false;
  unsigned long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value < lowest || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

bool ParseHostPort(const std::string& text, uint16_t lowestPort, HostPort& out,
                   std::string& whyNot) {
  // Filled in here and copied to `out` at the end, so a failure leaves the caller's `out` as it
  // was.
  HostPort hp;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos) {
      whyNot = "an IPv6 address needs its closing bracket";
      return false;
    }
    // In "[::1]:5094" the bracket closes at index 4, so three characters from index 1 give "::1"
    // and the rest is ":5094". "[]" gives an empty host, which the next check refuses.
    hp.host = text.substr(1, close - 1);
    hp.ipv6Literal = true;
    if (!IsIpv6Address(hp.host)) {
      whyNot = "not an IPv6 address in brackets: [" + hp.host + "]";
      return false;
    }
    const std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        whyNot = "only :PORT may follow an IPv6 address";
        return false;
      }
      hp.hasPort = true;
      portText = rest.substr(1);
    }
  } else if (std::count(text.begin(), text.end(), ':') > 1) {
    // With two or more colons nothing tells the address from the port: "fe80::1" could end in a
    // port 1.
    whyNot = "IPv6 addresses go in brackets: [" + text + "]";
    return false;
  } else {
    const size_t colon = text.find(':');
    // Without a colon the count is npos and the whole text is the host. ":5094" leaves the host
    // empty, which passes the check below as no host given.
    hp.host = text.substr(0, colon);
    if (colon != std::string::npos) {
      hp.hasPort = true;
      portText = text.substr(colon + 1);
    }
    if (!hp.host.empty() && !IsHostName(hp.host)) {
      whyNot =
          "not a host name or address: " + hp.host + " (IPv6 addresses go in brackets: [fe80::1])";
      return false;
    }
  }
  // A colon with nothing after it, as in "host:", still counts as a port given and fails here on
  // the empty text.
  if (hp.hasPort && !ReadPort(portText, lowestPort, hp.port)) {
    whyNot = "the port number must be " + std::to_string(lowestPort) + " to 65535: " + portText;
    return false;
  }
  out = hp;
  return true;
}

SocketAddress SocketAddress::FromBytes(bool ipv6, const uint8_t* address, uint16_t port) {
  SocketAddress a;
  if (ipv6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(a.storage_);
    a6.sin6_family = AF_INET6;
    std::memcpy(&a6.sin6_addr, address, 16);
    a.length_ = sizeof a6;
  } else {
    auto& a4 = reinterpret_cast<sockaddr_in&>(a.storage_);
    a4.sin_family = AF_INET;
    std::memcpy(&a4.sin_addr, address, 4);
    a.length_ = sizeof a4;
  }
  // Comes after the family is set: SetPort does nothing on an address without one.
  a.SetPort(port);
  return a;
}

SocketAddress SocketAddress::FromRaw(const sockaddr* address, socklen_t length) {
  SocketAddress a;
  if (address == nullptr || length == 0) return a;
  // Cut to the room there is, so a length larger than the storage cannot write past it. The family
  // is taken as it comes; Valid() tells whether it is one of the two.
  const size_t n = std::min<size_t>(length, sizeof a.storage_);
  std::memcpy(&a.storage_, address, n);
  a.length_ = static_cast<socklen_t>(n);
  return a;
}

SocketAddress SocketAddress::LocalOf(int fd) {
  SocketAddress a;
  // FillLength() has already set the length to the full room, so a failed call returns a fresh
  // empty address, not this one.
  if (getsockname(fd, a.Fill(), a.FillLength()) != 0) return SocketAddress();
  return a;
}

uint16_t SocketAddress::Port() const {
  if (Ipv6()) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage_).sin6_port);
  if (Family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(storage_).sin_port);
  return 0;
}

void SocketAddress::SetPort(uint16_t port) {
  if (Ipv6()) {
    reinterpret_cast<sockaddr_in6&>(storage_).sin6_port = htons(port);
  } else if (Family() == AF_INET) {
    reinterpret_cast<sockaddr_in&>(storage_).sin_port = htons(port);
  }
}

const uint8_t* SocketAddress::Bytes() const {
  if (Ipv6()) {
    return reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in6&>(storage_).sin6_addr);
  }
  if (Family() == AF_INET) {
    return reinterpret_cast<const uint8_t*>(
        &reinterpret_cast<const sockaddr_in&>(storage_).sin_addr);
  }
  return nullptr;
}

std::string SocketAddress::HostText() const {
  if (!Valid()) return "";
  char host[NI_MAXHOST] = {};
  // NI_NUMERICHOST writes the address in digits, with no reverse lookup of a name.
  if (getnameinfo(Raw(), length_, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return "";
  return host;
}

std::string SocketAddress::Text() const {
  // Appended piece by piece: GCC 12's optimiser warns of overlaps that are
  // not there in chains of string concatenation.
  std::string text;
  // The brackets keep the colons of the address apart from the one before the port. An empty
  // address comes out as ":0".
  if (Ipv6()) text += '[';
  text += HostText();
  if (Ipv6()) text += ']';
  text += ':';
  text += std::to_string(Port());
  return text;
}

bool SocketAddress::SameHost(const SocketAddress& other) const {
  // Valid() comes first because Bytes() is null for an empty address; two empty ones therefore do
  // not compare as equal. The same family on both sides means ByteCount() fits both. An IPv6 zone
  // is not compared.
  return Valid() && Family() == other.Family() &&
         std::memcmp(Bytes(), other.Bytes(), ByteCount()) == 0;
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  return SameHost(other) && Port() == other.Port();
}

bool ResolveHost(const std::string& host, uint16_t port, int socketType, bool passive,
                 std::vector<SocketAddress>& out, ResolveFailure& failure, std::string& words) {
  out.clear();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socketType;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // An empty host goes in as null, which getaddrinfo answers with the wildcard address when
  // passive and with loopback otherwise.
  const int rc =
      getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    failure = rc == EAI_NONAME || rc == EAI_NODATA
                  ? ResolveFailure::kUnknownHost
                  : (rc == EAI_AGAIN ? ResolveFailure::kNoAnswer : ResolveFailure::kOther);
    words = gai_strerror(rc);
    return false;
  }
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Other families are passed over, so an answer from the resolver can still end as kNoIpAddress
    // below.
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    out.push_back(SocketAddress::FromRaw(a->ai_addr, a->ai_addrlen));
  }
  // FromRaw has copied the bytes, so the list can go before `out` is looked at, on both ways out.
  freeaddrinfo(found);
  if (out.empty()) {
    failure = ResolveFailure::kNoIpAddress;
    words = "no IPv4 or IPv6 address";
    return false;
  }
  return true;
}

}  // namespace hart
