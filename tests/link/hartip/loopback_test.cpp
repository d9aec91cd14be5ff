// The HART-IP client against the simulator's HART-IP server, in-process
// over loopback on both transports, on virtual time: sessions, exchanges
// through the one attempt loop, keep-alive, the server closing, going away
// and coming back, damaged answers, errors, time-outs, and the I/O system's
// command 77 with its delayed responses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/frame.h"
#include "link/exchange.h"
#include "link/fixed_current.h"
#include "link/hartip/transport.h"
#include "tests/link/hartip/fixture.h"
#include "tests/support/hartip_loopback.h"
#include "tests/support/instrument_identity.h"

namespace hart {
namespace {

using testing::IdentityOf;
using testing::LoopbackServer;
using testing::Notes;
using testing::Watch;

sim::InstrumentConfig At(uint8_t pollingAddress, uint8_t lastIdByte) {
  sim::InstrumentConfig c;
  c.pollingAddress = pollingAddress;
  c.deviceId[2] = lastIdByte;
  return c;
}

struct Rig {
  explicit Rig(bool udp, const std::string& path = "", sim::HartIpServerOptions options = {},
               HartIpOptions client = {})
      : server(clock, {At(0, 0x03), At(5, 0x05)}, std::move(options)),
        dialer(MakePosixDialer(clock, server.Hook())) {
    std::string why;
    EXPECT_TRUE(ParseHartIpUrl(server.Url(udp, path), address, why)) << why;
    transport = std::make_unique<testing::PortUnderTest>(address, *dialer, clock, client, &notes);
  }

  // Command 3 to the instrument at polling address `at` (0 or 5) through
  // the exchange's attempt loop.
  ExchangeResult Command3(uint8_t at = 0) {
    const DeviceIdentity device = IdentityOf(At(at, at == 0 ? 0x03 : 0x05));
    reply.assign(24, 0);
    const LinkContext link{*transport, watch};
    const ExchangeResult result = ExchangeCommand(link, nullptr, 0, reply.data(), 24, device, 3);
    session.responseCode = result.ResponseCode();
    session.deviceStatus = result.DeviceStatus();
    return result;
  }
  // One transaction of command 0 to polling address `at`.
  LinkResult Command0(uint8_t at) {
    const size_t n =
        BuildShortRequest(session.txFrame, sizeof session.txFrame, 5, at, 0, nullptr, 0);
    return transport->Transact(session.txFrame, static_cast<uint8_t>(n), watch).link;
  }

  VirtualClock clock{1'000'000};
  LoopbackServer server;
  std::unique_ptr<NetDialer> dialer;
  HartIpAddress address;
  Notes notes;
  Watch watch{clock};
  testing::NetSession session;
  std::vector<uint8_t> reply;
  std::unique_ptr<testing::PortUnderTest> transport;
};

class LoopbackTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Transports, LoopbackTest, ::testing::Values(false, true),
                         testing::TcpOrUdp);

TEST_P(LoopbackTest, ASessionAndExchangesWithTheInstrumentsAtTheirAddresses) {
  Rig rig(GetParam());
  ASSERT_TRUE(rig.transport->Connect(rig.watch)) << rig.transport->Problem();
  EXPECT_EQ(rig.server.Server().SessionCount(), 1u);
  EXPECT_EQ(rig.transport->InactivityTimerMs(), 60'000u);

  for (const uint8_t at : {uint8_t{0}, uint8_t{5}}) {
    SCOPED_TRACE(static_cast<int>(at));
    const ExchangeResult r = rig.Command3(at);
    ASSERT_TRUE(r.RepliedWith(24)) << r.Value();
    EXPECT_EQ(rig.watch.attempts, 1);
    EXPECT_EQ(rig.session.responseCode, 0);
  }
  // The same commands reached the instruments as on the line.
  EXPECT_EQ(rig.server.Loop().At(0).Heard().back().command, 3);
  EXPECT_EQ(rig.server.Loop().At(1).Heard().back().command, 3);

  // An address nobody answers is said by the server at once.
  const uint64_t beforeUs = rig.clock.NowUs();
  EXPECT_EQ(rig.Command0(7), kLinkNoReply);
  EXPECT_EQ(rig.clock.NowUs(), beforeUs);
  EXPECT_TRUE(rig.notes.Received("error message, status 35: no instrument answered"));
  EXPECT_EQ(rig.transport->Problem(), "");
  EXPECT_EQ(rig.transport->SessionsOpened(), 1);

  rig.transport->Close();
  rig.server.Settle();
  EXPECT_EQ(rig.server.Server().SessionCount(), 0u);
}

TEST_P(LoopbackTest, KeepAliveHoldsAnIdleSessionThatWouldOtherwiseEnd) {
  HartIpOptions client;
  client.inactivityTimerMs = 2'000;
  Rig rig(GetParam(), "", {}, client);
  ASSERT_TRUE(rig.Command3().RepliedWith(24));
  // Ten seconds idle, the idle work done whenever it falls due.
  const uint64_t endUs = rig.clock.NowUs() + 10'000'000;
  int keepAlives = 0;
  while (rig.clock.NowUs() < endUs) {
    const uint64_t dueUs = std::min(rig.transport->IdleDueUs(), endUs);
    rig.server.Wait(-1, 0, dueUs);
    const size_t sent = rig.notes.sentNotes.size();
    rig.transport->ServiceIdle(rig.watch);
    if (rig.notes.sentNotes.size() > sent) ++keepAlives;
    rig.server.Settle();
  }
  EXPECT_GE(keepAlives, 9);
  EXPECT_TRUE(rig.notes.Received("Keep Alive answered"));
  ASSERT_TRUE(rig.Command3().RepliedWith(24));
  EXPECT_EQ(rig.transport->SessionsOpened(), 1);

  // Left alone past its timer, the server ends it; the next exchange opens
  // a new one by itself, with no attempt lost.
  rig.server.Wait(-1, 0, rig.clock.NowUs() + 2'500'000);
  ASSERT_TRUE(rig.Command3().RepliedWith(24));
  EXPECT_EQ(rig.watch.attempts, 1);
  EXPECT_EQ(rig.transport->SessionsOpened(), 2);
}

TEST_P(LoopbackTest, TheServerClosingTheSessionCostsAtMostOneAttempt) {
  Rig rig(GetParam());
  ASSERT_TRUE(rig.Command3().RepliedWith(24));
  rig.server.Server().CloseAllSessions();
  const ExchangeResult r = rig.Command3();
  ASSERT_TRUE(r.RepliedWith(24));
  EXPECT_LE(rig.watch.attempts, 2);
  EXPECT_EQ(rig.transport->SessionsOpened(), 2);
  EXPECT_EQ(rig.server.Server().SessionCount(), 1u);
}

TEST_P(LoopbackTest, AServerThatWentAwayIsNoReplyAndItsRestartIsFoundByTheNextExchange) {
  Rig rig(GetParam());
  ASSERT_TRUE(rig.Command3().RepliedWith(24));
  rig.server.Stop();
  const ExchangeResult gone = rig.Command3();
  EXPECT_TRUE(gone.NoReply());
  EXPECT_EQ(rig.transport->Problem(), "connection refused");

  rig.server.Restart();
  const ExchangeResult back = rig.Command3();
  ASSERT_TRUE(back.RepliedWith(24)) << rig.transport->Problem();
  EXPECT_EQ(rig.transport->Problem(), "");
  EXPECT_EQ(rig.watch.problems.back(), "");
  EXPECT_GE(rig.transport->SessionsOpened(), 2);
}

// One answer damaged on its way out of the server. Over TCP the attempt
// loop tries again and takes the next reply; over UDP a message the client
// refuses is made good by its own sending again within the attempt, while a
// wrong check byte is the line's checks' to refuse.
TEST_P(LoopbackTest, AReplyWithAWrongSequenceLengthOrCheckByteIsRefused) {
  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* refusal;  // in the message's note, or the checks' verdict
    int udpAttempts;
  };
  const Row rows[] = {
      {"sequence number", [](std::vector<uint8_t>& m) { m[5] ^= 0x40; }, "not the request's", 1},
      {"frame longer than its byte count",
       [](std::vector<uint8_t>& m) {
         m.push_back(0x00);
         m[7] = static_cast<uint8_t>(m.size());
       },
       "whose frame's byte count makes", 1},
      {"check byte", [](std::vector<uint8_t>& m) { m.back() ^= 0x01; }, "check byte wrong", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(GetParam());
    ASSERT_TRUE(rig.transport->Connect(rig.watch));
    bool damaged = false;
    rig.server.Server().SetOutgoingFilter([&](std::vector<uint8_t>& m) {
      const bool reply = m.size() > 8 && m[1] == 1 && m[2] == 3;
      if (reply && !damaged) {
        row.damage(m);
        damaged = true;
      }
      return true;
    });
    const ExchangeResult r = rig.Command3();
    ASSERT_TRUE(r.RepliedWith(24));
    EXPECT_EQ(rig.watch.attempts, GetParam() ? row.udpAttempts : 2);
    bool said = rig.notes.Received(row.refusal);
    for (const std::string& v : rig.notes.verdicts) said = said || v == row.refusal;
    EXPECT_TRUE(said);
    EXPECT_EQ(rig.transport->SessionsOpened(), 1);
  }
}

TEST_P(LoopbackTest, NoAnswerEndsEachAttemptAtTheReplyTimeOut) {
  HartIpOptions client;
  client.replyTimeoutMs = 500;
  Rig rig(GetParam(), "", {}, client);
  ASSERT_TRUE(rig.transport->Connect(rig.watch));
  rig.server.Server().SetOutgoingFilter([](std::vector<uint8_t>& m) { return m[2] != 3; });
  const uint64_t startUs = rig.clock.NowUs();
  EXPECT_EQ(rig.Command0(0), kLinkNoReply);
  EXPECT_EQ(rig.clock.NowUs() - startUs, 500'000u);
  EXPECT_EQ(rig.transport->Problem(), "no answer within 500 ms (time-out)");
  EXPECT_EQ(rig.watch.problems.back(), rig.transport->Problem());
}

TEST_P(LoopbackTest, AllSessionsInUseIsSaidInWords) {
  sim::HartIpServerOptions options;
  options.maxSessions = 1;
  Rig rig(GetParam(), "", options);
  auto other = std::make_unique<HartIpTransport>(rig.address, *rig.dialer, rig.clock);
  ASSERT_TRUE(other->Connect(rig.watch));
  EXPECT_FALSE(rig.transport->Connect(rig.watch));
  EXPECT_EQ(rig.transport->Problem(), "session refused: all sessions in use");
  // The other one's session goes on undisturbed.
  testing::NetSession session;
  const size_t n = BuildShortRequest(session.txFrame, sizeof session.txFrame, 5, 0, 0, nullptr, 0);
  EXPECT_EQ(LinkOutcome(other->Transact(session.txFrame, static_cast<uint8_t>(n), rig.watch).link),
            kLinkReceived);
}

TEST_P(LoopbackTest, ThroughAnIoSystemTheChannelBehavesLikeAMultiDropLoop) {
  sim::HartIpServerOptions options;
  options.ioSystem = true;
  Rig rig(GetParam(), "/0/0", options);
  EXPECT_EQ(LinkOutcome(rig.Command0(0)), kLinkReceived);
  EXPECT_EQ(LinkOutcome(rig.Command0(5)), kLinkReceived);
  ASSERT_TRUE(rig.Command3(5).RepliedWith(24));
  EXPECT_EQ(rig.server.Loop().At(1).Heard().back().command, 3);

  // An absent sub-device: the I/O system's outer error, no reply, as soon
  // as the I/O system answers, nowhere near the time-out.
  const uint64_t beforeUs = rig.clock.NowUs();
  EXPECT_EQ(rig.Command0(9), kLinkNoReply);
  EXPECT_LT(rig.clock.NowUs() - beforeUs, 100'000u);
  ASSERT_FALSE(rig.notes.verdicts.empty());
  EXPECT_NE(rig.notes.verdicts.back().find("could not reach the sub-device"), std::string::npos);
}

TEST_P(LoopbackTest, TheIoSystemsDelayedResponsesAreRepeatedUntilTheReply) {
  sim::HartIpServerOptions options;
  options.ioSystem = true;
  Rig rig(GetParam(), "/0/0", options);
  ASSERT_TRUE(rig.transport->Connect(rig.watch));
  rig.server.Server().SetDelayedResponses(3);
  const ExchangeResult r = rig.Command3(0);
  ASSERT_TRUE(r.RepliedWith(24));
  EXPECT_EQ(rig.watch.attempts, 1);
  int delayed = 0;
  for (const std::string& v : rig.notes.verdicts) {
    if (v.find("delayed response") != std::string::npos) ++delayed;
  }
  EXPECT_EQ(delayed, 3);
  // The instrument heard the command once.
  EXPECT_EQ(rig.server.Loop().At(0).Heard().size(), 1u);
}

TEST_P(LoopbackTest, AServerThatIsNoIoSystemIsSaidSoAtStart) {
  Rig rig(GetParam(), "/0/0");
  EXPECT_FALSE(rig.transport->Connect(rig.watch));
  EXPECT_EQ(rig.transport->Problem(), "not an I/O system: the server does not answer command 74");
  EXPECT_EQ(rig.watch.problems.back(), rig.transport->Problem());
}

TEST_P(LoopbackTest, AChannelThatDoesNotExistIsNoReply) {
  sim::HartIpServerOptions options;
  options.ioSystem = true;
  Rig rig(GetParam(), "/0/3", options);
  EXPECT_EQ(rig.Command0(0), kLinkNoReply);
  EXPECT_TRUE(rig.transport->SessionOpen());
}

// The exit from fixed current mode over HART-IP gets every one of its
// attempts, the last waited out whole: answers lost on the way cost an
// attempt each, and the one that comes in the last attempt is taken.
TEST(HartIpLoopback, TheExitFromFixedCurrentModeGetsItsFullAttempts) {
  Rig rig(false);
  int dropped = 0;
  rig.server.Server().SetOutgoingFilter([&dropped](std::vector<uint8_t>& message) {
    // A Token-Passing PDU's answer to command 40 (the frame's command byte
    // after the header, delimiter and long address).
    const bool exitAnswer = message.size() > 14 && message[1] == 1 && message[2] == 3 &&
                            message[8] == kLongReplyDelimiter && message[14] == 40;
    if (exitAnswer && dropped < 2) {
      ++dropped;
      return false;
    }
    return true;
  });
  FixedCurrentGuard guard(LinkContext{*rig.transport, rig.watch}, IdentityOf(At(0, 0x03)));
  guard.Entering();
  EXPECT_TRUE(guard.LeaveNow(3));
  EXPECT_EQ(dropped, 2);
  EXPECT_FALSE(guard.MayBeFixed());
}

}  // namespace
}  // namespace hart
