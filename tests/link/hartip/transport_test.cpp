// The HART-IP client against a scripted peer of the test's own, on virtual
// time: what it sends, how it takes answers apart, and every answer it must
// refuse, including those the simulator's server would never send.
#include "link/hartip/transport.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "link/poll.h"
#include "platform/signals.h"
#include "tests/link/hartip/fixture.h"
#include "tests/link/hartip/scripted_peer.h"
#include "tests/link/line_fixture.h"

namespace hart {
namespace {

using hartip::Header;
using hartip::MessageId;
using hartip::MessageType;
using testing::GoodReply;
using testing::Message;
using testing::Notes;
using testing::ScriptedPeer;
using testing::Watch;
using Outgoing = ScriptedPeer::Outgoing;

constexpr uint64_t kTimeoutUs = 3'000'000;

// Answers every request frame as an instrument at any address would.
std::vector<uint8_t> Instrument(const std::vector<uint8_t>& frame) {
  return GoodReply(frame, 0, 0x00, {1, 2, 3, 4}, 0);
}

struct Rig {
  explicit Rig(bool udp = false, const std::string& path = "") {
    std::string why;
    const std::string url = std::string(udp ? "hartip+udp" : "hartip") + "://127.0.0.1" + path;
    EXPECT_TRUE(ParseHartIpUrl(url, address, why)) << why;
    peer.responder = Instrument;
    transport =
        std::make_unique<testing::PortUnderTest>(address, *dialer, clock, HartIpOptions{}, &notes);
  }

  // Command 3 to the long address 26 05 01 02 03, with five preambles.
  LinkResult Command3() {
    const uint8_t instrument[5] = {0xA6, 0x05, 0x01, 0x02, 0x03};
    length =
        BuildLongRequest(session.txFrame, sizeof session.txFrame, 5, instrument, 3, nullptr, 0);
    return Take(transport->Transact(session.txFrame, static_cast<uint8_t>(length), watch));
  }
  // What came back, kept in `session` for a look.
  LinkResult Take(const Received& got) {
    std::copy(got.data, got.data + got.Characters(), session.rxData);
    std::copy(got.status, got.status + got.Characters(), session.rxStatus);
    return got.link;
  }
  std::vector<uint8_t> Frame() const {
    return std::vector<uint8_t>(session.txFrame + 5, session.txFrame + length);
  }
  std::vector<uint8_t> Received(LinkResult r) const {
    return std::vector<uint8_t>(session.rxData, session.rxData + LinkCharacters(r));
  }
  std::vector<ScriptedPeer::Heard> HeardPdus() const {
    std::vector<ScriptedPeer::Heard> pdus;
    for (const auto& h : peer.heard) {
      if (h.header.id == MessageId::kTokenPassingPdu) pdus.push_back(h);
    }
    return pdus;
  }

  VirtualClock clock{1'000'000};
  ScriptedPeer peer{clock};
  std::unique_ptr<NetDialer> dialer = peer.Dialer();
  HartIpAddress address;
  Notes notes;
  Watch watch{clock};
  testing::LineSession session;
  size_t length = 0;
  std::unique_ptr<testing::PortUnderTest> transport;
};

// The line's picture of a reply: two preambles, then the frame.
std::vector<uint8_t> AsOnTheLine(const std::vector<uint8_t>& frame) {
  std::vector<uint8_t> bytes(frame.size() + 2, kPreamble);
  std::copy(frame.begin(), frame.end(), bytes.begin() + 2);
  return bytes;
}

class TransportTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Transports, TransportTest, ::testing::Values(false, true),
                         testing::TcpOrUdp);

TEST_P(TransportTest, ASessionAsPrimaryMasterThenTheFrameWithoutPreamblesAndItsReply) {
  Rig rig(GetParam());
  const uint64_t startUs = rig.clock.NowUs();
  const LinkResult r = rig.Command3();

  ASSERT_EQ(rig.peer.heard.size(), 2u);
  const ScriptedPeer::Heard& initiate = rig.peer.heard[0];
  EXPECT_EQ(initiate.header.id, MessageId::kSessionInitiate);
  EXPECT_EQ(initiate.header.type, MessageType::kRequest);
  hartip::SessionInitiate asked;
  ASSERT_TRUE(hartip::ParseSessionInitiate(initiate.body.data(), initiate.body.size(), asked));
  EXPECT_EQ(asked.masterType, hartip::kPrimaryMaster);
  EXPECT_EQ(asked.inactivityTimerMs, 60'000u);

  const ScriptedPeer::Heard& pdu = rig.peer.heard[1];
  EXPECT_EQ(pdu.header.id, MessageId::kTokenPassingPdu);
  EXPECT_EQ(pdu.header.sequence, static_cast<uint16_t>(initiate.header.sequence + 1));
  EXPECT_EQ(pdu.body, rig.Frame());
  // Over UDP the session talks to the port that answered its initiate.
  EXPECT_EQ(pdu.toPort, GetParam() ? rig.peer.udpSessionPort : ScriptedPeer::kServerPort);

  EXPECT_EQ(LinkOutcome(r), kLinkReceived);
  EXPECT_EQ(rig.Received(r), AsOnTheLine(Instrument(rig.Frame())));
  for (size_t i = 0; i < LinkCharacters(r); ++i) EXPECT_EQ(rig.session.rxStatus[i], 0);
  // No tick window: the reply is taken when it comes.
  EXPECT_EQ(rig.clock.NowUs() - startUs, rig.peer.turnaroundUs);
  EXPECT_EQ(rig.transport->Problem(), "");
  EXPECT_EQ(rig.transport->SessionsOpened(), 1);
}

TEST_P(TransportTest, TheServersInactivityTimerIsTakenAndKeptAliveWhileIdle) {
  Rig rig(GetParam());
  rig.peer.initiateStatus = hartip::kStatusTimerAdjusted;
  rig.peer.timerGivenMs = 8'000;
  ASSERT_EQ(LinkOutcome(rig.Command3()), kLinkReceived);
  EXPECT_EQ(rig.transport->InactivityTimerMs(), 8'000u);

  // Idle: a Keep Alive is due halfway through the timer counted from the
  // last request, not before.
  const uint64_t dueUs = rig.transport->IdleDueUs();
  EXPECT_EQ(dueUs, rig.peer.heard.back().atUs + 4'000'000);
  rig.clock.SleepUntilUs(dueUs - 1);
  rig.transport->ServiceIdle(rig.watch);
  EXPECT_EQ(rig.peer.heard.size(), 2u);
  rig.clock.SleepUntilUs(dueUs);
  rig.transport->ServiceIdle(rig.watch);
  ASSERT_EQ(rig.peer.heard.size(), 3u);
  EXPECT_EQ(rig.peer.heard[2].header.id, MessageId::kKeepAlive);

  // Its answer is taken by the next look, and the session goes on.
  rig.clock.AdvanceMs(100);
  rig.transport->ServiceIdle(rig.watch);
  EXPECT_TRUE(rig.notes.Received("Keep Alive answered"));
  ASSERT_EQ(LinkOutcome(rig.Command3()), kLinkReceived);
  EXPECT_EQ(rig.transport->SessionsOpened(), 1);
}

TEST_P(TransportTest, ASessionQuietForItsWholeTimerIsReplacedBeforeTheRequest) {
  Rig rig(GetParam());
  rig.peer.timerGivenMs = 5'000;
  ASSERT_EQ(LinkOutcome(rig.Command3()), kLinkReceived);
  rig.clock.AdvanceMs(5'000);
  ASSERT_EQ(LinkOutcome(rig.Command3()), kLinkReceived);
  EXPECT_EQ(rig.transport->SessionsOpened(), 2);
  EXPECT_EQ(rig.HeardPdus().size(), 2u);
}

TEST_P(TransportTest, RefusedSessionsSaySoInWordsAndSendNoRequest) {
  struct Row {
    uint8_t status;
    const char* words;
  };
  const Row rows[] = {
      {hartip::kStatusAllSessionsInUse, "session refused: all sessions in use"},
      {hartip::kStatusVersionNotSupported,
       "session refused: HART-IP version not supported (the server speaks version 1 at most)"},
      {hartip::kStatusMasterTypeNotSupported, "session refused: master type not supported"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.words);
    Rig rig(GetParam());
    rig.peer.initiateStatus = row.status;
    EXPECT_EQ(rig.Command3(), kLinkNoReply);
    EXPECT_EQ(rig.transport->Problem(), row.words);
    ASSERT_FALSE(rig.watch.problems.empty());
    EXPECT_EQ(rig.watch.problems.back(), row.words);
    EXPECT_TRUE(rig.HeardPdus().empty());
    EXPECT_FALSE(rig.transport->SessionOpen());
  }
}

TEST(HartIpTransportTest, AServerOfAnotherVersionIsReportedAsSuch) {
  Rig rig;
  rig.peer.meddle = [](const Header& request, Outgoing answer) {
    if (request.id == MessageId::kSessionInitiate) {
      answer.bytes[0] = 2;  // its own version's header
      answer.bytes[3] = hartip::kStatusVersionNotSupported;
    }
    return std::vector<Outgoing>{answer};
  };
  EXPECT_EQ(rig.Command3(), kLinkNoReply);
  EXPECT_EQ(rig.transport->Problem(),
            "session refused: HART-IP version not supported (the server speaks version 2 at most)");
}

// An answer damaged one way, followed by the good one: the damaged one is
// refused and logged, the good one taken.
TEST_P(TransportTest, DamagedAnswersAreRefusedLoggedAndNeverUsed) {
  struct Row {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    const char* note;
    bool udpOnly;
  };
  const Row rows[] = {
      {"another sequence number", [](std::vector<uint8_t>& m) { m[5] ^= 0x01; },
       "not the request's", false},
      {"a Keep Alive id", [](std::vector<uint8_t>& m) { m[2] = 2; },
       "Keep Alive answer to a Token-Passing PDU request", false},
      {"version 2", [](std::vector<uint8_t>& m) { m[0] = 2; }, "HART-IP version other than 1",
       false},
      {"an unknown type", [](std::vector<uint8_t>& m) { m[1] = 7; }, "unknown message type", false},
      {"an unknown id", [](std::vector<uint8_t>& m) { m[2] = 9; }, "unknown message id", false},
      {"a request from the server", [](std::vector<uint8_t>& m) { m[1] = 0; },
       "a request from the server", false},
      {"a frame one byte longer than its byte count",
       [](std::vector<uint8_t>& m) {
         m.push_back(0);
         m[7] = static_cast<uint8_t>(m.size());
       },
       "whose frame's byte count makes", false},
      {"a frame cut short of its byte count",
       [](std::vector<uint8_t>& m) {
         m.pop_back();
         m[7] = static_cast<uint8_t>(m.size());
       },
       "whose frame's byte count makes", false},
      {"a byte count past the datagram", [](std::vector<uint8_t>& m) { m[7] += 4; },
       "byte count past the bytes received", true},
      {"a byte count short of the datagram", [](std::vector<uint8_t>& m) { m[7] -= 1; },
       "but the datagram holds", true},
      {"a datagram shorter than a header", [](std::vector<uint8_t>& m) { m.resize(5); },
       "shorter than its 8-byte header", true},
  };
  for (const Row& row : rows) {
    if (row.udpOnly && !GetParam()) continue;
    SCOPED_TRACE(row.name);
    Rig rig(GetParam());
    rig.peer.meddle = [&row](const Header& request, Outgoing answer) {
      if (request.id != MessageId::kTokenPassingPdu) return std::vector<Outgoing>{answer};
      Outgoing damaged = answer;
      row.damage(damaged.bytes);
      Outgoing good = answer;
      good.delayUs += 1000;
      return std::vector<Outgoing>{damaged, good};
    };
    const LinkResult r = rig.Command3();
    EXPECT_TRUE(rig.notes.Received(row.note)) << ::testing::PrintToString(rig.notes.receivedNotes);
    ASSERT_EQ(LinkOutcome(r), kLinkReceived);
    EXPECT_EQ(rig.Received(r), AsOnTheLine(Instrument(rig.Frame())));
    EXPECT_EQ(rig.transport->SessionsOpened(), 1);
  }
}

TEST_P(TransportTest, AWrongCheckByteIsHandedUpForTheLinesChecksToRefuse) {
  Rig rig(GetParam());
  rig.peer.responder = [](const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> reply = Instrument(frame);
    reply.back() ^= 0x5A;
    return reply;
  };
  const LinkResult r = rig.Command3();
  ASSERT_EQ(LinkOutcome(r), kLinkReceived);
  const std::vector<uint8_t> got = rig.Received(r);
  EXPECT_NE(ComputeChecksum(got.data() + 2, got.size() - 2), 0);
}

// A frame as an instrument lays one out: `delimiter`, the address, the
// command, the byte count and the bytes it counts (status bytes first),
// the check byte.
std::vector<uint8_t> Framed(uint8_t delimiter, const std::vector<uint8_t>& address, uint8_t command,
                            const std::vector<uint8_t>& counted) {
  std::vector<uint8_t> frame;
  frame.reserve(1 + address.size() + 2 + counted.size() + 1);
  frame.push_back(delimiter);
  for (uint8_t b : address) frame.push_back(b);
  frame.push_back(command);
  frame.push_back(static_cast<uint8_t>(counted.size()));
  for (uint8_t b : counted) frame.push_back(b);
  frame.push_back(ComputeChecksum(frame.data(), frame.size()));
  return frame;
}

// Success and no device status, then `data`; with two preambles and
// `hidden` after them when it is given, as a frame inside another's data.
std::vector<uint8_t> Counted(const std::vector<uint8_t>& data,
                             const std::vector<uint8_t>& hidden = {}) {
  std::vector<uint8_t> counted;
  counted.reserve(2 + data.size() + 2 + hidden.size());
  counted.push_back(0);
  counted.push_back(0);
  for (uint8_t b : data) counted.push_back(b);
  if (!hidden.empty()) {
    counted.push_back(kPreamble);
    counted.push_back(kPreamble);
    for (uint8_t b : hidden) counted.push_back(b);
  }
  return counted;
}

// Command 3 data: 12 mA, then the primary variable `pv` in kPa.
std::vector<uint8_t> Command3Data(float pv) {
  std::vector<uint8_t> data(9, 0);
  FloatToWire(12.0f, data.data());
  data[4] = 12;
  FloatToWire(pv, data.data() + 5);
  return data;
}

// Command 0 data of the instrument at 26 05 01 02 03.
const std::vector<uint8_t> kIdentityData = {254, 0x26, 0x05, 5, 5, 1, 1, 1, 0, 1, 2, 3};

// The address of a request frame, as its reply echoes it.
std::vector<uint8_t> AddressOf(const std::vector<uint8_t>& request) {
  const size_t size = request[0] == kLongRequestDelimiter ? 5 : 1;
  return std::vector<uint8_t>(request.begin() + 1, request.begin() + 1 + static_cast<long>(size));
}

// A reply body that is not exactly the one reply frame is refused, with
// why in the trace, and nothing is looked for inside it: the attempt has
// no reply, so neither the exchange nor the search takes the frame hidden
// in its data (a PV of 666 where the instrument measures 50; an identity
// where it said nothing).
TEST_P(TransportTest, AReplyBodyThatIsNotExactlyOneReplyFrameIsRefused) {
  using Body = std::function<std::vector<uint8_t>(const std::vector<uint8_t>& request)>;
  struct Row {
    const char* name;
    bool shortRequest;  // command 0 at polling address 0, as the search polls
    Body body;
    const char* note;
  };
  // The true reply and one with another primary variable, as the line
  // would carry them.
  auto good = [](const std::vector<uint8_t>& request) {
    return Framed(0x86, AddressOf(request), 3, Counted(Command3Data(50)));
  };
  auto forged = [](const std::vector<uint8_t>& request) {
    return Framed(0x86, AddressOf(request), 3, Counted(Command3Data(666)));
  };
  const Row rows[] = {
      {"a short frame whose data hold FF FF and a long reply (the fuzzer's first)", false,
       [&](const std::vector<uint8_t>& request) {
         return Framed(0x06, {0x80}, 3, Counted({}, forged(request)));
       },
       "a short reply (delimiter 0x06) where 0x86 is awaited"},
      {"a long frame inside a long one (the fuzzer's second)", false,
       [&](const std::vector<uint8_t>& request) {
         return Framed(0xC6, AddressOf(request), 3, Counted(Command3Data(50), forged(request)));
       },
       "0xc6 first, no frame's delimiter, where 0x86 is awaited"},
      {"a master's long delimiter", false,
       [&](const std::vector<uint8_t>& request) {
         return Framed(0x82, AddressOf(request), 3, Counted({}, forged(request)));
       },
       "a master's long frame (delimiter 0x82) where 0x86 is awaited"},
      {"a burst frame where a reply is awaited", false,
       [&](const std::vector<uint8_t>& request) {
         return Framed(0x81, AddressOf(request), 3, Counted(Command3Data(666)));
       },
       "a long burst frame (delimiter 0x81) where 0x86 is awaited"},
      {"a body one byte longer than its frame", false,
       [&](const std::vector<uint8_t>& request) {
         std::vector<uint8_t> body = good(request);
         body.push_back(0);
         return body;
       },
       "21 bytes whose frame's byte count makes 20: more after its check byte"},
      {"a body shorter than its frame", false,
       [&](const std::vector<uint8_t>& request) {
         std::vector<uint8_t> body = good(request);
         body.pop_back();
         return body;
       },
       "19 bytes whose frame's byte count makes 20: cut short"},
      {"a second frame after the first", false,
       [&](const std::vector<uint8_t>& request) {
         std::vector<uint8_t> body = good(request);
         const std::vector<uint8_t> second = forged(request);
         body.insert(body.end(), second.begin(), second.end());
         return body;
       },
       "40 bytes whose frame's byte count makes 20: more after its check byte"},
      {"a long frame hiding the short reply the search awaits", true,
       [](const std::vector<uint8_t>&) {
         const std::vector<uint8_t> hidden = Framed(0x06, {0x80}, 0, Counted(kIdentityData));
         return Framed(0x86, {0xA6, 0x05, 0x01, 0x02, 0x03}, 0, Counted({}, hidden));
       },
       "a long reply (delimiter 0x86) where 0x06 is awaited"},
      {"a master's short delimiter", true,
       [](const std::vector<uint8_t>& request) {
         return Framed(0x02, AddressOf(request), 0, Counted(kIdentityData));
       },
       "a master's short frame (delimiter 0x02) where 0x06 is awaited"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(GetParam());
    rig.peer.responder = row.body;
    const std::string note = std::string("refused: not one reply frame: ") + row.note;
    if (row.shortRequest) {
      struct Unseen final : PollObserver {
        void Trying(uint8_t, int) override {}
        void Refused(uint8_t, SearchFault) override {}
      } unseen;
      const PollResult polled = PollAddress(rig.session, *rig.transport, rig.watch, 5, 0, unseen);
      EXPECT_FALSE(polled.found);
    } else {
      DeviceIdentity device{};
      device.preambleCount = 5;
      device.manufacturerId = 0x26;
      device.deviceType = 0x05;
      device.deviceId[0] = 1;
      device.deviceId[1] = 2;
      device.deviceId[2] = 3;
      uint8_t reply[24] = {};
      const LinkContext link{*rig.transport, rig.watch, 2};
      EXPECT_EQ(ExchangeCommand(rig.session, link, nullptr, 0, reply, sizeof reply, device, 3),
                kExchangeFailed);
      EXPECT_EQ(rig.session.responseCode, 0);
    }
    EXPECT_TRUE(rig.notes.Received(note)) << ::testing::PrintToString(rig.notes.receivedNotes);
    // Refused in the transport: nothing came up for the line's checks.
    EXPECT_TRUE(rig.notes.verdicts.empty()) << ::testing::PrintToString(rig.notes.verdicts);
    EXPECT_TRUE(rig.transport->SessionOpen());
  }
}

TEST_P(TransportTest, ErrorAndNakMessagesEndTheAttemptAtOnce) {
  struct Row {
    MessageType type;
    uint8_t status;
    const char* note;
  };
  const Row rows[] = {
      {MessageType::kError, hartip::kStatusNoDeviceReply,
       "error message, status 35: no instrument answered"},
      {MessageType::kNak, hartip::kStatusNotImplemented, "NAK message, status 64"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    Rig rig(GetParam());
    rig.peer.meddle = [&row](const Header& request, Outgoing answer) {
      if (request.id == MessageId::kTokenPassingPdu) {
        answer.bytes = Message(row.type, request.id, request.sequence, row.status, {});
        answer.delayUs = 1000;
      }
      return std::vector<Outgoing>{answer};
    };
    const uint64_t startUs = rig.clock.NowUs();
    EXPECT_EQ(rig.Command3(), kLinkNoReply);
    EXPECT_EQ(rig.clock.NowUs() - startUs, 1000u);
    EXPECT_TRUE(rig.notes.Received(row.note));
    // The server answered: the way to it works.
    EXPECT_EQ(rig.transport->Problem(), "");
    EXPECT_TRUE(rig.transport->SessionOpen());
  }
}

TEST_P(TransportTest, NoAnswerEndsTheAttemptAtTheTimeOutAndUdpSendsAgainOnTheWay) {
  Rig rig(GetParam());
  rig.peer.meddle = [](const Header& request, Outgoing answer) {
    if (request.id == MessageId::kTokenPassingPdu) return std::vector<Outgoing>{};
    return std::vector<Outgoing>{answer};
  };
  ASSERT_TRUE(rig.transport->Connect(rig.watch));
  const uint64_t startUs = rig.clock.NowUs();
  EXPECT_EQ(rig.Command3(), kLinkNoReply);
  EXPECT_EQ(rig.clock.NowUs() - startUs, kTimeoutUs);
  const std::vector<ScriptedPeer::Heard> pdus = rig.HeardPdus();
  if (GetParam()) {
    ASSERT_EQ(pdus.size(), 3u);
    for (size_t k = 0; k < pdus.size(); ++k) {
      EXPECT_EQ(pdus[k].atUs - startUs, k * kTimeoutUs / 3);
      EXPECT_EQ(pdus[k].header.sequence, pdus[0].header.sequence);
      EXPECT_EQ(pdus[k].body, rig.Frame());
    }
  } else {
    EXPECT_EQ(pdus.size(), 1u);
  }
  EXPECT_EQ(rig.transport->Problem(), "no answer within 3000 ms (time-out)");
  // The next answer says the way works again.
  rig.peer.meddle = nullptr;
  EXPECT_EQ(LinkOutcome(rig.Command3()), kLinkReceived);
  EXPECT_EQ(rig.watch.problems.back(), "");
}

TEST_P(TransportTest, AKeyPressEndsTheWaitWithinATick) {
  Rig rig(GetParam());
  rig.peer.turnaroundUs = 2'000'000;
  ASSERT_TRUE(rig.transport->Connect(rig.watch));
  rig.watch.keyAtUs = rig.clock.NowUs() + 500'000;
  EXPECT_EQ(rig.Command3(), kLinkNoReply);
  EXPECT_GE(rig.clock.NowUs(), rig.watch.keyAtUs);
  EXPECT_LT(rig.clock.NowUs(), rig.watch.keyAtUs + 55'000);
}

// An end request (a signal) cuts every wait short, the one for a session
// that no key may stop included, and no request goes out after it.
TEST(HartIpTransportTest, AnEndRequestStopsTheWaitsAndSendsNothingMore) {
  Rig rig;
  rig.peer.meddle = [](const Header&, Outgoing) {
    RequestEnd(SIGTERM);
    return std::vector<Outgoing>{};
  };
  const uint64_t startUs = rig.clock.NowUs();
  EXPECT_FALSE(rig.transport->Connect(rig.watch));
  EXPECT_LT(rig.clock.NowUs() - startUs, 100'000u);
  const size_t heard = rig.peer.heard.size();
  EXPECT_EQ(rig.Command3(), kLinkNoReply);
  EXPECT_EQ(rig.peer.heard.size(), heard);
  ClearEndRequest();
}

TEST(HartIpTransportTest, ADroppedConnectionIsNoReplyAndTheNextTransactionOpensANewSession) {
  Rig rig;
  rig.peer.meddle = [&rig](const Header& request, Outgoing answer) {
    if (request.id != MessageId::kTokenPassingPdu) return std::vector<Outgoing>{answer};
    rig.peer.CloseConnection();
    return std::vector<Outgoing>{};
  };
  EXPECT_EQ(rig.Command3(), kLinkNoReply);
  EXPECT_EQ(rig.transport->Problem(), "the server closed the session");
  EXPECT_EQ(rig.watch.problems.back(), "the server closed the session");
  ASSERT_EQ(rig.notes.closed.size(), 1u);

  rig.peer.meddle = nullptr;
  EXPECT_EQ(LinkOutcome(rig.Command3()), kLinkReceived);
  EXPECT_EQ(rig.transport->SessionsOpened(), 2);
  EXPECT_EQ(rig.peer.opened, 2);
  EXPECT_EQ(rig.watch.problems.back(), "");
}

TEST(HartIpTransportTest, AServerWithoutTheSessionIsAskedForANewOne) {
  Rig rig(true);
  rig.peer.meddle = [](const Header& request, Outgoing answer) {
    if (request.id == MessageId::kTokenPassingPdu) {
      answer.bytes =
          Message(MessageType::kError, request.id, request.sequence, hartip::kStatusNoSession, {});
    }
    return std::vector<Outgoing>{answer};
  };
  EXPECT_EQ(rig.Command3(), kLinkNoReply);
  rig.peer.meddle = nullptr;
  EXPECT_EQ(LinkOutcome(rig.Command3()), kLinkReceived);
  EXPECT_EQ(rig.transport->SessionsOpened(), 2);
}

TEST(HartIpTransportTest, AConnectionThatCannotBeOpenedSaysWhyAndIsTriedAgainNextTime) {
  Rig rig;
  rig.peer.refuseOpen = "connection refused";
  EXPECT_EQ(rig.Command3(), kLinkNoReply);
  EXPECT_EQ(rig.transport->Problem(), "connection refused");
  EXPECT_EQ(rig.watch.problems, std::vector<std::string>{"connection refused"});
  rig.peer.refuseOpen.clear();
  EXPECT_EQ(LinkOutcome(rig.Command3()), kLinkReceived);
  EXPECT_EQ(rig.watch.problems, (std::vector<std::string>{"connection refused", ""}));
}

TEST(HartIpTransportTest, AStreamThatLosesItsFramingIsClosedNotGuessedAt) {
  Rig rig;
  rig.peer.meddle = [](const Header& request, Outgoing answer) {
    if (request.id == MessageId::kTokenPassingPdu) answer.bytes[7] = 3;  // under the header
    return std::vector<Outgoing>{answer};
  };
  EXPECT_EQ(rig.Command3(), kLinkNoReply);
  EXPECT_TRUE(rig.notes.Received("the stream lost its framing"));
  EXPECT_FALSE(rig.transport->SessionOpen());
  EXPECT_EQ(rig.transport->Problem(), "the server's stream lost its framing");
}

TEST(HartIpTransportTest, UdpIgnoresDatagramsFromAnyoneButTheServersSessionPort) {
  Rig rig(true);
  rig.peer.meddle = [](const Header& request, Outgoing answer) {
    if (request.id != MessageId::kTokenPassingPdu) return std::vector<Outgoing>{answer};
    Outgoing stranger = answer;
    stranger.fromLastAddressByte = 9;
    Outgoing otherPort = answer;
    otherPort.fromPort = 40999;
    answer.delayUs += 1000;
    return std::vector<Outgoing>{stranger, otherPort, answer};
  };
  const LinkResult r = rig.Command3();
  ASSERT_EQ(LinkOutcome(r), kLinkReceived);
  EXPECT_TRUE(rig.notes.Received("ignored: a datagram from 127.0.0.9:40001"));
  EXPECT_TRUE(rig.notes.Received("ignored: a datagram from 127.0.0.1:40999"));
  EXPECT_EQ(rig.clock.NowUs(), 1'000'000 + rig.peer.turnaroundUs + 1000);
}

TEST(HartIpTransportTest, LateAnswersAndPublishMessagesAreLoggedAndLeftAlone) {
  Rig rig;
  ASSERT_EQ(LinkOutcome(rig.Command3()), kLinkReceived);
  const uint16_t last = rig.peer.heard.back().header.sequence;
  rig.peer.Push(Outgoing{Message(MessageType::kResponse, MessageId::kTokenPassingPdu, last, 0,
                                 Instrument(rig.Frame()))});
  rig.peer.Push(Outgoing{
      Message(MessageType::kPublish, MessageId::kTokenPassingPdu, 1, 0, Instrument(rig.Frame()))});
  ASSERT_EQ(LinkOutcome(rig.Command3()), kLinkReceived);
  EXPECT_TRUE(rig.notes.Received("answers no request still waiting"));
  EXPECT_TRUE(rig.notes.Received("publish message, not asked for"));
  EXPECT_EQ(rig.transport->SessionsOpened(), 1);
}

TEST(HartIpTransportTest, CloseSendsSessionCloseAndEndsTheConnection) {
  Rig rig;
  ASSERT_EQ(LinkOutcome(rig.Command3()), kLinkReceived);
  rig.transport->Close();
  EXPECT_EQ(rig.peer.heard.back().header.id, MessageId::kSessionClose);
  EXPECT_FALSE(rig.transport->SessionOpen());
  EXPECT_EQ(rig.notes.closed.size(), 1u);
}

// ---------------------------------------------------------------------------
// Through an I/O system: command 77 to the I/O system's own long address.

constexpr uint8_t kIoAddress[5] = {0x80 | 0x26, 0xE0, 0x00, 0x00, 0x07};

// The I/O system: command 0 at polling address 0 gives its identity,
// command 74 its capabilities, command 77 carries the embedded request to
// card 0, channel 3, where the instrument answers; `outer` sets the outer
// response code and `delayedFirst` answers that many requests with 33 then
// 34.
struct IoSystem {
  uint8_t outer = 0;
  int delayedFirst = 0;
  int requests77 = 0;
  std::vector<std::vector<uint8_t>> embedded;
  // The sub-device on card 0, channel 3: its reply frame to the embedded
  // request (check byte included, as on its line).
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> subDevice = Instrument;

  std::vector<uint8_t> operator()(const std::vector<uint8_t>& frame) {
    if (frame[0] == kShortRequestDelimiter && frame[2] == 0) {
      const std::vector<uint8_t> identity = {254, 0x26, 0xE0, 5, 7, 1, 1, 1, 0, 0x00, 0x00, 0x07};
      return GoodReply(frame, 0, 0, identity, 0);
    }
    if (frame[0] == kLongRequestDelimiter && frame[6] == 74) {
      return GoodReply(frame, 0, 0, {1, 4, 16, 0, 3, 8, 1, 2}, 0);
    }
    if (frame[0] != kLongRequestDelimiter || frame[6] != 77) return {};
    ++requests77;
    const uint8_t* data = frame.data() + 8;
    const size_t dataLength = frame[7];
    embedded.emplace_back(data, data + dataLength);
    if (requests77 <= delayedFirst) {
      return GoodReply(frame, requests77 == 1 ? 33 : 34, 0, {data[0], data[1]}, 0);
    }
    if (outer != 0) return GoodReply(frame, outer, 0, {}, 0);
    // The embedded request, with a check byte, to the instrument.
    std::vector<uint8_t> inner(data + 3, data + dataLength);
    inner.push_back(ComputeChecksum(inner.data(), inner.size()));
    std::vector<uint8_t> reply = subDevice(inner);
    reply.pop_back();  // embedded replies travel without their check byte
    std::vector<uint8_t> replyData = {data[0], data[1]};
    replyData.insert(replyData.end(), reply.begin(), reply.end());
    return GoodReply(frame, 0, 0, replyData, 0);
  }
};

TEST_P(TransportTest, ThroughAnIoSystemEveryRequestTravelsInCommand77) {
  Rig rig(GetParam(), "/0/3");
  auto io = std::make_shared<IoSystem>();
  rig.peer.responder = [io](const std::vector<uint8_t>& f) { return (*io)(f); };
  const LinkResult r = rig.Command3();

  const std::vector<ScriptedPeer::Heard> pdus = rig.HeardPdus();
  ASSERT_EQ(pdus.size(), 3u);
  // First the I/O system's identity, at polling address 0, in a short frame,
  // and its capabilities, which only an I/O system reads out.
  EXPECT_EQ(pdus[0].body, (std::vector<uint8_t>{0x02, 0x80, 0x00, 0x00, 0x82}));
  ASSERT_GE(pdus[1].body.size(), 8u);
  EXPECT_EQ(pdus[1].body[6], 74);
  // Then command 77 to its long address: card, channel, the preambles the
  // request had, the embedded request without its check byte.
  const std::vector<uint8_t>& outer = pdus[2].body;
  ASSERT_GE(outer.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(outer.begin() + 1, outer.begin() + 6),
            std::vector<uint8_t>(kIoAddress, kIoAddress + 5));
  EXPECT_EQ(outer[6], 77);
  std::vector<uint8_t> expected = {0, 3, 5};
  const std::vector<uint8_t> frame = rig.Frame();
  expected.insert(expected.end(), frame.begin(), frame.end() - 1);
  ASSERT_EQ(io->embedded.size(), 1u);
  EXPECT_EQ(io->embedded[0], expected);
  EXPECT_EQ(ComputeChecksum(outer.data(), outer.size()), 0);

  // The embedded reply comes up as the instrument's own frame.
  ASSERT_EQ(LinkOutcome(r), kLinkReceived);
  EXPECT_EQ(rig.Received(r), AsOnTheLine(Instrument(frame)));
}

TEST_P(TransportTest, AnOuterErrorOfTheIoSystemIsNoReplyAtOnce) {
  for (const uint8_t code : {uint8_t{2}, uint8_t{35}, uint8_t{32}, uint8_t{0x82}}) {
    SCOPED_TRACE(code);
    Rig rig(GetParam(), "/0/3");
    auto io = std::make_shared<IoSystem>();
    io->outer = code;
    rig.peer.responder = [io](const std::vector<uint8_t>& f) { return (*io)(f); };
    ASSERT_TRUE(rig.transport->Connect(rig.watch));
    const uint64_t startUs = rig.clock.NowUs();
    EXPECT_EQ(rig.Command3(), kLinkNoReply);
    EXPECT_EQ(rig.clock.NowUs() - startUs, rig.peer.turnaroundUs);
    EXPECT_EQ(io->requests77, 1);
    ASSERT_FALSE(rig.notes.verdicts.empty());
    EXPECT_NE(rig.notes.verdicts.back().find("could not reach the sub-device"), std::string::npos);
  }
}

TEST_P(TransportTest, DelayedResponsesAreRepeatedUntilTheRealReplyComes) {
  Rig rig(GetParam(), "/0/3");
  auto io = std::make_shared<IoSystem>();
  io->delayedFirst = 3;  // 33, 34, 34, then the reply
  rig.peer.responder = [io](const std::vector<uint8_t>& f) { return (*io)(f); };
  ASSERT_TRUE(rig.transport->Connect(rig.watch));
  const uint64_t startUs = rig.clock.NowUs();
  const LinkResult r = rig.Command3();
  ASSERT_EQ(LinkOutcome(r), kLinkReceived);
  EXPECT_EQ(rig.Received(r), AsOnTheLine(Instrument(rig.Frame())));
  EXPECT_EQ(io->requests77, 4);
  // Each the same request, a quarter of a second after the last answer.
  for (const auto& e : io->embedded) EXPECT_EQ(e, io->embedded[0]);
  EXPECT_EQ(rig.clock.NowUs() - startUs, 4 * rig.peer.turnaroundUs + 3 * 250'000);
}

// The reply an I/O system hands back inside command 77 must be exactly the
// one reply frame to the embedded request as well: refused at once, with
// why, and nothing looked for inside it.
TEST(HartIpTransportTest, AnEmbeddedReplyThatIsNotExactlyOneReplyFrameIsRefused) {
  struct Row {
    const char* name;
    std::function<std::vector<uint8_t>(const std::vector<uint8_t>&)> subDevice;
    const char* verdict;
  };
  auto forged = [](const std::vector<uint8_t>& request) {
    return Framed(0x86, AddressOf(request), 3, Counted(Command3Data(666)));
  };
  const Row rows[] = {
      {"a short frame hiding a long reply",
       [&](const std::vector<uint8_t>& request) {
         return Framed(0x06, {0x80}, 3, Counted({}, forged(request)));
       },
       "a short reply (delimiter 0x06) where 0x86 is awaited"},
      {"a master's delimiter",
       [&](const std::vector<uint8_t>& request) {
         return Framed(0x82, AddressOf(request), 3, Counted(Command3Data(666)));
       },
       "a master's long frame (delimiter 0x82) where 0x86 is awaited"},
      {"a second frame after the first",
       [&](const std::vector<uint8_t>& request) {
         std::vector<uint8_t> reply = Instrument(request);
         const std::vector<uint8_t> second = forged(request);
         reply.insert(reply.end(), second.begin(), second.end());
         return reply;
       },
       "35 bytes whose frame's byte count makes 15: more after its check byte"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(false, "/0/3");
    auto io = std::make_shared<IoSystem>();
    io->subDevice = row.subDevice;
    rig.peer.responder = [io](const std::vector<uint8_t>& f) { return (*io)(f); };
    ASSERT_TRUE(rig.transport->Connect(rig.watch));
    const uint64_t startUs = rig.clock.NowUs();
    EXPECT_EQ(rig.Command3(), kLinkNoReply);
    EXPECT_EQ(rig.clock.NowUs() - startUs, rig.peer.turnaroundUs);
    ASSERT_FALSE(rig.notes.verdicts.empty());
    EXPECT_NE(
        rig.notes.verdicts.back().find(std::string("the embedded reply is not one reply frame: ")),
        std::string::npos)
        << rig.notes.verdicts.back();
    EXPECT_NE(rig.notes.verdicts.back().find(row.verdict), std::string::npos)
        << rig.notes.verdicts.back();
  }
}

TEST(HartIpTransportTest, DelayedResponsesWithoutEndAreGivenUpWithinTheBound) {
  Rig rig(false, "/0/3");
  auto io = std::make_shared<IoSystem>();
  io->delayedFirst = 1'000'000;
  rig.peer.responder = [io](const std::vector<uint8_t>& f) { return (*io)(f); };
  ASSERT_TRUE(rig.transport->Connect(rig.watch));
  const uint64_t startUs = rig.clock.NowUs();
  EXPECT_EQ(rig.Command3(), kLinkNoReply);
  EXPECT_LE(rig.clock.NowUs() - startUs, 15'000'000u);
  EXPECT_GT(io->requests77, 10);
}

TEST(HartIpTransportTest, AnInstrumentAnsweringInPlaceOfAnIoSystemIsSaidSo) {
  Rig rig(false, "/0/3");
  rig.peer.responder = [](const std::vector<uint8_t>& frame) {
    // Command 0 as an instrument gives it; command 74 not implemented.
    if (frame[0] == kShortRequestDelimiter) {
      return GoodReply(frame, 0, 0, {254, 0x26, 5, 5, 5, 1, 3, 2, 0, 1, 2, 3}, 0);
    }
    return GoodReply(frame, 64, 0, {}, 0);
  };
  EXPECT_EQ(rig.Command3(), kLinkNoReply);
  EXPECT_EQ(rig.transport->Problem(), "not an I/O system: the server does not answer command 74");
  EXPECT_EQ(rig.HeardPdus().size(), 2u);
}

TEST(HartIpTransportTest, AnIoSystemWithoutAnIdentityIsSaidAndSendsNothingElse) {
  Rig rig(false, "/0/3");
  rig.peer.responder = [](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; };
  EXPECT_EQ(rig.Command3(), kLinkNoReply);
  EXPECT_EQ(rig.transport->Problem(),
            "the I/O system gives no identity (command 0 at polling address 0)");
  EXPECT_EQ(rig.HeardPdus().size(), 1u);
}

}  // namespace
}  // namespace hart

namespace hart {
namespace {

// Command 77 wraps any transport: here a modem line to a multiplexer on a
// serial port, its requests with preambles, its delayed responses repeated
// on the line's own time.
TEST(IoChannelTest, AChannelBehindAModemLine) {
  auto io = std::make_shared<IoSystem>();
  io->delayedFirst = 2;
  testing::LineFixture line([io](const std::vector<uint8_t>& frame) {
    std::vector<uint8_t> reply = (*io)(frame);
    if (!reply.empty()) reply.insert(reply.begin(), 5, kPreamble);
    return reply;
  });
  IoChannelTransport channel(
      std::make_unique<ModemLineTransport>(std::move(line.session.port), kBuildBTiming, line.clock),
      0, 3, line.clock);
  testing::FakeDisplay display(line.clock);
  EXPECT_EQ(channel.Lines(), nullptr);
  ASSERT_TRUE(channel.Connect(display));
  EXPECT_EQ(channel.Problem(), "");

  // The instrument of Command3 (26 05 01 02 03).
  const DeviceIdentity device =
      IdentityFromCommand0(std::vector<uint8_t>{254, 0x26, 0x05, 5, 5, 1, 1, 1, 0, 1, 2, 3}.data());
  uint8_t reply[24] = {};
  const ExchangeResult result =
      ExchangeCommand(LinkContext{channel, display}, nullptr, 0, reply, sizeof reply, device, 3);
  ASSERT_TRUE(result.RepliedWith(4));
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
  // One exchange, one attempt: the I/O system's delayed responses were
  // repeated underneath it, each command 77 the same.
  EXPECT_EQ(display.attempts, std::vector<int>{1});
  ASSERT_EQ(io->embedded.size(), 3u);
  for (const auto& e : io->embedded) EXPECT_EQ(e, io->embedded[0]);
  // The embedded request carries the preambles the instrument needs, after
  // card and channel.
  EXPECT_EQ(io->embedded[0][0], 0);
  EXPECT_EQ(io->embedded[0][1], 3);
  EXPECT_EQ(io->embedded[0][2], 5);
  // Every frame on the line went out with preambles, keyed on its own:
  // the identity, the capabilities and three times command 77.
  EXPECT_EQ(line.instrument.FramesHeard(), 5);
  EXPECT_EQ(line.RtsOnTimes().size(), 5u);

  // A key stops the wait for a reply that stays delayed: the exchange ends
  // there, after one more command 77, instead of for the bound.
  io->delayedFirst = 1'000'000;
  Watch keyed(line.clock);
  const uint64_t startUs = line.clock.NowUs();
  keyed.keyAtUs = startUs + 100'000;
  EXPECT_TRUE(
      ExchangeCommand(LinkContext{channel, keyed}, nullptr, 0, reply, sizeof reply, device, 3)
          .KeyWaiting());
  EXPECT_EQ(io->embedded.size(), 4u);
  EXPECT_LT(line.clock.NowUs() - startUs, 1'000'000u);
}

}  // namespace
}  // namespace hart
