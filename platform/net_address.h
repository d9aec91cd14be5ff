// Network addresses at the edge: a host and port as a user writes them, the
// system's socket addresses (IPv4 and IPv6), the resolver, and their text.
// The HART-IP client and hartsim's server both take their hosts and
// addresses from here, so the two read "[::1]:5094" by the same rules.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace hart {

// HOST, HOST:PORT, [IPV6] or [IPV6]:PORT.
struct HostPort {
  std::string host;  // without the brackets of an IPv6 address; "" when none
  bool ipv6Literal = false;
  bool hasPort = false;
  uint16_t port = 0;
};

// Reads `text` as above. HOST is a host name or a numeric IPv4 address:
// labels of letters, digits, '-' and '_' separated by single dots, at most
// 253 characters; an IPv6 address (a zone after '%' included) goes in
// brackets. PORT is decimal, `lowestPort` to 65535. An empty HOST is read as
// none; the caller says whether it may be. False, with what is wrong in
// words, for anything else: the text comes from outside.
bool ParseHostPort(const std::string& text, uint16_t lowestPort, HostPort& out,
                   std::string& whyNot);

// One socket address of the system, IPv4 or IPv6, with its port.
class SocketAddress {
 public:
  SocketAddress() = default;
  // `address` holds 4 bytes (IPv4) or 16 (IPv6), network order.
  static SocketAddress FromBytes(bool ipv6, const uint8_t* address, uint16_t port);
  static SocketAddress FromRaw(const sockaddr* address, socklen_t length);
  // The address a socket is bound to (getsockname); an empty one when the
  // system does not say.
  static SocketAddress LocalOf(int fd);

  // True for an IPv4 or IPv6 address.
  bool Valid() const { return Family() == AF_INET || Family() == AF_INET6; }
  int Family() const { return storage_.ss_family; }
  bool Ipv6() const { return Family() == AF_INET6; }
  uint16_t Port() const;
  void SetPort(uint16_t port);
  // The address bytes: 4 for IPv4, 16 for IPv6; null for an empty one.
  const uint8_t* Bytes() const;
  size_t ByteCount() const { return Ipv6() ? 16 : (Family() == AF_INET ? 4 : 0); }

  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t Length() const { return length_; }
  // For a call that fills the address in (recvfrom, accept): the room, and
  // the length it writes back.
  sockaddr* Fill() { return reinterpret_cast<sockaddr*>(&storage_); }
  socklen_t* FillLength() {
    length_ = sizeof storage_;
    return &length_;
  }

  // The numeric host without brackets: "10.0.0.5", "::1", "fe80::1%eth0".
  std::string HostText() const;
  // The host and port: "10.0.0.5:5094", "[::1]:5094".
  std::string Text() const;

  // The same family, address and port.
  bool operator==(const SocketAddress& other) const;
  // The same family and address, whatever the port.
  bool SameHost(const SocketAddress& other) const;

 private:
  sockaddr_storage storage_{};
  socklen_t length_ = 0;
};

// Why a host could not be resolved.
enum class ResolveFailure {
  kUnknownHost,  // the name is known to nobody
  kNoAnswer,     // the name server did not answer
  kNoIpAddress,  // the name has addresses, but no IPv4 or IPv6 one
  kOther,        // anything else the resolver said
};

// Every IPv4 and IPv6 address `host` has for `port` and sockets of
// `socketType` (SOCK_STREAM, SOCK_DGRAM), in the resolver's order; with
// `passive`, addresses to bind to. False when there is none, with why and
// the resolver's own words.
bool ResolveHost(const std::string& host, uint16_t port, int socketType, bool passive,
                 std::vector<SocketAddress>& out, ResolveFailure& failure, std::string& words);

}  // namespace hart
