// The secure channel end to end in one thread on the loopback: a client and
// a server of its own, on a virtual clock (see channel_rig.h).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/secure/channel_rig.h"

namespace hart::testing {
namespace {

using secure::Channel;
using secure::Failure;
using secure::Protocol;
using secure::Role;
using secure::Settings;
using secure::Suite;
using secure::TlsVersion;

constexpr uint64_t kHandshakeUs = 5'000'000;

Settings Client(Protocol protocol = Protocol::kTls) {
  Settings s;
  s.protocol = protocol;
  s.role = Role::kClient;
  return s;
}

Settings Server(Protocol protocol = Protocol::kTls) {
  Settings s = Client(protocol);
  s.role = Role::kServer;
  return s;
}

// A client under test against an echoing server of its own, or the other
// way round (`nearIsServer`).
class Rig {
 public:
  Rig(const Settings& nearSettings, std::shared_ptr<const secure::PskKey> nearKey,
      const Settings& farSettings, std::shared_ptr<const secure::PskKey> farKey)
      : sockets_(nearSettings.protocol == Protocol::kDtls),
        peer_(MakeContext(farSettings, std::move(farKey)), sockets_.Far()),
        wait_(
            clock, [this] { peer_.Service(); }, sockets_.Far()) {
    std::string why;
    near_ = Channel::Open(MakeContext(nearSettings, std::move(nearKey)), sockets_.Near(), why);
    EXPECT_NE(near_, nullptr) << why;
    startUs = clock.NowUs();
  }

  bool Handshake(uint64_t forUs = kHandshakeUs) {
    return near_->HandshakeUntil(clock, wait_.Fn(), clock.NowUs() + forUs);
  }

  // Sends `text` and reads until as much came back, or the deadline.
  std::string Echo(const std::string& text, uint64_t forUs = 2'000'000) {
    const uint64_t deadlineUs = clock.NowUs() + forUs;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    if (!near_->WriteAll(clock, wait_.Fn(), bytes, text.size(), deadlineUs)) return "";
    return ReadUntil(text.size(), deadlineUs);
  }

  std::string ReadUntil(size_t count, uint64_t deadlineUs) {
    std::string back;
    while (back.size() < count) {
      uint8_t room[2048];
      size_t got = 0;
      const Channel::Step step = near_->Read(room, sizeof room, got);
      if (step == Channel::Step::kDone) {
        back.append(reinterpret_cast<char*>(room), got);
        continue;
      }
      if (step == Channel::Step::kClosed || step == Channel::Step::kFailed) break;
      if (clock.NowUs() >= deadlineUs) break;
      wait_(near_->Fd(), near_->WantedEvents(), deadlineUs);
    }
    return back;
  }

  uint64_t ElapsedUs() { return clock.NowUs() - startUs; }
  Channel& Near() { return *near_; }
  EchoPeer& Far() { return peer_; }
  SocketPair& Sockets() { return sockets_; }
  RigWait& Wait() { return wait_; }

  VirtualClock clock;
  uint64_t startUs = 0;

 private:
  SocketPair sockets_;
  EchoPeer peer_;
  RigWait wait_;
  std::unique_ptr<Channel> near_;
};

// Each suite, offered alone by the client to a server that takes them all,
// over TLS 1.2, TLS 1.3 and DTLS 1.2; both ends agree on what was chosen.
TEST(SecureChannel, EverySuiteHandshakesAndCarriesBytes) {
  struct Case {
    Protocol protocol;
    Suite suite;
    const char* version;
  };
  const Case cases[] = {
      {Protocol::kTls, Suite::kPskAes128GcmSha256, "TLS 1.2"},
      {Protocol::kTls, Suite::kPskAes128Ccm, "TLS 1.2"},
      {Protocol::kTls, Suite::kPskAes128CbcSha256, "TLS 1.2"},
      {Protocol::kTls, Suite::kTls13Aes128GcmSha256, "TLS 1.3"},
      {Protocol::kTls, Suite::kTls13Chacha20Poly1305Sha256, "TLS 1.3"},
      {Protocol::kTls, Suite::kTls13Aes128CcmSha256, "TLS 1.3"},
      {Protocol::kDtls, Suite::kPskAes128GcmSha256, "DTLS 1.2"},
      {Protocol::kDtls, Suite::kPskAes128Ccm, "DTLS 1.2"},
      {Protocol::kDtls, Suite::kPskAes128CbcSha256, "DTLS 1.2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + secure::SuiteName(c.suite));
    Settings client = Client(c.protocol);
    client.suites = {c.suite};
    Rig rig(client, Key(), Server(c.protocol), Key());
    ASSERT_TRUE(rig.Handshake()) << rig.Near().Problem();
    EXPECT_EQ(rig.Near().VersionName(), c.version);
    EXPECT_EQ(rig.Near().SuiteName(), secure::SuiteName(c.suite));
    EXPECT_EQ(rig.Near().Security(), std::string(c.version) + ", " + secure::SuiteName(c.suite));
    EXPECT_EQ(rig.Echo("HART-IP v2"), "HART-IP v2");
    EXPECT_EQ(rig.Far().Channel().SuiteName(), secure::SuiteName(c.suite));
    EXPECT_EQ(rig.Far().Channel().VersionName(), c.version);
  }
}

// With everything offered, the strongest wins: TLS 1.3 over TCP, the GCM
// suite over UDP.
TEST(SecureChannel, DefaultsNegotiateTls13AndGcm) {
  {
    Rig rig(Client(), Key(), Server(), Key());
    ASSERT_TRUE(rig.Handshake()) << rig.Near().Problem();
    EXPECT_EQ(rig.Near().Security(), "TLS 1.3, TLS_AES_128_GCM_SHA256");
  }
  {
    Rig rig(Client(Protocol::kDtls), Key(), Server(Protocol::kDtls), Key());
    ASSERT_TRUE(rig.Handshake()) << rig.Near().Problem();
    EXPECT_EQ(rig.Near().Security(), "DTLS 1.2, PSK-AES128-GCM-SHA256");
  }
}

// A server under test: it reports the session as the client does.
TEST(SecureChannel, ServerSideHandshakes) {
  for (Protocol protocol : {Protocol::kTls, Protocol::kDtls}) {
    Rig rig(Server(protocol), Key(), Client(protocol), Key());
    rig.Far().echo = false;
    ASSERT_TRUE(rig.Handshake()) << rig.Near().Problem();
    EXPECT_TRUE(rig.Near().Established());
    // The client's last step: the server's Finished.
    for (int round = 0; round < 100 && !rig.Far().Channel().Established(); ++round) {
      rig.Far().Service();
      poll(nullptr, 0, 1);
    }
    EXPECT_EQ(rig.Near().Security(), rig.Far().Channel().Security());
  }
}

// A wrong key, or an identity the server does not know, is said on both
// sides as refused, within a round trip: the clock never has to move on.
TEST(SecureChannel, WrongKeyIsRefusedFastOnBothSides) {
  struct Case {
    const char* name;
    Protocol protocol;
    TlsVersion version;
    std::string identity;
    std::string hex;
  };
  const Case cases[] = {
      {"TLS 1.2, other key", Protocol::kTls, TlsVersion::k12, kIdentity, kOtherKeyHex},
      {"TLS 1.3, other key", Protocol::kTls, TlsVersion::k13, kIdentity, kOtherKeyHex},
      {"DTLS 1.2, other key", Protocol::kDtls, TlsVersion::k12, kIdentity, kOtherKeyHex},
      {"TLS 1.2, other identity", Protocol::kTls, TlsVersion::k12, "intruder", kKeyHex},
      {"TLS 1.3, other identity", Protocol::kTls, TlsVersion::k13, "intruder", kKeyHex},
      {"DTLS 1.2, other identity", Protocol::kDtls, TlsVersion::k12, "intruder", kKeyHex},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings client = Client(c.protocol);
    client.lowest = client.highest = c.version;
    Rig rig(client, Key(c.identity, c.hex), Server(c.protocol), Key());
    EXPECT_FALSE(rig.Handshake());
    EXPECT_EQ(rig.Near().GetFailure(), Failure::kKeyRefused) << rig.Near().Problem();
    EXPECT_EQ(rig.Near().Problem().rfind("the key was refused", 0), 0u) << rig.Near().Problem();
    EXPECT_LT(rig.ElapsedUs(), 1'000'000u);
    EXPECT_TRUE(rig.Far().Over());
    EXPECT_EQ(rig.Far().Channel().GetFailure(), Failure::kKeyRefused)
        << rig.Far().Channel().Problem();
    if (c.identity == "intruder") {
      EXPECT_EQ(rig.Far().Channel().Problem(),
                "the key was refused: unknown identity \"intruder\"");
    }
  }
}

// Versions and suites the two sides do not share are said as such.
TEST(SecureChannel, NothingInCommonIsSaid) {
  Settings only13 = Client();
  only13.lowest = TlsVersion::k13;
  Settings only12 = Server();
  only12.highest = TlsVersion::k12;
  {
    SCOPED_TRACE("TLS 1.3 client, TLS 1.2 server");
    Rig rig(only13, Key(), only12, Key());
    EXPECT_FALSE(rig.Handshake());
    EXPECT_EQ(rig.Near().GetFailure(), Failure::kNoCommonVersion) << rig.Near().Problem();
    EXPECT_EQ(rig.Far().Channel().GetFailure(), Failure::kNoCommonVersion)
        << rig.Far().Channel().Problem();
    EXPECT_LT(rig.ElapsedUs(), 1'000'000u);
  }
  {
    SCOPED_TRACE("CBC client, GCM server");
    Settings client = Client();
    client.suites = {Suite::kPskAes128CbcSha256};
    Settings server = Server();
    server.suites = {Suite::kPskAes128GcmSha256};
    Rig rig(client, Key(), server, Key());
    EXPECT_FALSE(rig.Handshake());
    EXPECT_EQ(rig.Near().GetFailure(), Failure::kNoCommonSuite) << rig.Near().Problem();
    EXPECT_EQ(rig.Near().Problem(), "no common cipher suite");
    EXPECT_EQ(rig.Far().Channel().GetFailure(), Failure::kNoCommonSuite)
        << rig.Far().Channel().Problem();
  }
}

// A peer that connects and then says nothing holds the handshake up to the
// caller's deadline, not longer, on either side.
TEST(SecureChannel, StalledHandshakeEndsAtItsDeadline) {
  for (Protocol protocol : {Protocol::kTls, Protocol::kDtls}) {
    for (Role role : {Role::kClient, Role::kServer}) {
      SCOPED_TRACE(std::string(protocol == Protocol::kTls ? "TLS " : "DTLS ") +
                   (role == Role::kClient ? "client" : "server"));
      VirtualClock clock;
      SocketPair sockets(protocol == Protocol::kDtls);
      RigWait wait(clock, nullptr, sockets.Far());
      Settings settings = role == Role::kClient ? Client(protocol) : Server(protocol);
      std::string why;
      auto channel = Channel::Open(MakeContext(settings, Key()), sockets.Near(), why);
      ASSERT_NE(channel, nullptr) << why;
      EXPECT_FALSE(channel->HandshakeUntil(clock, wait.Fn(), 2'000'000));
      EXPECT_EQ(channel->GetFailure(), Failure::kTimedOut);
      EXPECT_EQ(channel->Problem(), "no answer to the secure handshake (time-out)");
      EXPECT_EQ(clock.NowUs(), 2'000'000u);
    }
  }
}

// Bytes that are not TLS end the handshake; after it, a record that does
// not decrypt ends the session over TCP, while DTLS drops a stray datagram
// and goes on (anyone can send one; it must not end a session).
TEST(SecureChannel, GarbageInsteadOfARecord) {
  const std::string garbage = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  {
    SCOPED_TRACE("TLS, in the handshake");
    VirtualClock clock;
    SocketPair sockets(false);
    RigWait wait(
        clock,
        [&] {
          char room[4096];
          if (recv(sockets.Far(), room, sizeof room, MSG_DONTWAIT) > 0) {
            send(sockets.Far(), garbage.data(), garbage.size(), MSG_NOSIGNAL);
          }
        },
        sockets.Far());
    std::string why;
    auto channel = Channel::Open(MakeContext(Client(), Key()), sockets.Near(), why);
    ASSERT_NE(channel, nullptr) << why;
    EXPECT_FALSE(channel->HandshakeUntil(clock, wait.Fn(), 2'000'000));
    EXPECT_EQ(channel->GetFailure(), Failure::kNotTls) << channel->Problem();
    EXPECT_LT(clock.NowUs(), 1'000'000u);
  }
  {
    SCOPED_TRACE("TLS, after the handshake");
    Rig rig(Client(), Key(), Server(), Key());
    ASSERT_TRUE(rig.Handshake()) << rig.Near().Problem();
    // Looks like an application data record, but is nobody's.
    const uint8_t forged[] = {0x17, 0x03, 0x03, 0x00, 0x20, 1,  2,  3,  4,  5,  6,  7,  8,
                              9,    10,   11,   12,   13,   14, 15, 16, 17, 18, 19, 20, 21,
                              22,   23,   24,   25,   26,   27, 28, 29, 30, 31, 32};
    ASSERT_EQ(send(rig.Sockets().Far(), forged, sizeof forged, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof forged));
    EXPECT_EQ(rig.ReadUntil(1, rig.clock.NowUs() + 1'000'000), "");
    EXPECT_EQ(rig.Near().GetFailure(), Failure::kBadRecord) << rig.Near().Problem();
    EXPECT_EQ(rig.Near().Problem(), "a record did not decrypt");
  }
  {
    SCOPED_TRACE("DTLS, after the handshake");
    Rig rig(Client(Protocol::kDtls), Key(), Server(Protocol::kDtls), Key());
    ASSERT_TRUE(rig.Handshake()) << rig.Near().Problem();
    ASSERT_EQ(send(rig.Sockets().Far(), garbage.data(), garbage.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(garbage.size()));
    EXPECT_EQ(rig.Echo("still here"), "still here");
    EXPECT_EQ(rig.Near().GetFailure(), Failure::kNone);
  }
}

// The end of a session is said to the other side.
TEST(SecureChannel, CloseIsSaidToThePeer) {
  for (Protocol protocol : {Protocol::kTls, Protocol::kDtls}) {
    Rig rig(Client(protocol), Key(), Server(protocol), Key());
    ASSERT_TRUE(rig.Handshake()) << rig.Near().Problem();
    EXPECT_EQ(rig.Echo("x"), "x");
    rig.Near().Close();
    rig.Wait()(rig.Sockets().Near(), POLLIN, rig.clock.NowUs() + 100'000);
    EXPECT_TRUE(rig.Far().Over());
    EXPECT_EQ(rig.Far().Channel().GetFailure(), Failure::kPeerClosed);
  }
}

// DTLS: a record is one message, and a record longer than the room is cut
// to it (the caller sees the message cut short) without spilling into the
// next read.
TEST(SecureChannel, DtlsKeepsMessageBoundaries) {
  Rig rig(Client(Protocol::kDtls), Key(), Server(Protocol::kDtls), Key());
  ASSERT_TRUE(rig.Handshake()) << rig.Near().Problem();
  rig.Far().echo = false;
  const std::string first(300, 'a');
  const std::string second = "second";
  size_t written = 0;
  rig.Far().Channel().Write(reinterpret_cast<const uint8_t*>(first.data()), first.size(), written);
  ASSERT_EQ(written, first.size());
  rig.Far().Channel().Write(reinterpret_cast<const uint8_t*>(second.data()), second.size(),
                            written);
  uint8_t room[100];
  size_t got = 0;
  const uint64_t deadlineUs = rig.clock.NowUs() + 1'000'000;
  std::vector<std::string> read;
  while (read.size() < 2 && rig.clock.NowUs() < deadlineUs) {
    if (rig.Near().Read(room, sizeof room, got) == Channel::Step::kDone) {
      read.emplace_back(reinterpret_cast<char*>(room), got);
      continue;
    }
    rig.Wait()(rig.Near().Fd(), POLLIN, deadlineUs);
  }
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], std::string(100, 'a'));
  EXPECT_EQ(read[1], second);
}

// What cannot make a channel is refused with the reason.
TEST(SecureChannel, RefusesWhatCannotWork) {
  std::string why;
  EXPECT_EQ(secure::Context::Make(Client(), nullptr, why), nullptr);
  EXPECT_EQ(why, "no key");
  Settings dtls13 = Client(Protocol::kDtls);
  dtls13.suites = {Suite::kTls13Aes128GcmSha256};
  EXPECT_EQ(secure::Context::Make(dtls13, Key(), why), nullptr);
  EXPECT_EQ(why, "no DTLS 1.2 cipher suite chosen");
  Settings only12With13Suite = Client();
  only12With13Suite.highest = TlsVersion::k12;
  only12With13Suite.suites = {Suite::kTls13Aes128GcmSha256};
  EXPECT_EQ(secure::Context::Make(only12With13Suite, Key(), why), nullptr);

  auto context = MakeContext(Client(), Key());
  SocketPair udp(true);
  EXPECT_EQ(Channel::Open(context, udp.Near(), why), nullptr);
  EXPECT_EQ(why, "TLS needs a stream socket");
  const int blocking = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(Channel::Open(context, blocking, why), nullptr);
  EXPECT_EQ(why, "the socket blocks; the secure channel needs one that does not");
  NonBlocking(blocking);
  EXPECT_EQ(Channel::Open(context, blocking, why), nullptr);
  EXPECT_EQ(why, "the socket is not connected to its peer");
  close(blocking);
}

}  // namespace
}  // namespace hart::testing
