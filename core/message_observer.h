// What went over the network, for whoever keeps a record of it (the frame
// trace): every HART-IP message as it really went out or came in, between
// the real endpoints, with what the receiver made of it, and the reply
// checkers' verdict on the reply handed over from it. The HART-IP client
// reports here; nothing here knows how the record is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/line_observer.h"

namespace hart {

// One end of a connection: an IPv4 or IPv6 address and a port.
struct NetEndpoint {
  bool ipv6 = false;
  uint8_t address[16] = {};  // the first 4 bytes for IPv4, network order
  uint16_t port = 0;

  // "10.0.0.5:5094", "[::1]:5094".
  std::string Text() const;
  friend bool operator==(const NetEndpoint&, const NetEndpoint&) = default;
  // The same address, whatever the port.
  bool SameAddress(const NetEndpoint& other) const;
};

class MessageObserver {
 public:
  virtual ~MessageObserver() = default;
  // A TCP connection (or a UDP socket) from `local` to `remote` was opened,
  // or closed; `why` says why it was closed ("" when the client closed it).
  virtual void ChannelOpened(bool udp, const NetEndpoint& local, const NetEndpoint& remote,
                             uint64_t atUs) = 0;
  virtual void ChannelClosed(bool udp, const NetEndpoint& local, const NetEndpoint& remote,
                             uint64_t atUs, const std::string& why) = 0;
  // One message, as it went out (`sent`) or came in. `note` says what it
  // is for, or why it was refused ("refused: sequence number 7, not the
  // request's 8"); "" when there is nothing to say.
  virtual void Message(bool udp, bool sent, const NetEndpoint& from, const NetEndpoint& to,
                       const uint8_t* bytes, size_t count, uint64_t atUs,
                       const std::string& note) = 0;
  // A reply checker's verdict on the reply handed over from the last
  // message received.
  virtual void ReplyJudged(const FrameVerdict& verdict) = 0;
};

}  // namespace hart
