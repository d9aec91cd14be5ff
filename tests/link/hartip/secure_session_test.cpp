// Secure HART-IP sessions (version 2): the client against the simulator's
// server, in-process over loopback on virtual time. TLS 1.2 with each
// named suite, TLS 1.3, DTLS 1.2; a wrong key; a client in the clear
// against a server with keys and the other way round (statuses 9 and 14,
// refused or let in where the user allows it); a handshake that stalls; a
// client that does not wait for the plain answer.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/hartip_v2.h"
#include "link/exchange.h"
#include "link/hartip/transport.h"
#include "tests/link/hartip/fixture.h"
#include "tests/secure/channel_rig.h"
#include "tests/support/hartip_loopback.h"
#include "tests/support/instrument_identity.h"

namespace hart {
namespace {

using testing::IdentityOf;
using testing::Key;
using testing::LoopbackServer;
using testing::MakeContext;
using testing::Notes;

// Fields not set here keep their defaults. Command3 builds the same configuration again to get the
// identity, so its arguments must match those the Rig gives the server.
sim::InstrumentConfig At(uint8_t pollingAddress, uint8_t lastIdByte) {
  sim::InstrumentConfig c;
  c.pollingAddress = pollingAddress;
  c.deviceId[2] = lastIdByte;
  return c;
}

// An empty suite list puts no limit on the offer. `highest` matters to the TLS rows; the Rig
// leaves it at its default for DTLS.
secure::Settings Side(bool udp, secure::Role role, std::vector<secure::Suite> suites = {},
                      secure::TlsVersion highest = secure::TlsVersion::k13) {
  secure::Settings s;
  s.protocol = udp ? secure::Protocol::kDtls : secure::Protocol::kTls;
  s.role = role;
  s.suites = std::move(suites);
  s.highest = highest;
  return s;
}

// What the client's watch heard: problems, the security of each session,
// warnings.
class SecurityWatch final : public ExchangeDisplay {
 public:
  explicit SecurityWatch(Clock& clock) : clock_(clock) {}
  // No key press ever interrupts an exchange in these tests.
  bool KeyWaiting() override { return false; }
  void LinkProblem(const std::string& problem) override { problems.push_back(problem); }
  void LinkSecurity(const std::string& said) override { security.push_back(said); }
  void LinkWarning(const std::string& warning) override { warnings.push_back(warning); }
  void ShowAttempt(int) override {}
  void ShowReceivedBytes(const char*) override {}
  // Pauses pass on the virtual clock, so they count in the time limits the tests check but cost no
  // real time.
  void Pause(uint32_t pauseMs) override { clock_.SleepMs(pauseMs); }
  std::vector<std::string> problems, security, warnings;

 private:
  Clock& clock_;
};

// The keys of each side; an empty key: that side has none.
struct Keys {
  // Both sides start with the same key, so a default Keys describes a session that opens; each
  // test changes just the fields it is about.
  std::string server = testing::kKeyHex;
  std::string client = testing::kKeyHex;
  bool serverAllowsInsecure = false;
  bool clientAllowsInsecure = false;
  std::vector<secure::Suite> suites;  // the client's offer; empty: all
  secure::TlsVersion highest = secure::TlsVersion::k13;
};

// Fills in the TLS and the DTLS context whichever transport is tested, so `udp` makes no
// difference here. `log` is captured by reference and must outlive the server that gets these
// options.
sim::HartIpServerOptions ServerOptions(bool udp, const Keys& keys, std::vector<std::string>& log) {
  sim::HartIpServerOptions o;
  // With an empty key both contexts keep their default, which is how a server without keys is
  // made.
  if (!keys.server.empty()) {
    auto key = Key(testing::kIdentity, keys.server);
    o.tls = MakeContext(Side(false, secure::Role::kServer), key);
    o.dtls = MakeContext(Side(true, secure::Role::kServer), key);
  }
  (void)udp;
  o.allowInsecure = keys.serverAllowsInsecure;
  o.log = [&log](const std::string& line) { log.push_back(line); };
  return o;
}

// One server with one instrument, and one client aimed at it, sharing a single virtual clock.
// Construction opens no session: a test calls Connect, or lets the first command do it.
struct Rig {
  Rig(bool udp, const Keys& keys)
      : server(clock, {At(0, 0x03)}, ServerOptions(udp, keys, log)),
        dialer(MakePosixDialer(clock, server.Hook())) {
    std::string why;
    // The URL carries the choice between TCP and UDP, so the transport learns it from the parsed
    // address and not from `udp`.
    EXPECT_TRUE(ParseHartIpUrl(server.Url(udp), address, why)) << why;
    HartIpOptions client;
    if (!keys.client.empty()) {
      auto key = Key(testing::kIdentity, keys.client);
      // The version limit goes to the TLS context alone; the DTLS one takes only the suites.
      client.tls = MakeContext(Side(false, secure::Role::kClient, keys.suites, keys.highest), key);
      client.dtls = MakeContext(Side(true, secure::Role::kClient, keys.suites), key);
    }
    client.allowInsecure = keys.clientAllowsInsecure;
    transport = std::make_unique<HartIpTransport>(address, *dialer, clock, client, &notes);
  }

  // Sends command 3 with no request data and room for a 24-byte reply, which is the count the
  // tests then ask of RepliedWith. The buffer is zeroed first, so nothing is left from an earlier
  // call.
  ExchangeResult Command3() {
    reply.assign(24, 0);
    const LinkContext link{*transport, watch};
    return ExchangeCommand(link, nullptr, 0, reply.data(), 24, IdentityOf(At(0, 0x03)), 3);
  }
  // True if the words stand anywhere within a single line; words spread over two lines do not
  // match.
  bool Logged(const std::string& words) const {
    for (const std::string& line : log) {
      if (line.find(words) != std::string::npos) return true;
    }
    return false;
  }

  // The order of the members matters. The clock and the log come before the server that is built
  // with them, and the transport comes last, so it is destroyed before the dialer, clock and notes
  // it was given.
  VirtualClock clock{1'000'000};
  std::vector<std::string> log;  // the server's
  LoopbackServer server;
  std::unique_ptr<NetDialer> dialer;
  HartIpAddress address;
  Notes notes;
  SecurityWatch watch{clock};
  std::vector<uint8_t> reply;
  std::unique_ptr<HartIpTransport> transport;
};

// A row fixes what the client offers and names the exact version and suite expected. The same text
// must turn up in four places: the transport, the watch, the server's log and the trace notes.
TEST(SecureSessionTest, EachVersionAndSuiteCarriesTheSessionAndSaysSo) {
  struct Row {
    const char* name;
    bool udp;
    std::vector<secure::Suite> suites;
    secure::TlsVersion highest;
    const char* security;
  };
  // The TLS 1.2 rows offer a single suite, so the server has no other to pick. The first and last
  // rows offer all and pin down which one is chosen.
  const Row rows[] = {
      {"TLS 1.3", false, {}, secure::TlsVersion::k13, "TLS 1.3, TLS_AES_128_GCM_SHA256"},
      {"TLS 1.2 GCM",
       false,
       {secure::Suite::kPskAes128GcmSha256},
       secure::TlsVersion::k12,
       "TLS 1.2, PSK-AES128-GCM-SHA256"},
      {"TLS 1.2 CCM",
       false,
       {secure::Suite::kPskAes128Ccm},
       secure::TlsVersion::k12,
       "TLS 1.2, PSK-AES128-CCM"},
      {"TLS 1.2 CBC-SHA256",
       false,
       {secure::Suite::kPskAes128CbcSha256},
       secure::TlsVersion::k12,
       "TLS 1.2, PSK-AES128-CBC-SHA256"},
      {"DTLS 1.2", true, {}, secure::TlsVersion::k13, "DTLS 1.2, PSK-AES128-GCM-SHA256"},
  };
  // Every row gets a Rig of its own, so logs, notes and sessions of one row cannot satisfy the
  // checks of the next.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Keys keys;
    keys.suites = row.suites;
    keys.highest = row.highest;
    Rig rig(row.udp, keys);
    ASSERT_TRUE(rig.transport->Connect(rig.watch)) << rig.transport->Problem();
    EXPECT_EQ(rig.transport->SessionVersion(), hartip::kVersion2);
    EXPECT_EQ(rig.transport->Security(), row.security);
    ASSERT_FALSE(rig.watch.security.empty());
    EXPECT_EQ(rig.watch.security.back(), row.security);
    EXPECT_TRUE(rig.watch.warnings.empty());

    // Three exchanges over one Connect show that the secure session goes on working after its
    // first message.
    for (int k = 0; k < 3; ++k) {
      const ExchangeResult r = rig.Command3();
      ASSERT_TRUE(r.RepliedWith(24)) << rig.transport->Problem();
    }
    EXPECT_EQ(rig.server.Loop().At(0).Heard().back().command, 3);
    // The server logs the session's version and suite.
    EXPECT_TRUE(rig.Logged(std::string("HART-IP version 2, ") + row.security));
    // The trace's notes say the messages went inside the secure session.
    EXPECT_TRUE(rig.notes.Received(std::string("secure session: ") + row.security));

    // Close acts on the client's side; the server must be given a turn with Settle before its
    // session count can drop to 0.
    rig.transport->Close();
    rig.server.Settle();
    EXPECT_EQ(rig.server.Server().SessionCount(), 0u);
  }
}

// The parameter is `udp`: false runs a test over TCP, true over UDP.
class SecureSessionPerTransport : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Transports, SecureSessionPerTransport, ::testing::Values(false, true),
                         testing::TcpOrUdp);

TEST_P(SecureSessionPerTransport, AWrongKeyIsSaidAtOnceAndTheServerGoesOn) {
  Keys keys;
  // Just the client's key differs; the server keeps the default one.
  keys.client = testing::kOtherKeyHex;
  Rig rig(GetParam(), keys);
  const uint64_t beforeUs = rig.clock.NowUs();
  EXPECT_FALSE(rig.transport->Connect(rig.watch));
  // A search with rfind from position 0 can match only at the start, so this asks whether the
  // problem begins with these words, whatever follows them.
  EXPECT_EQ(rig.transport->Problem().rfind("the key was refused", 0), 0u)
      << rig.transport->Problem();
  // Less than one second of virtual time may pass, so the refusal has to come out of the handshake
  // and not from waiting for a time-out.
  EXPECT_LT(rig.clock.NowUs() - beforeUs, 1'000'000u);
  EXPECT_TRUE(rig.Logged("the key was refused"));
  rig.server.Settle();
  EXPECT_EQ(rig.server.Server().SessionCount(), 0u);

  // The server still serves a client with the right key.
  Rig good(GetParam(), Keys{});
  ASSERT_TRUE(good.transport->Connect(good.watch)) << good.transport->Problem();
}

// Keys on one side only, over four cases. Without permission the session is refused and the
// problem text says why; with permission it opens as version 1. A warning is due only when the
// client had a key and gave up security, not when it was in the clear from the start.
TEST_P(SecureSessionPerTransport, SessionsInTheClearAreRefusedOrLetInAsEachSideAllows) {
  struct Row {
    const char* name;
    Keys keys;
    bool opens;
    uint8_t version;        // of the session opened
    const char* problem;    // when it does not open
    bool warned;            // the client said it fell back
    const char* serverLog;  // a line of the server's, "" for none wanted
  };
  // The four variants are copies that differ by one field: an emptied key makes the refused case,
  // and the other side's permission turns it into the allowed one.
  Keys clientInClear;
  clientInClear.client = "";
  Keys clientInClearAllowed = clientInClear;
  clientInClearAllowed.serverAllowsInsecure = true;
  Keys serverWithoutKeys;
  serverWithoutKeys.server = "";
  Keys serverWithoutKeysAllowed = serverWithoutKeys;
  serverWithoutKeysAllowed.clientAllowsInsecure = true;
  const Row rows[] = {
      {"a client in the clear, a server with keys", clientInClear, false, 0,
       "session refused: HART-IP version not supported (the server speaks version 2 at most)",
       false, ""},
      {"the same, the server allowing it", clientInClearAllowed, true, 1, "", false,
       "HART-IP version 1, in the clear"},
      {"a client with a key, a server without (status 9)", serverWithoutKeys, false, 0,
       "session refused: security not initialised (the server has no keys)", false, ""},
      {"the same, the client allowing the fallback", serverWithoutKeysAllowed, true, 1, "", true,
       ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(GetParam(), row.keys);
    EXPECT_EQ(rig.transport->Connect(rig.watch), row.opens) << rig.transport->Problem();
    if (row.opens) {
      EXPECT_EQ(rig.transport->SessionVersion(), row.version);
      // An empty text is how the transport reports a session in the clear.
      EXPECT_EQ(rig.transport->Security(), "");
      ASSERT_TRUE(rig.Command3().RepliedWith(24));
    } else {
      EXPECT_EQ(rig.transport->Problem(), row.problem);
    }
    // Checked in both directions, so a warning in a row that expects none fails as well.
    EXPECT_EQ(!rig.watch.warnings.empty(), row.warned);
    if (row.warned) {
      EXPECT_EQ(rig.watch.warnings.back(),
                "insecure session: the server cannot open a secure one (security not "
                "initialised (the server has no keys)); HART-IP version 1 in the clear, as "
                "--allow-insecure allows");
    }
    if (*row.serverLog != '\0') {
      EXPECT_TRUE(rig.Logged(row.serverLog));
    }
  }
}

// A server of another make that does not speak version 2 answers the
// initiate with status 14 in its own version 1 header.
TEST_P(SecureSessionPerTransport, Status14FromAVersion1ServerIsSaidOrFallenBackFrom) {
  // The server has no keys in either pass; what changes is whether the client may fall back.
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "fallback allowed" : "fallback not allowed");
    Keys keys;
    keys.server = "";
    keys.clientAllowsInsecure = allowed;
    Rig rig(GetParam(), keys);
    // Must be in place before Connect, since the message it rewrites is the answer to the Session
    // Initiate.
    rig.server.Server().SetOutgoingFilter([](std::vector<uint8_t>& m) {
      // Matches the refusal alone: at least a full header of 8 bytes, version 2, a Session
      // Initiate, status 9. It leaves as version 1 with status 14. Answers within the version 1
      // fallback session do not match and pass unchanged.
      if (m.size() >= 8 && m[0] == 2 && m[2] == 0 &&
          m[3] == hartip::kStatusSecurityNotInitialised) {
        m[0] = 1;
        m[3] = hartip::kStatusVersionNotSupported;
      }
      return true;
    });
    EXPECT_EQ(rig.transport->Connect(rig.watch), allowed);
    if (allowed) {
      EXPECT_EQ(rig.transport->SessionVersion(), 1);
      // Exactly one: the fallback is announced once, not again for a later step of the same
      // connect.
      ASSERT_EQ(rig.watch.warnings.size(), 1u);
      EXPECT_NE(rig.watch.warnings[0].find("HART-IP version not supported"), std::string::npos);
    } else {
      EXPECT_EQ(rig.transport->Problem(),
                "session refused: HART-IP version not supported (the server speaks version 1 at "
                "most)");
    }
  }
}

// A raw client: the plain Session Initiate of version 2 on its own socket.
struct RawClient {
  RawClient(LoopbackServer& server, bool udp) {
    fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server.Port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This returns without the server having run: the kernel completes a TCP connection to a
    // listening socket by itself, and for UDP connect merely sets the peer.
    EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  }
  ~RawClient() { close(fd); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  // Builds the message without sending it, so a test can put more bytes behind it.
  std::vector<uint8_t> Initiate() const {
    hartip::Header h;
    h.id = hartip::MessageId::kSessionInitiate;
    h.sequence = 1;
    uint8_t body[hartip::kSessionInitiateBodySize];
    hartip::EncodeSessionInitiate(hartip::SessionInitiate{hartip::kPrimaryMaster, 60'000}, body);
    return hartip::EncodeMessageV2(h, body, sizeof body);
  }
  int fd = -1;
};

TEST(SecureSessionTest, AHandshakeThatStallsHoldsItsSessionForABoundedTimeOnly) {
  Keys keys;
  Rig rig(false, keys);
  RawClient raw(rig.server, false);
  const std::vector<uint8_t> initiate = raw.Initiate();
  ASSERT_EQ(send(raw.fd, initiate.data(), initiate.size(), 0),
            static_cast<ssize_t>(initiate.size()));
  // The server runs in this thread and the raw socket blocks, so without a turn for the server
  // here the recv below would wait for ever.
  rig.server.Settle();
  uint8_t answer[64];
  // At least the 8 header bytes must have come, since the version at index 0 and the status at
  // index 3 are read next.
  ASSERT_GE(recv(raw.fd, answer, sizeof answer, 0), 8);
  EXPECT_EQ(answer[0], hartip::kVersion2);
  EXPECT_EQ(answer[3], hartip::kStatusSuccess);
  // The session already counts after the plain answer, before any handshake, so a silent client
  // does occupy a place.
  EXPECT_EQ(rig.server.Server().SessionCount(), 1u);
  // No ClientHello ever comes: the server lets the session go after its
  // handshake time-out, and says why.
  const uint64_t startUs = rig.clock.NowUs();
  // The loop ends when the connection is gone or after 10 seconds of virtual time, so a server
  // that never lets go fails the checks below and does not hang the test.
  while (rig.server.Server().ConnectionCount() > 0 && rig.clock.NowUs() < startUs + 10'000'000) {
    // Waits until the server next has something to do, cut off at the 10-second limit.
    rig.server.Wait(-1, 0, std::min(rig.server.Server().NextDueUs(), startUs + 10'000'000));
  }
  EXPECT_EQ(rig.server.Server().ConnectionCount(), 0u);
  // The connection must be gone within 2.1 seconds of virtual time, counted from after the plain
  // answer was read.
  EXPECT_LE(rig.clock.NowUs() - startUs, 2'100'000u);
  EXPECT_TRUE(rig.Logged("the handshake did not end in time"));
}

TEST(SecureSessionTest, AClientThatDoesNotWaitForThePlainAnswerIsDropped) {
  Keys keys;
  Rig rig(false, keys);
  RawClient raw(rig.server, false);
  std::vector<uint8_t> bytes = raw.Initiate();
  // A ClientHello's first bytes right behind the initiate.
  bytes.insert(bytes.end(), {0x16, 0x03, 0x01, 0x00, 0x40});
  // A single send puts the extra bytes directly behind the initiate, before the client could have
  // read any answer.
  ASSERT_EQ(send(raw.fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  rig.server.Settle();
  rig.server.Settle();
  EXPECT_EQ(rig.server.Server().ConnectionCount(), 0u);
  EXPECT_TRUE(rig.Logged("bytes after the Session Initiate"));
}

TEST(SecureSessionTest, TheTraceOfASecureSessionHoldsNoKey) {
  Rig rig(false, Keys{});
  // There is no Connect before this: the exchange opens the session itself, so the notes cover the
  // handshake too.
  ASSERT_TRUE(rig.Command3().RepliedWith(24));
  rig.transport->Close();
  for (const auto* notes : {&rig.notes.sentNotes, &rig.notes.receivedNotes}) {
    for (const std::string& note : *notes) {
      // Looks for the key as the exact hex text the test was configured with, in the notes of both
      // directions and then in the server's log.
      EXPECT_EQ(note.find(testing::kKeyHex), std::string::npos) << note;
    }
  }
  for (const std::string& line : rig.log) {
    EXPECT_EQ(line.find(testing::kKeyHex), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace hart
