/*
 * Carries a session's bytes through a secure channel laid over a plain socket that is already
 * connected. Open finishes the handshake before it builds the object, so a SecureSocket in hand
 * can send and receive at once. From then on the data goes through channel_, while plain_ supplies
 * the endpoints and the transport kind.
 */
#include "link/hartip/secure_socket.h"

#include <poll.h>

#include "platform/clock.h"

namespace hart {

SecureSocket::SecureSocket(std::unique_ptr<NetSocket> plain,
                           std::unique_ptr<secure::Channel> channel, Clock& clock, NetWaitHook wait)
    : plain_(std::move(plain)),
      channel_(std::move(channel)),
      clock_(clock),
      wait_(std::move(wait)) {}

// The body runs before the members are destroyed, so plain_ still exists while the channel closes.
SecureSocket::~SecureSocket() { channel_->Close(); }

// Owns `plain` from the call on: a failing return destroys it, so a caller that reports its
// endpoints must copy them first.
std::unique_ptr<SecureSocket> SecureSocket::Open(std::unique_ptr<NetSocket> plain, int fd,
                                                 std::shared_ptr<secure::Context> context,
                                                 Clock& clock, NetWaitHook wait,
                                                 uint64_t deadlineUs, std::string& whyNot) {
  if (!plain || !context || !wait) {
    whyNot = "no socket, key or wait for the secure session";
    return nullptr;
  }
  // Read here because `context` is moved into the channel below.
  const bool dtls = context->GetSettings().protocol == secure::Protocol::kDtls;
  if (plain->Udp() != dtls) {
    whyNot = dtls ? "DTLS needs a UDP socket" : "TLS needs a TCP socket";
    return nullptr;
  }
  auto channel = secure::Channel::Open(std::move(context), fd, whyNot);
  if (!channel) return nullptr;
  if (!channel->HandshakeUntil(clock, wait, deadlineUs)) {
    whyNot = channel->Problem();
    return nullptr;
  }
  return std::unique_ptr<SecureSocket>(
      new SecureSocket(std::move(plain), std::move(channel), clock, std::move(wait)));
}

bool SecureSocket::Redirect(const NetEndpoint&, std::string& whyNot) {
  whyNot = "a secure session cannot move to another port";
  return false;
}

bool SecureSocket::Send(const uint8_t* bytes, size_t count, std::string& whyNot) {
  // As the plain socket: a peer that takes nothing for a second has stopped
  // reading.
  if (channel_->WriteAll(clock_, wait_, bytes, count, clock_.NowUs() + 1'000'000)) return true;
  whyNot = channel_->Problem();
  return false;
}

NetSocket::Got SecureSocket::Receive(std::vector<uint8_t>& out, size_t max, NetEndpoint& from,
                                     std::string& whyNot) {
  // Sized to `max` for the read, then cut to what came: 100 bytes decrypted into 4096 leave 100.
  out.resize(max);
  size_t got = 0;
  const secure::Channel::Step step = channel_->Read(out.data(), max, got);
  out.resize(got);
  switch (step) {
    case secure::Channel::Step::kDone:
      from = plain_->Peer();
      // An empty read counts as nothing yet; as data, it would pass for an empty message over UDP.
      return got > 0 ? Got::kData : Got::kNothing;
    // Neither is a failure: WaitReadable waits for the event the channel wants, and the caller
    // reads again.
    case secure::Channel::Step::kWantRead:
    case secure::Channel::Step::kWantWrite:
      return Got::kNothing;
    case secure::Channel::Step::kClosed:
      return Got::kClosed;
    case secure::Channel::Step::kFailed:
      break;
  }
  whyNot = channel_->Problem();
  return Got::kFailed;
}

void SecureSocket::WaitReadable(uint64_t deadlineUs) {
  // Decrypted bytes already held: the socket would not show them.
  if (channel_->Buffered()) return;
  // A read may have to write first (TLS 1.3's key update answered).
  const short events = channel_->WantedEvents() != 0 ? channel_->WantedEvents() : POLLIN;
  wait_(channel_->Fd(), events, deadlineUs);
}

}  // namespace hart
