// The HART-IP server in-process over loopback, TCP and UDP, on a virtual
// clock: sessions, keep-alive, inactivity, close, the session bound, refused
// and damaged messages (each beside a second session that must not notice),
// the answers of the loop, and the test hooks the client's tests rely on.
#include "hartsim/hartip_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/hartip_message.h"
#include "core/status_codes.h"
#include "tests/hartsim/hartip_peer.h"
#include "tests/support/needs.h"

namespace hart::sim {
namespace {

using hartip::MessageId;
using hartip::MessageType;
using test::Await;
using test::InitiateOf;
using test::MessageOf;
using test::RawPeer;
using test::Received;
using test::ShortFrame;
using Kind = RawPeer::Kind;

constexpr uint32_t kTurnaround0Us = 20'000;
constexpr uint32_t kTurnaround1Us = 35'000;

std::vector<uint8_t> PduOf(uint16_t sequence, const std::vector<uint8_t>& frame) {
  return MessageOf(MessageId::kTokenPassingPdu, sequence, frame);
}

// What a damaged or out-of-place message gets: an answer of a type and
// status, silence, or (TCP) the connection closed.
enum class Outcome { kAnswer, kSilence, kClosed };
struct Damaged {
  const char* name;
  bool inSession;  // sent after the peer opened a session
  std::vector<uint8_t> bytes;
  Outcome outcome;
  MessageType type = MessageType::kError;
  uint8_t status = 0;
};

class HartIpServerTest : public ::testing::Test {
 protected:
  void SetUp() override { HART_SKIP_WITHOUT("loopback"); }

  HartIpServerTest() {
    InstrumentConfig first;
    first.pollingAddress = 0;
    first.turnaroundUs = kTurnaround0Us;
    first.tag = "FIRST";
    InstrumentConfig second = first;
    second.pollingAddress = 1;
    second.deviceId[2] = 0x99;
    second.turnaroundUs = kTurnaround1Us;
    second.tag = "SECOND";
    loop_->Add(first);
    loop_->Add(second);
  }

  void Start(HartIpServerOptions options = {}) {
    std::string whyNot;
    server_ = HartIpServer::Open(options, loop_, clock_, whyNot);
    ASSERT_NE(server_, nullptr) << whyNot;
    ASSERT_NE(server_->Port(), 0);
  }

  std::unique_ptr<RawPeer> Peer(Kind kind) {
    auto peer = std::make_unique<RawPeer>(kind, server_->Port());
    EXPECT_TRUE(peer->Connected());
    return peer;
  }

  std::optional<Received> Send(RawPeer& peer, const std::vector<uint8_t>& message,
                               uint64_t limitUs = 200'000) {
    peer.Send(message);
    return Await(*server_, clock_, peer, limitUs);
  }

  // Opens a session; a UDP peer then talks to the session's own port.
  Received Initiate(RawPeer& peer, uint32_t timerMs = 60'000, uint16_t sequence = 1) {
    auto answer = Send(peer, InitiateOf(sequence, timerMs));
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    EXPECT_EQ(answer->header.type, MessageType::kResponse);
    EXPECT_EQ(answer->header.id, MessageId::kSessionInitiate);
    if (answer->fromPort != 0) peer.Target(answer->fromPort);
    return *answer;
  }

  // A command 0 exchange that must work: the reply frame.
  std::vector<uint8_t> Command0(RawPeer& peer, uint8_t address, uint16_t sequence) {
    auto answer = Send(peer, PduOf(sequence, ShortFrame(address, 0)));
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    EXPECT_EQ(answer->header.type, MessageType::kResponse);
    EXPECT_EQ(answer->header.id, MessageId::kTokenPassingPdu);
    EXPECT_EQ(answer->header.status, hartip::kStatusSuccess);
    EXPECT_EQ(answer->header.sequence, sequence);
    return answer->Body();
  }

  void RunDamaged(const std::vector<Damaged>& cases, Kind kind);

  std::shared_ptr<InstrumentLoop> loop_ = std::make_shared<InstrumentLoop>();
  VirtualClock clock_{5'000'000};
  std::unique_ptr<HartIpServer> server_;
};

class HartIpServerBothTest : public HartIpServerTest, public ::testing::WithParamInterface<Kind> {};

INSTANTIATE_TEST_SUITE_P(Transports, HartIpServerBothTest,
                         ::testing::Values(Kind::kTcp, Kind::kUdp), [](const auto& param) {
                           return std::string(param.param == Kind::kTcp ? "Tcp" : "Udp");
                         });

TEST_P(HartIpServerBothTest, SessionExchangesKeepAliveAndClose) {
  Start();
  auto peer = Peer(GetParam());
  const Received opened = Initiate(*peer, 60'000, 7);
  EXPECT_EQ(opened.header.status, hartip::kStatusSuccess);
  EXPECT_EQ(opened.header.sequence, 7);
  EXPECT_EQ(opened.Body(), (std::vector<uint8_t>{1, 0x00, 0x00, 0xEA, 0x60}));  // 60000 ms
  if (GetParam() == Kind::kUdp) {
    // The session answers from a port of its own.
    EXPECT_NE(opened.fromPort, server_->Port());
  }
  EXPECT_EQ(server_->SessionCount(), 1u);

  auto alive = Send(*peer, MessageOf(MessageId::kKeepAlive, 8));
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->header.type, MessageType::kResponse);
  EXPECT_EQ(alive->header.id, MessageId::kKeepAlive);
  EXPECT_EQ(alive->header.sequence, 8);
  EXPECT_EQ(alive->bytes.size(), hartip::kHeaderSize);

  // The reply comes the instrument's turnaround after the request, without
  // preambles, as the instrument sent it.
  const uint64_t sentUs = clock_.NowUs();
  const std::vector<uint8_t> reply = Command0(*peer, 1, 9);
  EXPECT_EQ(clock_.NowUs() - sentUs, kTurnaround1Us);
  ASSERT_GE(reply.size(), 7u);
  EXPECT_EQ(reply[0], kShortReplyDelimiter);
  EXPECT_EQ(reply[1], 0x81);
  EXPECT_EQ(reply[2], 0);  // command
  EXPECT_EQ(reply[4], 0);  // response code
  EXPECT_EQ(reply[3] + 5u, reply.size());
  EXPECT_EQ(ComputeChecksum(reply.data(), reply.size()), 0);
  EXPECT_EQ(loop_->At(1).Heard().size(), 1u);
  EXPECT_TRUE(loop_->At(0).Heard().empty());

  auto closed = Send(*peer, MessageOf(MessageId::kSessionClose, 10));
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->header.type, MessageType::kResponse);
  EXPECT_EQ(closed->header.id, MessageId::kSessionClose);
  EXPECT_EQ(closed->header.status, hartip::kStatusSuccess);
  server_->Service();
  EXPECT_EQ(server_->SessionCount(), 0u);
  if (GetParam() == Kind::kTcp) {
    EXPECT_TRUE(peer->Closed());
  } else {
    // The session's port is gone: nothing answers there any more.
    EXPECT_FALSE(Send(*peer, MessageOf(MessageId::kKeepAlive, 11)));
  }
}

TEST_P(HartIpServerBothTest, InactivityTimerWithinBoundsEndsAQuietSession) {
  HartIpServerOptions options;
  options.minInactivityMs = 1'000;
  options.maxInactivityMs = 30'000;
  Start(options);
  struct Case {
    uint32_t askedMs;
    uint8_t status;
    uint32_t usedMs;
  };
  for (Case c : {Case{0, 8, 1'000}, Case{999, 8, 1'000}, Case{1'000, 0, 1'000},
                 Case{30'000, 0, 30'000}, Case{30'001, 8, 30'000}, Case{0xFFFFFFFF, 8, 30'000}}) {
    SCOPED_TRACE(c.askedMs);
    auto peer = Peer(GetParam());
    const Received opened = Initiate(*peer, c.askedMs);
    EXPECT_EQ(opened.header.status, c.status);
    hartip::SessionInitiate used;
    ASSERT_TRUE(hartip::ParseSessionInitiate(opened.Body().data(), opened.Body().size(), used));
    EXPECT_EQ(used.inactivityTimerMs, c.usedMs);
    server_->CloseAllSessions();
  }

  // A keep-alive just before the timer runs out keeps the session; silence
  // for the whole timer ends it.
  auto peer = Peer(GetParam());
  Initiate(*peer, 1'000);
  clock_.AdvanceUs(999'000);
  server_->Service();
  ASSERT_TRUE(Send(*peer, MessageOf(MessageId::kKeepAlive, 2)));
  clock_.AdvanceUs(999'000);
  server_->Service();
  EXPECT_EQ(server_->SessionCount(), 1u);
  EXPECT_EQ(server_->NextDueUs(), clock_.NowUs() + 1'000);
  clock_.AdvanceUs(1'000);
  server_->Service();
  EXPECT_EQ(server_->SessionCount(), 0u);
  if (GetParam() == Kind::kTcp) {
    EXPECT_TRUE(peer->Closed());
  }
  EXPECT_FALSE(Send(*peer, MessageOf(MessageId::kKeepAlive, 3)));
}

TEST_P(HartIpServerBothTest, AllSessionsInUseIsStatus15UntilOneEnds) {
  HartIpServerOptions options;
  options.maxSessions = 2;
  Start(options);
  auto first = Peer(Kind::kTcp);
  auto second = Peer(Kind::kUdp);
  EXPECT_EQ(Initiate(*first).header.status, hartip::kStatusSuccess);
  EXPECT_EQ(Initiate(*second).header.status, hartip::kStatusSuccess);

  auto third = Peer(GetParam());
  const Received refused = Initiate(*third);
  EXPECT_EQ(refused.header.status, hartip::kStatusAllSessionsInUse);
  EXPECT_TRUE(refused.Body().empty());
  EXPECT_EQ(server_->SessionCount(), 2u);
  if (GetParam() == Kind::kTcp) {
    EXPECT_TRUE(third->Closed());
  }
  // The two sessions work on.
  Command0(*first, 0, 2);
  Command0(*second, 1, 2);

  ASSERT_TRUE(Send(*first, MessageOf(MessageId::kSessionClose, 3)));
  auto fourth = Peer(GetParam());
  EXPECT_EQ(Initiate(*fourth).header.status, hartip::kStatusSuccess);
}

TEST_F(HartIpServerTest, SixteenSessionsAtOnceByDefault) {
  Start();
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (int i = 0; i < 16; ++i) {
    peers.push_back(Peer(i % 2 == 0 ? Kind::kTcp : Kind::kUdp));
    EXPECT_EQ(Initiate(*peers.back()).header.status, hartip::kStatusSuccess) << i;
  }
  auto extra = Peer(Kind::kUdp);
  EXPECT_EQ(Initiate(*extra).header.status, hartip::kStatusAllSessionsInUse);
  for (size_t i = 0; i < peers.size(); ++i) Command0(*peers[i], i % 2, static_cast<uint16_t>(i));
}

TEST_F(HartIpServerTest, SessionInitiateRefusals) {
  Start();
  struct Case {
    const char* name;
    std::vector<uint8_t> message;
    MessageType type;
    uint8_t status;
    uint8_t version = hartip::kVersion;  // of the answer
  };
  // Version 2 asks for a secure session, which a server without keys
  // cannot open; version 3 is no version the server speaks.
  std::vector<uint8_t> version2 = InitiateOf(1, 60'000);
  version2[0] = 2;
  std::vector<uint8_t> version3 = InitiateOf(1, 60'000);
  version3[0] = 3;
  std::vector<uint8_t> shortBody = MessageOf(MessageId::kSessionInitiate, 1, {1, 0, 0, 0});
  const Case cases[] = {
      {"version 2", version2, MessageType::kResponse, hartip::kStatusSecurityNotInitialised, 2},
      {"version 3", version3, MessageType::kResponse, hartip::kStatusVersionNotSupported},
      {"body of 4 bytes", shortBody, MessageType::kResponse, hartip::kStatusTooFewDataBytes},
      {"master type 2", InitiateOf(1, 60'000, 2), MessageType::kResponse,
       hartip::kStatusMasterTypeNotSupported},
  };
  for (Kind kind : {Kind::kTcp, Kind::kUdp}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (kind == Kind::kTcp ? " TCP" : " UDP"));
      auto peer = Peer(kind);
      auto answer = Send(*peer, c.message);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->header.version, c.version);
      EXPECT_EQ(answer->header.type, c.type);
      EXPECT_EQ(answer->header.id, MessageId::kSessionInitiate);
      EXPECT_EQ(answer->header.status, c.status);
      if (kind == Kind::kUdp) {
        EXPECT_EQ(answer->fromPort, server_->Port());
      }
      EXPECT_EQ(server_->SessionCount(), 0u);
    }
  }
  // A second initiate inside a session is answered with the session's terms.
  for (Kind kind : {Kind::kTcp, Kind::kUdp}) {
    auto peer = Peer(kind);
    Initiate(*peer, 5'000);
    auto again = Send(*peer, InitiateOf(2, 9'000));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header.status, hartip::kStatusSessionAlreadyOpen);
    EXPECT_EQ(again->Body(), (std::vector<uint8_t>{1, 0, 0, 0x13, 0x88}));
  }
}

std::vector<uint8_t> WithCount(std::vector<uint8_t> m, uint16_t count) {
  m[6] = static_cast<uint8_t>(count >> 8);
  m[7] = static_cast<uint8_t>(count);
  return m;
}

std::vector<uint8_t> WithByte(std::vector<uint8_t> m, size_t at, uint8_t value) {
  m[at] = value;
  return m;
}

// `m` padded to one byte more than any HART frame makes a message, its byte
// count saying so.
std::vector<uint8_t> LongerThanAnyFrame(std::vector<uint8_t> m) {
  m.resize(hartip::kMaxMessageSize + 1, 0);
  return WithCount(m, static_cast<uint16_t>(m.size()));
}

void CheckDamaged(HartIpServer& server, VirtualClock& clock, const Damaged& c, RawPeer& peer,
                  RawPeer& bystander, uint16_t sequence) {
  SCOPED_TRACE(c.name);
  peer.Send(c.bytes);
  auto answer = Await(server, clock, peer);
  switch (c.outcome) {
    case Outcome::kAnswer:
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->header.type, c.type);
      EXPECT_EQ(answer->header.status, c.status);
      EXPECT_EQ(answer->bytes.size(), hartip::kHeaderSize);
      break;
    case Outcome::kSilence:
      EXPECT_FALSE(answer) << "answered with status " << int{answer->header.status};
      break;
    case Outcome::kClosed:
      EXPECT_FALSE(answer);
      EXPECT_TRUE(peer.Closed());
      break;
  }
  // The session beside it does not notice.
  auto reply = [&] {
    bystander.Send(PduOf(sequence, ShortFrame(0, 0)));
    return Await(server, clock, bystander);
  }();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->header.type, MessageType::kResponse);
  EXPECT_EQ(reply->header.sequence, sequence);
}

// Each case from a peer of its own, over `kind`; a session of the other
// transport runs beside them all.
void HartIpServerTest::RunDamaged(const std::vector<Damaged>& cases, Kind kind) {
  auto bystander = Peer(kind == Kind::kTcp ? Kind::kUdp : Kind::kTcp);
  Initiate(*bystander);
  uint16_t sequence = 100;
  for (const Damaged& c : cases) {
    auto peer = Peer(kind);
    if (c.inSession) Initiate(*peer);
    CheckDamaged(*server_, clock_, c, *peer, *bystander, ++sequence);
  }
}

TEST_F(HartIpServerTest, DamagedMessagesOverTcpEachGetTheirRefusal) {
  Start();
  const std::vector<uint8_t> alive = MessageOf(MessageId::kKeepAlive, 5);
  const std::vector<uint8_t> pdu = PduOf(5, ShortFrame(0, 0));
  std::vector<uint8_t> cutFrame = pdu;
  cutFrame.pop_back();
  cutFrame = WithCount(cutFrame, static_cast<uint16_t>(cutFrame.size()));
  const std::vector<uint8_t> tooLong = LongerThanAnyFrame(alive);
  const std::string http = "GET / HTTP/1.1\r\n\r\n";

  const std::vector<Damaged> cases = {
      {"PDU before Session Initiate", false, pdu, Outcome::kAnswer, MessageType::kError,
       hartip::kStatusNoSession},
      {"Keep Alive before Session Initiate", false, alive, Outcome::kAnswer, MessageType::kError,
       hartip::kStatusNoSession},
      {"Session Close before Session Initiate", false, MessageOf(MessageId::kSessionClose, 5),
       Outcome::kAnswer, MessageType::kError, hartip::kStatusNoSession},
      {"unknown message id", true, WithByte(alive, 2, 9), Outcome::kAnswer, MessageType::kNak,
       hartip::kStatusNotImplemented},
      {"Direct PDU", true, WithByte(alive, 2, 4), Outcome::kAnswer, MessageType::kNak,
       hartip::kStatusNotImplemented},
      {"unknown message type", true, WithByte(alive, 1, 7), Outcome::kAnswer, MessageType::kNak,
       hartip::kStatusNotImplemented},
      {"version 2 Keep Alive", true, WithByte(alive, 0, 2), Outcome::kAnswer, MessageType::kError,
       hartip::kStatusVersionNotSupported},
      {"a response from the client", true, WithByte(alive, 1, 1), Outcome::kSilence},
      {"an error message from the client", true, WithByte(alive, 1, 3), Outcome::kSilence},
      {"PDU body cut short of its frame", true, cutFrame, Outcome::kAnswer, MessageType::kError,
       hartip::kStatusTooFewDataBytes},
      {"PDU carrying a reply frame", true, WithByte(pdu, 8, kShortReplyDelimiter), Outcome::kAnswer,
       MessageType::kError, hartip::kStatusTooFewDataBytes},
      {"PDU to an address nobody has", true, PduOf(5, ShortFrame(7, 0)), Outcome::kAnswer,
       MessageType::kError, hartip::kStatusNoDeviceReply},
      {"PDU with a wrong check byte", true, WithByte(pdu, pdu.size() - 1, 0), Outcome::kAnswer,
       MessageType::kError, hartip::kStatusNoDeviceReply},
      {"byte count past what arrived", true, WithCount(alive, 12), Outcome::kSilence},
      {"byte count under 8", true, WithCount(alive, 7), Outcome::kClosed},
      {"byte count 0", false, WithCount(alive, 0), Outcome::kClosed},
      {"longer than any HART frame", true, tooLong, Outcome::kClosed},
      {"garbage", false, std::vector<uint8_t>(http.begin(), http.end()), Outcome::kClosed},
  };
  RunDamaged(cases, Kind::kTcp);
}

TEST_F(HartIpServerTest, DamagedDatagramsEachGetTheirRefusal) {
  Start();
  const std::vector<uint8_t> alive = MessageOf(MessageId::kKeepAlive, 5);
  const std::vector<uint8_t> tooLong = LongerThanAnyFrame(alive);
  std::vector<uint8_t> trailing = alive;
  trailing.push_back(0);

  const std::vector<Damaged> cases = {
      {"short header", true, std::vector<uint8_t>(alive.begin(), alive.begin() + 5),
       Outcome::kSilence},
      {"byte count under 8", true, WithCount(alive, 7), Outcome::kSilence},
      {"byte count past the datagram", true, WithCount(alive, 12), Outcome::kSilence},
      {"bytes after the message", true, trailing, Outcome::kSilence},
      {"longer than any HART frame", true, tooLong, Outcome::kAnswer, MessageType::kNak,
       hartip::kStatusMessageTooLong},
      {"unknown message id", true, WithByte(alive, 2, 6), Outcome::kAnswer, MessageType::kNak,
       hartip::kStatusNotImplemented},
      {"PDU to the server's port", false, PduOf(5, ShortFrame(0, 0)), Outcome::kAnswer,
       MessageType::kError, hartip::kStatusNoSession},
      {"PDU to an address nobody has", true, PduOf(5, ShortFrame(9, 0)), Outcome::kAnswer,
       MessageType::kError, hartip::kStatusNoDeviceReply},
  };
  RunDamaged(cases, Kind::kUdp);
}

TEST_F(HartIpServerTest, SeededRandomMessagesNeverDisturbTheSessionBeside) {
  Start();
  auto bystander = Peer(Kind::kUdp);
  Initiate(*bystander);
  std::mt19937 random(20261224);
  auto byte = [&random] { return static_cast<uint8_t>(random()); };
  for (int round = 0; round < 40; ++round) {
    const Kind kind = round % 2 == 0 ? Kind::kTcp : Kind::kUdp;
    auto peer = Peer(kind);
    if (round % 3 != 0) Initiate(*peer);
    for (int i = 0; i < 6; ++i) {
      std::vector<uint8_t> m;
      switch (random() % 3) {
        case 0:  // bytes of any kind
          m.resize(random() % 40);
          for (uint8_t& b : m) b = byte();
          break;
        case 1: {  // a header that holds, whatever its fields and body
          m.resize(hartip::kHeaderSize + random() % 40);
          for (uint8_t& b : m) b = byte();
          m[0] = hartip::kVersion;
          m[1] = static_cast<uint8_t>(random() % 4);
          m[2] = static_cast<uint8_t>(random() % 7);
          m = WithCount(m, static_cast<uint16_t>(m.size()));
          break;
        }
        default: {  // a PDU whose frame is damaged in one byte
          std::vector<uint8_t> frame = ShortFrame(static_cast<uint8_t>(random() % 4), byte(),
                                                  std::vector<uint8_t>(random() % 6));
          frame[random() % frame.size()] = byte();
          m = PduOf(static_cast<uint16_t>(random()), frame);
          break;
        }
      }
      peer->Send(m);
      Await(*server_, clock_, *peer, 50'000);
    }
    Command0(*bystander, 1, static_cast<uint16_t>(round));
  }
  EXPECT_LE(server_->ConnectionCount(), 16u + 1u);
}

TEST_F(HartIpServerTest, UdpSessionPortHearsOnlyItsPeer) {
  Start();
  auto peer = Peer(Kind::kUdp);
  const Received opened = Initiate(*peer);
  const uint16_t sessionPort = opened.fromPort;

  // A stranger writing to the session's port is not answered, and the
  // instruments never hear its frame.
  auto stranger = Peer(Kind::kUdp);
  stranger->Target(sessionPort);
  EXPECT_FALSE(Send(*stranger, PduOf(1, ShortFrame(0, 0))));
  EXPECT_TRUE(loop_->At(0).Heard().empty());

  // A repeated initiate to the server's port (its answer was lost) gets the
  // same session again, from the same port.
  peer->Target(server_->Port());
  auto again = Send(*peer, InitiateOf(9, 60'000));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fromPort, sessionPort);
  EXPECT_EQ(again->header.sequence, 9);
  EXPECT_EQ(server_->SessionCount(), 1u);
  peer->Target(sessionPort);
  Command0(*peer, 0, 2);
  EXPECT_EQ(loop_->At(0).Heard().size(), 1u);
}

TEST_F(HartIpServerTest, NoReplyIsAnErrorAtOnce) {
  Start();
  auto peer = Peer(Kind::kTcp);
  Initiate(*peer);
  const uint64_t sentUs = clock_.NowUs();
  auto answer = Send(*peer, PduOf(3, ShortFrame(2, 0)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.type, MessageType::kError);
  EXPECT_EQ(answer->header.id, MessageId::kTokenPassingPdu);
  EXPECT_EQ(answer->header.status, hartip::kStatusNoDeviceReply);
  EXPECT_EQ(answer->header.sequence, 3);
  EXPECT_EQ(clock_.NowUs(), sentUs);
}

TEST_F(HartIpServerTest, AnswersLeaveInTheOrderOfTheirRequests) {
  Start();
  auto peer = Peer(Kind::kTcp);
  Initiate(*peer);
  // The slower instrument first, then the faster one, then nobody: the
  // faster reply and the at-once error wait for the slower one.
  std::vector<uint8_t> both = PduOf(1, ShortFrame(1, 0));
  for (const auto& m : {PduOf(2, ShortFrame(0, 0)), PduOf(3, ShortFrame(5, 0))}) {
    both.insert(both.end(), m.begin(), m.end());
  }
  peer->Send(both);
  std::vector<uint16_t> order;
  for (int i = 0; i < 3; ++i) {
    auto answer = Await(*server_, clock_, *peer);
    ASSERT_TRUE(answer);
    order.push_back(answer->header.sequence);
  }
  EXPECT_EQ(order, (std::vector<uint16_t>{1, 2, 3}));
}

TEST_F(HartIpServerTest, LoopFaultsApplyAsOnTheLine) {
  loop_->At(0).Live().busyLeft = 1;
  HartIpServerOptions options;
  options.spoilCommand = 13;
  Start(options);
  auto peer = Peer(Kind::kTcp);
  Initiate(*peer);
  const std::vector<uint8_t> busy = Command0(*peer, 0, 2);
  ASSERT_GE(busy.size(), 5u);
  EXPECT_EQ(busy[4], kRcBusy);
  const std::vector<uint8_t> spoiled = [&] {
    auto answer = Send(*peer, PduOf(3, ShortFrame(0, 13)));
    return answer ? answer->Body() : std::vector<uint8_t>{};
  }();
  ASSERT_FALSE(spoiled.empty());
  EXPECT_NE(ComputeChecksum(spoiled.data(), spoiled.size()), 0);
}

TEST_F(HartIpServerTest, ConnectionsThatOpenNoSessionAreBounded) {
  HartIpServerOptions options;
  options.maxPendingConnections = 4;
  options.handshakeTimeoutMs = 2'000;
  Start(options);
  std::vector<std::unique_ptr<RawPeer>> idle;
  for (int i = 0; i < 40; ++i) {
    idle.push_back(Peer(Kind::kTcp));
    server_->Service();
    ASSERT_LE(server_->ConnectionCount(), 4u);
  }
  // The newest got in; the oldest were closed to make room for them.
  EXPECT_TRUE(idle.front()->Closed());
  auto client = Peer(Kind::kTcp);
  EXPECT_EQ(Initiate(*client, 60'000).header.status, hartip::kStatusSuccess);
  Command0(*client, 0, 2);
  // The silent ones are closed once the handshake time has passed; the
  // session stays.
  clock_.AdvanceMs(2'000);
  server_->Service();
  EXPECT_EQ(server_->ConnectionCount(), 1u);
  EXPECT_TRUE(idle.back()->Closed());
  Command0(*client, 1, 3);
}

TEST_F(HartIpServerTest, OutOfDescriptorsTheListenerRestsInsteadOfSpinning) {
  Start();
  // Everything the server does once before the shortage, so that nothing
  // but the accept needs a descriptor inside it (the sanitizers' checks
  // included).
  server_->Service();
  std::vector<pollfd> fds;
  server_->AppendPollFds(fds);
  server_->NextDueUs();
  auto client = Peer(Kind::kTcp);  // waits in the backlog: the server has not accepted it
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest = dup(0);  // the next descriptor number is the first one free
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  server_->Service();
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  fds.clear();
  server_->AppendPollFds(fds);
  const uint64_t dueUs = server_->NextDueUs();
  EXPECT_EQ(server_->ConnectionCount(), 0u);
  for (const pollfd& p : fds) EXPECT_EQ(p.events & POLLIN, POLLIN);
  EXPECT_EQ(fds.size(), 1u);  // the UDP port only, not the listener
  ASSERT_GT(dueUs, clock_.NowUs());
  ASSERT_NE(dueUs, HartIpServer::kNever);

  // Once the pause is over the waiting connection is taken and served.
  clock_.SleepUntilUs(dueUs);
  EXPECT_EQ(Initiate(*client).header.status, hartip::kStatusSuccess);
  Command0(*client, 0, 2);
}

// The owner's loop as hartsim runs it: a poll of what AppendPollFds lists
// (an always-readable descriptor of the owner's own among them), then a
// Service() of what the poll found. A request waiting on a socket the poll
// did not report stays unread until a poll finds it.
TEST_F(HartIpServerTest, AfterAPollOnlyTheSocketsFoundReadyAreRead) {
  Start();
  int own[2];
  ASSERT_EQ(pipe(own), 0);
  ASSERT_EQ(write(own[1], "x", 1), 1);
  auto listed = [&] {
    std::vector<pollfd> fds{pollfd{own[0], POLLIN, 0}};
    server_->AppendPollFds(fds);
    return fds;
  };
  // Rounds of the loop until `peer` has an answer.
  auto served = [&](RawPeer& peer) {
    for (int round = 0; round < 100; ++round) {
      std::vector<pollfd> fds = listed();
      poll(fds.data(), fds.size(), 0);
      server_->Service(fds);
      if (auto answer = peer.TryReceive()) return answer;
      const uint64_t dueUs = server_->NextDueUs();
      if (dueUs > clock_.NowUs() && dueUs <= clock_.NowUs() + 200'000) clock_.SleepUntilUs(dueUs);
    }
    return std::optional<Received>{};
  };
  // Real time until a request has reached one of the server's sockets.
  auto arrived = [&] {
    std::vector<pollfd> fds;
    server_->AppendPollFds(fds);
    return poll(fds.data(), fds.size(), 1'000) > 0;
  };

  for (Kind kind : {Kind::kTcp, Kind::kUdp}) {
    SCOPED_TRACE(kind == Kind::kTcp ? "TCP" : "UDP");
    auto peer = Peer(kind);
    peer->Send(InitiateOf(1, 60'000));
    auto opened = served(*peer);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->header.status, hartip::kStatusSuccess);
    if (opened->fromPort != 0) peer->Target(opened->fromPort);

    const size_t heardBefore = loop_->At(0).Heard().size();
    peer->Send(PduOf(2, ShortFrame(0, 0)));
    ASSERT_TRUE(arrived());
    // A poll that found only the owner's descriptor ready.
    std::vector<pollfd> fds = listed();
    fds[0].revents = POLLIN;
    server_->Service(fds);
    EXPECT_FALSE(peer->TryReceive());
    EXPECT_EQ(loop_->At(0).Heard().size(), heardBefore);

    auto answer = served(*peer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.type, MessageType::kResponse);
    EXPECT_EQ(answer->header.sequence, 2);
    EXPECT_EQ(loop_->At(0).Heard().size(), heardBefore + 1);
  }
  close(own[0]);
  close(own[1]);
}

TEST_F(HartIpServerTest, AClientThatNeverReadsIsPausedNotBuffered) {
  Start();
  auto flood = Peer(Kind::kTcp);
  Initiate(*flood);
  std::vector<uint8_t> many;
  for (uint16_t i = 0; i < 200; ++i) {
    const auto m = PduOf(i, ShortFrame(0, 0));
    many.insert(many.end(), m.begin(), m.end());
  }
  flood->Send(many);
  auto other = Peer(Kind::kUdp);
  Initiate(*other);
  for (int round = 0; round < 50; ++round) {
    server_->Service();
    clock_.AdvanceUs(kTurnaround0Us);
  }
  // At most the queued answers were taken from the flood; the instrument
  // heard no more requests than that, and the other session is served.
  EXPECT_LE(loop_->At(0).Heard().size(), 50 * HartIpServer::kMaxQueuedAnswers);
  Command0(*other, 1, 1);
}

TEST_F(HartIpServerTest, OutgoingFilterChangesOrDropsWhatGoesOut) {
  Start();
  auto peer = Peer(Kind::kTcp);
  Initiate(*peer);
  server_->SetOutgoingFilter([](std::vector<uint8_t>& message) {
    if (message[2] == static_cast<uint8_t>(MessageId::kKeepAlive)) return false;
    message[5] ^= 0x01;  // a wrong sequence number
    return true;
  });
  EXPECT_FALSE(Send(*peer, MessageOf(MessageId::kKeepAlive, 4)));
  auto answer = Send(*peer, PduOf(4, ShortFrame(0, 0)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.sequence, 5);
  server_->SetOutgoingFilter(nullptr);
  Command0(*peer, 0, 6);
}

TEST_F(HartIpServerTest, ClosingAllSessionsAndReopeningOnTheSamePort) {
  Start();
  auto tcp = Peer(Kind::kTcp);
  auto udp = Peer(Kind::kUdp);
  Initiate(*tcp);
  Initiate(*udp);
  server_->CloseAllSessions();
  EXPECT_EQ(server_->SessionCount(), 0u);
  EXPECT_TRUE(tcp->Closed());
  EXPECT_FALSE(Send(*udp, MessageOf(MessageId::kKeepAlive, 2)));

  // The server went away with its connections closed from its side (their
  // ends wait in TIME_WAIT); a new one gets the same port.
  const uint16_t port = server_->Port();
  server_.reset();
  HartIpServerOptions options;
  options.port = port;
  Start(options);
  EXPECT_EQ(server_->Port(), port);
  EXPECT_EQ(server_->Url(), "hartip://127.0.0.1:" + std::to_string(port));
  auto again = Peer(Kind::kTcp);
  Initiate(*again);
  Command0(*again, 0, 2);
}

TEST_F(HartIpServerTest, OpenSaysWhyNot) {
  std::string whyNot;
  HartIpServerOptions options;
  options.address = "no-such-host.invalid";
  EXPECT_EQ(HartIpServer::Open(options, loop_, clock_, whyNot), nullptr);
  EXPECT_NE(whyNot.find("no-such-host.invalid"), std::string::npos) << whyNot;

  Start();
  options.address = "127.0.0.1";
  options.port = server_->Port();
  EXPECT_EQ(HartIpServer::Open(options, loop_, clock_, whyNot), nullptr);
  EXPECT_NE(whyNot.find("bind"), std::string::npos) << whyNot;
}

TEST_F(HartIpServerTest, ServesIpv6Loopback) {
  HartIpServerOptions options;
  options.address = "::1";
  std::string whyNot;
  server_ = HartIpServer::Open(options, loop_, clock_, whyNot);
  if (!server_) GTEST_SKIP() << "no IPv6 loopback here: " << whyNot;
  EXPECT_EQ(server_->Url(), "hartip://[::1]:" + std::to_string(server_->Port()));
}

}  // namespace
}  // namespace hart::sim
