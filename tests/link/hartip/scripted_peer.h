// A HART-IP server of a test's own, in memory and on virtual time: the
// dialer hands the client sockets that talk to it. It answers Session
// Initiate, Keep Alive and Session Close as a server does and each
// Token-Passing PDU with what the test's frame responder gives; a test can
// damage, hold back or add any message on the way, which the real server
// would never do (a stream that loses its framing, a datagram from a
// stranger, a request from the server).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/hartip_message.h"
#include "link/hartip/net_socket.h"
#include "platform/clock.h"

namespace hart::testing {

class ScriptedPeer {
 public:
  // One message (or a piece of a stream) the peer sends, after `delayUs`,
  // from `fromPort` (0: the socket's peer port).
  struct Outgoing {
    std::vector<uint8_t> bytes;
    uint64_t delayUs = 0;
    uint16_t fromPort = 0;
    uint8_t fromLastAddressByte = 0;  // not 0: from another host
  };
  // The reply frame (delimiter to check byte) to a request frame; empty: no
  // instrument answers (an error message, status 35).
  using FrameResponder = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& frame)>;
  // Sees every answer the peer is about to send; may change it, or replace
  // it by other messages (returning them; an empty list drops it).
  using Meddler =
      std::function<std::vector<Outgoing>(const hartip::Header& request, Outgoing answer)>;

  explicit ScriptedPeer(VirtualClock& clock) : clock_(clock) {}

  FrameResponder responder;
  Meddler meddle;
  // Session Initiate's answer: the status, and the timer it gives (0: the
  // one asked for).
  uint8_t initiateStatus = hartip::kStatusSuccess;
  uint32_t timerGivenMs = 0;
  // Over UDP the session's answers come from this port (as a server that
  // gives each session a socket of its own).
  uint16_t udpSessionPort = 40001;
  uint64_t turnaroundUs = 20'000;
  // Why Open fails ("" : it connects).
  std::string refuseOpen;

  // Everything the client sent, message by message.
  struct Heard {
    hartip::Header header;
    std::vector<uint8_t> body;
    uint16_t toPort;
    uint64_t atUs;
  };
  std::vector<Heard> heard;
  int opened = 0;

  // Sends `message` to the client now (or after `delayUs`), unasked.
  void Push(Outgoing message);
  // Closes the client's TCP connection (after what is already queued).
  void CloseConnection();

  std::unique_ptr<NetDialer> Dialer();
  static constexpr uint16_t kServerPort = 5094;

  // Internal: what the socket calls.
  struct Pending {
    Outgoing message;
    uint64_t dueUs;
  };
  std::deque<Pending> toClient;
  bool closed = false;
  bool udp = false;
  void Hear(const uint8_t* bytes, size_t count, uint16_t toPort);

 private:
  void Answer(const hartip::Header& request, const std::vector<uint8_t>& body);
  VirtualClock& clock_;
  hartip::StreamFramer framer_;
};

// A well-formed message.
std::vector<uint8_t> Message(hartip::MessageType type, hartip::MessageId id, uint16_t sequence,
                             uint8_t status, const std::vector<uint8_t>& body);

}  // namespace hart::testing
