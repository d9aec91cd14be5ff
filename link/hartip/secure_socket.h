// A HART-IP session's socket once it is secure (version 2): the same
// NetSocket to the client, its bytes carried inside TLS (TCP) or DTLS (UDP)
// with a pre-shared key on the connection the plain socket opened. The
// Session Initiate goes in the clear on the plain socket; its answer
// received (and, over UDP, the socket redirected to the session's port),
// the client wraps the socket, which runs the handshake, and sends every
// later message through the wrapper.
//
// Receive hands out what was decrypted: over TLS as much of the stream as
// there is room for, over DTLS one record (one message) at a time.
// WaitReadable returns at once while decrypted bytes wait, which the socket
// would not show as readable. A failure of the secure channel is said as it
// is ("the key was refused", "a record did not decrypt").
#pragma once

#include <memory>
#include <string>

#include "link/hartip/net_socket.h"
#include "secure/secure_channel.h"

namespace hart {

class Clock;

class SecureSocket final : public NetSocket {
 public:
  // Runs the handshake on `plain`'s connection, whose descriptor is `fd`,
  // by `deadlineUs`, waiting through `wait`; the secure socket, or null
  // with the reason in `whyNot`. `context`'s protocol must match the
  // socket's (TLS over TCP, DTLS over UDP).
  static std::unique_ptr<SecureSocket> Open(std::unique_ptr<NetSocket> plain, int fd,
                                            std::shared_ptr<secure::Context> context, Clock& clock,
                                            NetWaitHook wait, uint64_t deadlineUs,
                                            std::string& whyNot);
  // The end said to the peer (close_notify) before the plain socket closes.
  ~SecureSocket() override;
  SecureSocket(const SecureSocket&) = delete;
  SecureSocket& operator=(const SecureSocket&) = delete;

  bool Udp() const override { return plain_->Udp(); }
  NetEndpoint Local() const override { return plain_->Local(); }
  NetEndpoint Peer() const override { return plain_->Peer(); }
  // Refused: the session's keys belong to the peer it was opened with.
  bool Redirect(const NetEndpoint& peer, std::string& whyNot) override;
  bool Send(const uint8_t* bytes, size_t count, std::string& whyNot) override;
  Got Receive(std::vector<uint8_t>& out, size_t max, NetEndpoint& from,
              std::string& whyNot) override;
  void WaitReadable(uint64_t deadlineUs) override;
  int Fd() const override { return channel_->Fd(); }

  // What the session runs: "TLS 1.3, TLS_AES_128_GCM_SHA256", for the
  // status row and the trace.
  std::string Security() const { return channel_->Security(); }

 private:
  SecureSocket(std::unique_ptr<NetSocket> plain, std::unique_ptr<secure::Channel> channel,
               Clock& clock, NetWaitHook wait);
  std::unique_ptr<NetSocket> plain_;
  std::unique_ptr<secure::Channel> channel_;
  Clock& clock_;
  NetWaitHook wait_;
};

}  // namespace hart
