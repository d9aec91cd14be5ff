// The HART-IP client's socket once its session is secure, against a secure
// channel of its own on the loopback, on a virtual clock.
#include "link/hartip/secure_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "tests/secure/channel_rig.h"

namespace hart::testing {
namespace {

// The plain socket a session opened, over a descriptor: all the secure
// socket asks of it is what it is and where it goes.
class FdSocket final : public NetSocket {
 public:
  // The port gives Peer something to report; nothing is connected to it.
  explicit FdSocket(bool udp) : udp_(udp) { peer_.port = 5094; }
  bool Udp() const override { return udp_; }
  NetEndpoint Local() const override { return {}; }
  NetEndpoint Peer() const override { return peer_; }
  bool Redirect(const NetEndpoint&, std::string&) override { return true; }
  // Sending fails and receiving yields nothing, so a message can get through only if the secure
  // socket uses the descriptor it was given.
  bool Send(const uint8_t*, size_t, std::string&) override { return false; }
  Got Receive(std::vector<uint8_t>&, size_t, NetEndpoint&, std::string&) override {
    return Got::kNothing;
  }
  void WaitReadable(uint64_t) override {}

 private:
  bool udp_;
  NetEndpoint peer_;
};

secure::Settings Role(secure::Protocol protocol, secure::Role role) {
  secure::Settings s;
  s.protocol = protocol;
  s.role = role;
  return s;
}

// Client and server ends of a connected socket pair in one thread. While the client waits, RigWait
// services the peer, so the two sides can take turns through the handshake.
struct Session {
  explicit Session(bool udp, const std::string& hex = kKeyHex)
      : protocol(udp ? secure::Protocol::kDtls : secure::Protocol::kTls),
        sockets(udp),
        peer(MakeContext(Role(protocol, secure::Role::kServer), Key()), sockets.Far()),
        wait(
            clock, [this] { peer.Service(); }, sockets.Far()) {
    // `hex` goes to the client alone; the peer keeps the default key, so another value makes the
    // two disagree. On failure `socket` stays null and `why` holds the reason, so tests check it
    // before use.
    socket =
        SecureSocket::Open(std::make_unique<FdSocket>(udp), sockets.Near(),
                           MakeContext(Role(protocol, secure::Role::kClient), Key(kIdentity, hex)),
                           clock, wait.Fn(), 5'000'000, why);
  }
  // Receives until something came or the deadline.
  NetSocket::Got ReceiveFor(std::vector<uint8_t>& out, size_t max, uint64_t forUs) {
    const uint64_t deadlineUs = clock.NowUs() + forUs;
    for (;;) {
      NetEndpoint from;
      std::string whyNot;
      const NetSocket::Got got = socket->Receive(out, max, from, whyNot);
      if (got != NetSocket::Got::kNothing || clock.NowUs() >= deadlineUs) return got;
      socket->WaitReadable(deadlineUs);
    }
  }

  // Members are built in this order: the peer needs the protocol and the sockets, and the wait
  // needs the clock, the peer and the sockets.
  secure::Protocol protocol;
  VirtualClock clock;
  SocketPair sockets;
  EchoPeer peer;
  RigWait wait;
  std::string why;
  std::unique_ptr<SecureSocket> socket;
};

// A complete message without a body, 8 bytes long.
const std::vector<uint8_t> kKeepAlive = {2, 0, 2, 0, 0x12, 0x34, 0, 8};

TEST(SecureSocket, CarriesMessagesAsTheSocketDid) {
  for (const bool udp : {false, true}) {
    SCOPED_TRACE(udp ? "DTLS" : "TLS");
    Session s(udp);
    ASSERT_NE(s.socket, nullptr) << s.why;
    EXPECT_EQ(s.socket->Udp(), udp);
    EXPECT_EQ(s.socket->Security(),
              udp ? "DTLS 1.2, PSK-AES128-GCM-SHA256" : "TLS 1.3, TLS_AES_128_GCM_SHA256");
    std::string why;
    ASSERT_TRUE(s.socket->Send(kKeepAlive.data(), kKeepAlive.size(), why)) << why;
    std::vector<uint8_t> back;
    // The peer echoes what it decrypts, so the same bytes coming back show both directions
    // working.
    ASSERT_EQ(s.ReceiveFor(back, 512, 1'000'000), NetSocket::Got::kData);
    EXPECT_EQ(back, kKeepAlive);
    // Refused here although the plain socket underneath would agree to any redirect.
    EXPECT_FALSE(s.socket->Redirect(NetEndpoint{}, why));
    EXPECT_EQ(why, "a secure session cannot move to another port");
  }
}

// Bytes decrypted but not yet handed out are no reason to wait: the socket
// would not show them as readable.
TEST(SecureSocket, DecryptedBytesAreNotWaitedFor) {
  Session s(false);
  ASSERT_NE(s.socket, nullptr) << s.why;
  // With the echo off, the only data the client can get is what the test writes itself.
  s.peer.echo = false;
  // In TLS 1.3 the client can finish before the server has read its last handshake message, so the
  // peer gets another turn before it writes.
  s.peer.Service();
  const std::vector<uint8_t> twenty(20, 0x5a);
  size_t written = 0;
  s.peer.Channel().Write(twenty.data(), twenty.size(), written);
  std::vector<uint8_t> part;
  // Takes 8 of the 20 bytes; the other 12 stay decrypted inside the client, where the descriptor
  // no longer shows them.
  ASSERT_EQ(s.ReceiveFor(part, 8, 1'000'000), NetSocket::Got::kData);
  EXPECT_EQ(part.size(), 8u);
  const uint64_t beforeUs = s.clock.NowUs();
  s.socket->WaitReadable(beforeUs + 1'000'000);
  // The clock has not moved, so the wait returned at once and did not sleep out its second.
  EXPECT_EQ(s.clock.NowUs(), beforeUs);
  NetEndpoint from;
  std::string why;
  ASSERT_EQ(s.socket->Receive(part, 100, from, why), NetSocket::Got::kData);
  // 20 less the 8 already taken, although up to 100 were asked for.
  EXPECT_EQ(part.size(), 12u);
}

TEST(SecureSocket, SaysWhatEndedIt) {
  {
    SCOPED_TRACE("a wrong key");
    Session s(false, kOtherKeyHex);
    EXPECT_EQ(s.socket, nullptr);
    EXPECT_EQ(s.why, "the key was refused");
  }
  {
    SCOPED_TRACE("the server closes");
    Session s(false);
    ASSERT_NE(s.socket, nullptr) << s.why;
    // Lets the peer finish its side of the handshake before it closes the channel.
    s.peer.Service();
    s.peer.Channel().Close();
    std::vector<uint8_t> out;
    EXPECT_EQ(s.ReceiveFor(out, 512, 1'000'000), NetSocket::Got::kClosed);
  }
  {
    SCOPED_TRACE("a forged record");
    Session s(false);
    ASSERT_NE(s.socket, nullptr) << s.why;
    // The length field 0x0011 says 17 and 17 bytes follow, so the record is complete and the
    // client tries to decrypt it instead of waiting for more.
    const uint8_t forged[] = {0x17, 0x03, 0x03, 0x00, 0x11, 1,  2,  3,  4,  5,  6,
                              7,    8,    9,    10,   11,   12, 13, 14, 15, 16, 17};
    // Written straight to the peer's descriptor, past its channel, so nothing encrypts it.
    send(s.sockets.Far(), forged, sizeof forged, MSG_NOSIGNAL);
    std::vector<uint8_t> out;
    NetEndpoint from;
    std::string why;
    s.socket->WaitReadable(s.clock.NowUs() + 1'000'000);
    // A record that does not decrypt is a failure with a reason, kept apart from the orderly close
    // above.
    EXPECT_EQ(s.socket->Receive(out, 512, from, why), NetSocket::Got::kFailed);
    EXPECT_EQ(why, "a record did not decrypt");
  }
}

}  // namespace
}  // namespace hart::testing
