// A raw HART-IP client for the server's tests: it sends whatever bytes a
// test gives it, over TCP or UDP on loopback, and reads back what comes, with
// the server serviced on a virtual clock in the same thread. Real time is
// spent only in short polls for loopback delivery and never asserted on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "core/frame.h"
#include "core/hartip_message.h"
#include "hartsim/hartip_server.h"
#include "platform/clock.h"

namespace hart::sim::test {

// A message as it came back, with the UDP port it came from.
struct Received {
  std::vector<uint8_t> bytes;
  uint16_t fromPort = 0;
  hartip::Header header;
  std::vector<uint8_t> Body() const {
    if (bytes.size() < hartip::kHeaderSize) return {};
    return std::vector<uint8_t>(bytes.begin() + hartip::kHeaderSize, bytes.end());
  }
};

class RawPeer {
 public:
  enum class Kind { kTcp, kUdp };

  RawPeer(Kind kind, uint16_t serverPort) : kind_(kind), target_(serverPort) {
    fd_ = socket(AF_INET, (kind == Kind::kTcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (kind == Kind::kTcp) {
      // Each message goes out when sent, not held back for the last one's
      // acknowledgement (which a silent server delays).
      const int on = 1;
      setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      const sockaddr_in at = Loopback(serverPort);
      connected_ = connect(fd_, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    } else {
      const sockaddr_in any = Loopback(0);
      connected_ = bind(fd_, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
    }
  }
  ~RawPeer() {
    if (fd_ >= 0) close(fd_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  bool Connected() const { return connected_; }
  // UDP: where the next datagrams go (the session's own port, once known).
  void Target(uint16_t port) { target_ = port; }
  uint16_t TargetPort() const { return target_; }

  void Send(const std::vector<uint8_t>& bytes) {
    if (kind_ == Kind::kTcp) {
      (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      return;
    }
    const sockaddr_in to = Loopback(target_);
    (void)!sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                  sizeof to);
  }

  // One message if one is there within a short real poll.
  std::optional<Received> TryReceive() {
    Received r;
    if (kind_ == Kind::kTcp) {
      if (!Framed(r.bytes)) {
        ReadStream();
        if (!Framed(r.bytes)) return std::nullopt;
      }
      return Parsed(r);
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, kPollMs) <= 0) return std::nullopt;
    uint8_t datagram[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const ssize_t n = recvfrom(fd_, datagram, sizeof datagram, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    r.bytes.assign(datagram, datagram + n);
    r.fromPort = ntohs(from.sin_port);
    return Parsed(r);
  }

  // TCP: the server closed the connection. Messages that came before the
  // end are kept for TryReceive. (UDP: never.)
  bool Closed() {
    for (int i = 0; i < 8 && kind_ == Kind::kTcp && !closed_ && ReadStream(); ++i) {
    }
    return closed_;
  }

 private:
  static constexpr int kPollMs = 2;

  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return at;
  }

  // What the stream has within a short poll, into the framer; notes the
  // end of the stream. False when nothing came.
  bool ReadStream() {
    pollfd pfd{fd_, POLLIN, 0};
    if (closed_ || poll(&pfd, 1, kPollMs) <= 0) return false;
    uint8_t chunk[1024];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      framer_.Feed(chunk, static_cast<size_t>(n));
      return true;
    }
    closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    return closed_;
  }

  bool Framed(std::vector<uint8_t>& out) {
    return framer_.Next(out) == hartip::StreamFramer::Result::kMessage;
  }
  static Received Parsed(Received& r) {
    hartip::ParseHeader(r.bytes.data(), r.bytes.size(), r.header);
    return r;
  }

  Kind kind_;
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  uint16_t target_;
  hartip::StreamFramer framer_;
};

// Services `server` until `peer` has a message: each round serves what is
// ready, looks for the message, and moves the virtual clock on to the
// server's next timer while that lies within `limitUs`. Nothing after a few
// rounds without a timer to wait for, or past the limit: nothing came.
inline std::optional<Received> Await(HartIpServer& server, VirtualClock& clock, RawPeer& peer,
                                     uint64_t limitUs = 200'000) {
  constexpr int kRounds = 400;
  constexpr int kIdleRounds = 6;
  const uint64_t endUs = clock.NowUs() + limitUs;
  int idle = 0;
  for (int round = 0; round < kRounds; ++round) {
    server.Service();
    if (auto message = peer.TryReceive()) return message;
    const uint64_t dueUs = server.NextDueUs();
    if (dueUs <= endUs && dueUs > clock.NowUs()) {
      clock.SleepUntilUs(dueUs);
      idle = 0;
    } else if (++idle >= kIdleRounds) {
      break;
    }
  }
  return std::nullopt;
}

// A request frame to a polling address, delimiter to check byte, as a
// Token-Passing PDU carries it.
inline std::vector<uint8_t> ShortFrame(uint8_t address, uint8_t command,
                                       const std::vector<uint8_t>& data = {}) {
  uint8_t frame[hartip::kMaxFrameSize];
  const size_t n = BuildShortRequest(frame, sizeof frame, 0, address, command, data.data(),
                                     static_cast<uint8_t>(data.size()));
  return std::vector<uint8_t>(frame, frame + n);
}

// A whole message: header (byte count set) and body.
inline std::vector<uint8_t> MessageOf(hartip::MessageId id, uint16_t sequence,
                                      const std::vector<uint8_t>& body = {},
                                      hartip::MessageType type = hartip::MessageType::kRequest) {
  hartip::Header h;
  h.type = type;
  h.id = id;
  h.sequence = sequence;
  return hartip::EncodeMessage(h, body.data(), body.size());
}

inline std::vector<uint8_t> InitiateOf(uint16_t sequence, uint32_t timerMs,
                                       uint8_t masterType = hartip::kPrimaryMaster) {
  uint8_t body[hartip::kSessionInitiateBodySize];
  hartip::EncodeSessionInitiate(hartip::SessionInitiate{masterType, timerMs}, body);
  return MessageOf(hartip::MessageId::kSessionInitiate, sequence,
                   std::vector<uint8_t>(body, body + sizeof body));
}

}  // namespace hart::sim::test
