// The server's answers to the messages version 2 adds, in-process over
// loopback on the virtual clock: the audit log (one record per session, how
// it ended, what went through it; paged in answers that fit one message;
// bounded), and every length of their bodies checked.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/hartip_message.h"
#include "core/hartip_v2.h"
#include "hartsim/audit_trail.h"
#include "hartsim/hartip_server.h"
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

// 2026-12-24T12:00:00Z, the time of day the server opens at.
constexpr uint64_t kWallAtOpenS = 1'798'113'600;
constexpr uint64_t kClockAtOpenUs = 5'000'000;

class V2MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HART_SKIP_WITHOUT("loopback");
    InstrumentConfig first;
    first.pollingAddress = 0;
    first.tag = "FIRST";
    first.universalRevision = 7;
    loop_->Add(first);
    HartIpServerOptions options;
    options.wallTimeAtOpenS = kWallAtOpenS;
    // Every peer of a test comes from 127.0.0.1: more than the default
    // share of one client address.
    options.sessionsPerClient = 8;
    std::string whyNot;
    server_ = HartIpServer::Open(options, loop_, clock_, whyNot);
    ASSERT_NE(server_, nullptr) << whyNot;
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
  void Initiate(RawPeer& peer, uint32_t timerMs = 60'000) {
    auto answer = Send(peer, InitiateOf(1, timerMs));
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->header.status, hartip::kStatusSuccess);
    if (answer->fromPort != 0) peer.Target(answer->fromPort);
  }
  // The audit log as one answer gives it, from record `first`.
  hartip::AuditLog ReadLog(RawPeer& peer, uint8_t first, uint8_t count, uint16_t sequence) {
    auto answer = Send(peer, MessageOf(MessageId::kReadAuditLog, sequence, {first, count}));
    hartip::AuditLog log;
    EXPECT_TRUE(answer.has_value());
    if (!answer) return log;
    EXPECT_EQ(answer->header.type, MessageType::kResponse);
    EXPECT_EQ(answer->header.id, MessageId::kReadAuditLog);
    EXPECT_EQ(answer->header.sequence, sequence);
    const std::vector<uint8_t> body = answer->Body();
    EXPECT_EQ(hartip::ParseAuditLogResponse(body.data(), body.size(), log),
              hartip::AuditCheck::kOk);
    return log;
  }

  std::shared_ptr<InstrumentLoop> loop_ = std::make_shared<InstrumentLoop>();
  VirtualClock clock_{kClockAtOpenUs};
  std::unique_ptr<HartIpServer> server_;
};

TEST_F(V2MessagesTest, AuditLogHoldsEverySessionHowItEndedAndWhatWentThrough) {
  // A session that writes (damping, command 34) and closes.
  auto writer = Peer(Kind::kTcp);
  Initiate(*writer);
  ASSERT_TRUE(Send(*writer, MessageOf(MessageId::kTokenPassingPdu, 2, ShortFrame(0, 0))));
  ASSERT_TRUE(Send(*writer, MessageOf(MessageId::kTokenPassingPdu, 3,
                                      ShortFrame(0, 34, {0x40, 0x00, 0x00, 0x00}))));
  clock_.SleepUntilUs(clock_.NowUs() + 3'000'000);
  ASSERT_TRUE(Send(*writer, MessageOf(MessageId::kSessionClose, 4)));
  EXPECT_TRUE(writer->Closed());
  // A Session Initiate without its timer.
  auto bad = Peer(Kind::kTcp);
  auto refused = Send(*bad, MessageOf(MessageId::kSessionInitiate, 1, {1}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header.status, hartip::kStatusTooFewDataBytes);
  bad.reset();
  // A UDP session left quiet past its timer.
  auto quiet = Peer(Kind::kUdp);
  Initiate(*quiet, 1'000);
  EXPECT_FALSE(Send(*quiet, {}, 2'000'000));
  // A TCP session dropped without Session Close.
  auto dropped = Peer(Kind::kTcp);
  Initiate(*dropped);
  dropped.reset();
  Await(*server_, clock_, *Peer(Kind::kTcp), 10'000);

  auto reader = Peer(Kind::kTcp);
  Initiate(*reader);
  std::vector<hartip::AuditRecord> records;
  hartip::AuditLog head;
  for (uint8_t first = 0, sequence = 2; first < 20; ++sequence) {
    const hartip::AuditLog part = ReadLog(*reader, first, 255, sequence);
    if (first == 0) head = part;
    EXPECT_EQ(part.firstRecord, first);
    if (part.records.empty()) break;
    // Every answer fits one version 1 message.
    EXPECT_LE(hartip::kHeaderSize + hartip::kAuditLogHeadSize +
                  part.records.size() * hartip::kAuditRecordSize,
              hartip::kMaxMessageSize);
    records.insert(records.end(), part.records.begin(), part.records.end());
    first = static_cast<uint8_t>(first + part.records.size());
  }
  EXPECT_EQ(head.startTime, kWallAtOpenS);
  EXPECT_EQ(head.sessionsSinceStart, 6u);
  EXPECT_EQ(head.serverStatus, 0);
  // writer, bad, quiet, dropped, the peer that only waited, reader.
  ASSERT_EQ(records.size(), 6u);

  const hartip::AuditRecord& w = records[0];
  EXPECT_FALSE(w.ipv6);
  EXPECT_EQ(std::vector<uint8_t>(w.clientAddress, w.clientAddress + 4),
            (std::vector<uint8_t>{127, 0, 0, 1}));
  EXPECT_NE(w.clientPort, 0);
  EXPECT_EQ(w.serverPort, server_->Port());
  EXPECT_EQ(w.connectTime, kWallAtOpenS);
  EXPECT_EQ(w.disconnectTime, kWallAtOpenS + 3);
  EXPECT_EQ(w.status, hartip::kSessionWritesMade | hartip::kSessionInsecure);
  EXPECT_EQ(w.requestCount, 4u);
  EXPECT_EQ(w.responseCount, 4u);
  EXPECT_EQ(w.publishCount, 0u);
  EXPECT_EQ(w.configChangesAtEnd, static_cast<uint16_t>(w.configChangesAtStart + 1));

  EXPECT_EQ(records[1].status, hartip::kSessionBadInitiate | hartip::kSessionInsecure);
  EXPECT_EQ(records[1].requestCount, 1u);
  EXPECT_NE(records[1].disconnectTime, 0u);
  EXPECT_EQ(records[2].status, hartip::kSessionTimedOut | hartip::kSessionInsecure);
  EXPECT_NE(records[2].serverPort, server_->Port());  // the UDP session's own port
  EXPECT_EQ(records[3].status, hartip::kSessionAborted | hartip::kSessionInsecure);
  // The reader's own session is still open.
  EXPECT_EQ(records[5].disconnectTime, 0u);
  EXPECT_EQ(records[5].status, hartip::kSessionInsecure);
  EXPECT_GE(records[5].requestCount, 2u);
}

// Every length of a Read Audit Log body, and the message outside a session.
TEST_F(V2MessagesTest, AuditLogRequestBodiesOfEveryLength) {
  struct Case {
    const char* name;
    bool inSession;
    std::vector<uint8_t> body;
    MessageType type;
    uint8_t status;
    size_t records;  // in the answer: each case's peer is one more session
  };
  const std::vector<Case> cases = {
      {"outside a session", false, {0, 255}, MessageType::kError, hartip::kStatusNoSession, 0},
      {"empty", true, {}, MessageType::kError, hartip::kStatusTooFewDataBytes, 0},
      {"one byte", true, {0}, MessageType::kError, hartip::kStatusTooFewDataBytes, 0},
      {"two bytes", true, {0, 255}, MessageType::kResponse, hartip::kStatusSuccess, 4},
      {"none asked for", true, {0, 0}, MessageType::kResponse, hartip::kStatusSuccess, 0},
      {"bytes after the two",
       true,
       {0, 1, 7, 7, 7},
       MessageType::kResponse,
       hartip::kStatusSuccess,
       1},
      {"past the last record", true, {200, 255}, MessageType::kResponse, hartip::kStatusSuccess, 0},
      {"a body as long as a message may be", true,
       std::vector<uint8_t>(hartip::kMaxMessageSize - hartip::kHeaderSize, 0),
       MessageType::kResponse, hartip::kStatusSuccess, 0},
  };
  uint16_t sequence = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = Peer(Kind::kTcp);
    if (c.inSession) Initiate(*peer);
    auto answer = Send(*peer, MessageOf(MessageId::kReadAuditLog, ++sequence, c.body));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.type, c.type);
    EXPECT_EQ(answer->header.status, c.status);
    EXPECT_EQ(answer->header.sequence, sequence);
    if (c.type != MessageType::kResponse) continue;
    const std::vector<uint8_t> body = answer->Body();
    hartip::AuditLog log;
    ASSERT_EQ(hartip::ParseAuditLogResponse(body.data(), body.size(), log),
              hartip::AuditCheck::kOk);
    EXPECT_EQ(log.records.size(), c.records);
  }
}

// Command 533 in command 31, to polling address 0, and the reply's parts.
std::vector<uint8_t> SubscriptionFrame(uint16_t command, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> own = {static_cast<uint8_t>(command >> 8), static_cast<uint8_t>(command)};
  own.insert(own.end(), data.begin(), data.end());
  return ShortFrame(0, 31, own);
}
struct SubscriptionReply {
  uint8_t rc = 0xFF;
  std::vector<uint8_t> data;  // after the extended command's number
};
SubscriptionReply ReplyOf(const Received& answer, uint16_t command) {
  const std::vector<uint8_t> frame = answer.Body();
  SubscriptionReply r;
  EXPECT_GE(frame.size(), 9u);
  if (frame.size() < 9) return r;
  EXPECT_EQ(frame[0], kShortReplyDelimiter);
  EXPECT_EQ(frame[2], 31);
  EXPECT_EQ(frame[3] + 5u, frame.size());
  EXPECT_EQ(ComputeChecksum(frame.data(), frame.size()), 0);
  EXPECT_EQ(frame[6] << 8 | frame[7], command);
  r.rc = frame[4];
  r.data.assign(frame.begin() + 8, frame.end() - 1);
  return r;
}

TEST_F(V2MessagesTest, BurstsArePublishedToTheSessionsThatSubscribedToThem) {
  // The instrument bursts command 1 every half second; its unique
  // identifier is its long address without the master bit.
  Instrument& bursting = loop_->At(0);
  bursting.Live().burstMode = 1;
  bursting.Live().burstCommand = 1;
  bursting.Live().burstPeriodUs = 500'000;
  bursting.Live().burstDueUs = clock_.NowUs() + 500'000;
  const InstrumentConfig& k = bursting.Config();
  const std::vector<uint8_t> ownId = {static_cast<uint8_t>(k.manufacturerId & 0x3F), k.deviceType,
                                      k.deviceId[0], k.deviceId[1], k.deviceId[2]};
  std::vector<uint8_t> otherId = ownId;
  otherId[4] ^= 0xFF;
  auto subscribe = [](const std::vector<uint8_t>& id, uint16_t flags) {
    std::vector<uint8_t> data = id;
    data.push_back(static_cast<uint8_t>(flags >> 8));
    data.push_back(static_cast<uint8_t>(flags));
    return data;
  };
  struct Listener {
    const char* name;
    Kind kind;
    std::vector<uint8_t> subscription;  // empty: none
    bool hears;
  };
  const std::vector<Listener> listeners = {
      {"every device, process data", Kind::kTcp, subscribe({0, 0, 0, 0, 0}, 0x0001), true},
      {"this device, process data and more", Kind::kUdp, subscribe(ownId, 0x8005), true},
      {"another device", Kind::kTcp, subscribe(otherId, 0x0001), false},
      {"event notifications only", Kind::kTcp, subscribe({0, 0, 0, 0, 0}, 0x0002), false},
      {"no subscription", Kind::kTcp, {}, false},
  };
  std::vector<std::unique_ptr<RawPeer>> peers;
  for (const Listener& l : listeners) {
    SCOPED_TRACE(l.name);
    peers.push_back(Peer(l.kind));
    Initiate(*peers.back());
    if (l.subscription.empty()) continue;
    auto answer = Send(*peers.back(), MessageOf(MessageId::kTokenPassingPdu, 2,
                                                SubscriptionFrame(533, l.subscription)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.type, MessageType::kResponse);
    const SubscriptionReply r = ReplyOf(*answer, 533);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.data, l.subscription);
    // 532 reads it back.
    answer =
        Send(*peers.back(),
             MessageOf(MessageId::kTokenPassingPdu, 3,
                       SubscriptionFrame(532, std::vector<uint8_t>(l.subscription.begin(),
                                                                   l.subscription.begin() + 5))));
    ASSERT_TRUE(answer);
    EXPECT_EQ(ReplyOf(*answer, 532).data, l.subscription);
  }
  // Two bursts' time.
  std::vector<std::vector<Received>> heard(listeners.size());
  const uint64_t endUs = clock_.NowUs() + 1'100'000;
  while (clock_.NowUs() < endUs) {
    server_->Service();
    for (size_t i = 0; i < peers.size(); ++i) {
      while (auto message = peers[i]->TryReceive()) heard[i].push_back(*message);
    }
    clock_.SleepUntilUs(std::min(endUs, std::max(server_->NextDueUs(), clock_.NowUs() + 1)));
  }
  for (size_t i = 0; i < listeners.size(); ++i) {
    SCOPED_TRACE(listeners[i].name);
    if (!listeners[i].hears) {
      EXPECT_TRUE(heard[i].empty());
      continue;
    }
    ASSERT_EQ(heard[i].size(), 2u);
    for (size_t n = 0; n < heard[i].size(); ++n) {
      const Received& p = heard[i][n];
      EXPECT_EQ(p.header.type, MessageType::kPublish);
      EXPECT_EQ(p.header.id, MessageId::kTokenPassingPdu);
      EXPECT_EQ(p.header.sequence, n);  // a count of their own
      const std::vector<uint8_t> frame = p.Body();
      ASSERT_GE(frame.size(), 9u);
      EXPECT_EQ(frame[0], kLongBurstDelimiter);
      EXPECT_EQ(frame[6], 1);  // command 1
      EXPECT_EQ(ComputeChecksum(frame.data(), frame.size()), 0);
    }
  }
  // The subscription removed (flags 0), nothing more comes.
  auto removed = Send(*peers[0], MessageOf(MessageId::kTokenPassingPdu, 4,
                                           SubscriptionFrame(533, subscribe({0, 0, 0, 0, 0}, 0))));
  ASSERT_TRUE(removed);
  EXPECT_EQ(ReplyOf(*removed, 533).rc, 0);
  EXPECT_FALSE(Await(*server_, clock_, *peers[0], 1'100'000));
  EXPECT_TRUE(bursting.Heard().empty());  // the server answered for itself
}

// Every length of 532's and 533's data, and the bound on subscriptions.
TEST_F(V2MessagesTest, SubscriptionRequestsOfEveryLength) {
  struct Case {
    const char* name;
    uint16_t command;
    std::vector<uint8_t> data;
    uint8_t rc;
  };
  const std::vector<Case> cases = {
      {"533 without data", 533, {}, 5},
      {"533 without its flags", 533, {0, 0, 0, 0, 0}, 5},
      {"533 one flag byte short", 533, {0, 0, 0, 0, 0, 0}, 5},
      {"533 whole", 533, {0, 0, 0, 0, 0, 0, 1}, 0},
      {"533 with bytes after it", 533, {0, 0, 0, 0, 0, 0, 1, 9, 9}, 0},
      {"532 without data", 532, {}, 5},
      {"532 cut short", 532, {0, 0, 0, 0}, 5},
      {"532 whole", 532, {0, 0, 0, 0, 0}, 0},
  };
  auto peer = Peer(Kind::kTcp);
  Initiate(*peer);
  uint16_t sequence = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Send(*peer, MessageOf(MessageId::kTokenPassingPdu, ++sequence,
                                        SubscriptionFrame(c.command, c.data)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(ReplyOf(*answer, c.command).rc, c.rc);
  }
  // Command 31 without the extended command's number goes to the loop as
  // any other command.
  auto bare =
      Send(*peer, MessageOf(MessageId::kTokenPassingPdu, ++sequence, ShortFrame(0, 31, {2})));
  ASSERT_TRUE(bare);
  EXPECT_EQ(loop_->At(0).Heard().size(), 1u);
  // At most 16 devices a session.
  for (uint8_t device = 0; device < 17; ++device) {
    auto answer = Send(*peer, MessageOf(MessageId::kTokenPassingPdu, ++sequence,
                                        SubscriptionFrame(533, {0, 0, 0, 1, device, 0, 1})));
    ASSERT_TRUE(answer);
    // The every-device subscription of the cases above is one of them.
    EXPECT_EQ(ReplyOf(*answer, 533).rc, device < 15 ? 0 : 65) << int{device};
  }
}

// A Direct PDU of a server of one instrument: several commands in one
// message, each answered by the instrument in the order asked, 532 and 533
// by the server itself.
TEST_F(V2MessagesTest, DirectPduCarriesSeveralCommandsToTheOneInstrument) {
  auto peer = Peer(Kind::kTcp);
  Initiate(*peer);
  hartip::DirectPdu request;
  request.commands = {{0, 0, {}}, {3, 0, {}}, {9, 0, {0, 1, 2, 3}}, {532, 0, {0, 0, 0, 0, 0}}};
  const std::vector<uint8_t> body = hartip::EncodeDirectRequest(request);
  auto answer = Send(*peer, MessageOf(MessageId::kDirectPdu, 2, body));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->header.type, MessageType::kResponse);
  EXPECT_EQ(answer->header.id, MessageId::kDirectPdu);
  EXPECT_EQ(answer->header.status, hartip::kStatusSuccess);
  const std::vector<uint8_t> got = answer->Body();
  hartip::DirectPdu response;
  ASSERT_EQ(hartip::ParseDirectResponse(got.data(), got.size(), response),
            hartip::DirectCheck::kOk);
  ASSERT_EQ(response.commands.size(), 4u);
  const std::vector<uint16_t> numbers = {0, 3, 9, 532};
  for (size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(response.commands[i].number, numbers[i]);
    EXPECT_EQ(response.commands[i].responseCode, 0);
  }
  ASSERT_GE(response.commands[0].data.size(), kCommand0DataLength);
  EXPECT_EQ(response.commands[0].data[0], 254);
  EXPECT_EQ(response.commands[1].data.size(), 24u);  // current, four variables
  EXPECT_EQ(response.commands[3].data, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0}));
  // The instrument heard each of its commands once, in a frame of its own.
  const auto& heard = loop_->At(0).Heard();
  ASSERT_EQ(heard.size(), 3u);
  EXPECT_EQ(heard[0].command, 0);
  EXPECT_EQ(heard[1].command, 3);
  EXPECT_EQ(heard[2].command, 9);
}

// Every length of a Direct PDU's body.
TEST_F(V2MessagesTest, DirectPduBodiesOfEveryLength) {
  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    MessageType type;
    uint8_t status;
  };
  const std::vector<Case> cases = {
      {"empty", {}, MessageType::kError, hartip::kStatusTooFewDataBytes},
      {"one status byte", {0}, MessageType::kError, hartip::kStatusTooFewDataBytes},
      {"no command", {0, 0}, MessageType::kError, hartip::kStatusTooFewDataBytes},
      {"a command's head cut", {0, 0, 0, 3}, MessageType::kError, hartip::kStatusTooFewDataBytes},
      {"its data cut", {0, 0, 0, 9, 4, 0, 1}, MessageType::kError, hartip::kStatusTooFewDataBytes},
      {"a second command cut",
       {0, 0, 0, 3, 0, 0},
       MessageType::kError,
       hartip::kStatusTooFewDataBytes},
      {"one command", {0, 0, 0, 3, 0}, MessageType::kResponse, hartip::kStatusSuccess},
      {"an extended command",
       {0, 0, 0x02, 0x14, 5, 0, 0, 0, 0, 0},
       MessageType::kResponse,
       hartip::kStatusSuccess},
      // Sixty command 0s (all zeros): their replies do not fit one message.
      {"replies longer than one message", std::vector<uint8_t>(2 + 3 * 60, 0), MessageType::kNak,
       hartip::kStatusMessageTooLong},
  };
  auto peer = Peer(Kind::kTcp);
  Initiate(*peer);
  uint16_t sequence = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = Send(*peer, MessageOf(MessageId::kDirectPdu, ++sequence, c.body));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.type, c.type);
    EXPECT_EQ(answer->header.status, c.status);
  }
  // Outside a session: an error; the session beside it goes on.
  auto stranger = Peer(Kind::kTcp);
  auto refused = Send(*stranger, MessageOf(MessageId::kDirectPdu, 1, {0, 0, 0, 3, 0}));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->header.type, MessageType::kError);
  EXPECT_EQ(refused->header.status, hartip::kStatusNoSession);
}

// A server of more than one instrument, or an I/O system, has no native
// instrument to give a Direct PDU to: a NAK.
TEST(DirectPduRefusalTest, ServersOfSeveralInstrumentsAndIoSystemsNakIt) {
  HART_SKIP_WITHOUT("loopback");
  for (bool ioSystem : {false, true}) {
    SCOPED_TRACE(ioSystem ? "I/O system" : "two instruments");
    VirtualClock clock{kClockAtOpenUs};
    auto loop = std::make_shared<InstrumentLoop>();
    for (const InstrumentConfig& config : DefaultLoop()) {
      loop->Add(config);
      if (ioSystem) break;
    }
    HartIpServerOptions options;
    options.ioSystem = ioSystem;
    std::string whyNot;
    auto server = HartIpServer::Open(options, loop, clock, whyNot);
    ASSERT_NE(server, nullptr) << whyNot;
    RawPeer peer(Kind::kTcp, server->Port());
    peer.Send(InitiateOf(1, 60'000));
    ASSERT_TRUE(Await(*server, clock, peer));
    peer.Send(MessageOf(MessageId::kDirectPdu, 2, {0, 0, 0, 3, 0}));
    auto answer = Await(*server, clock, peer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.type, MessageType::kNak);
    EXPECT_EQ(answer->header.status, hartip::kStatusNotImplemented);
  }
}

// The log keeps the newest 255 sessions and says it lost the others.
TEST(AuditTrailTest, KeepsTheNewestRecordsAndSaysWhenOthersWereLost) {
  AuditTrail trail(kWallAtOpenS);
  const SocketAddress client =
      SocketAddress::FromBytes(false, std::vector<uint8_t>{10, 0, 0, 5}.data(), 40000);
  uint64_t first = 0;
  for (int i = 0; i < 300; ++i) {
    const uint64_t id = trail.Open(client, 5094, kWallAtOpenS + i, 0);
    if (i == 0) first = id;
    trail.Close(id, kWallAtOpenS + i + 1, 0, 0);
  }
  EXPECT_EQ(trail.Size(), hartip::kMaxAuditRecords);
  EXPECT_EQ(trail.Find(first), nullptr);
  const hartip::AuditLog log = trail.Answer({0, 255}, 255, 0);
  EXPECT_EQ(log.records.size(), 255u);
  EXPECT_EQ(log.sessionsSinceStart, 300u);
  EXPECT_EQ(log.serverStatus, hartip::kServerStatusRecordsLost);
  EXPECT_EQ(log.records.front().connectTime, kWallAtOpenS + 45);
  EXPECT_EQ(log.records.back().connectTime, kWallAtOpenS + 299);
  // The answer of the longest version 2 message holds them all; one of
  // version 1 only a few.
  EXPECT_EQ(AuditRecordsFitting(hartip::kMaxMessageSizeV2), 255u);
  EXPECT_EQ(AuditRecordsFitting(hartip::kMaxMessageSize), 4u);
  EXPECT_EQ(AuditRecordsFitting(10), 0u);
}

}  // namespace
}  // namespace hart::sim
