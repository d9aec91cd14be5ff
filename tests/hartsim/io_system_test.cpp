// The simulated I/O system: its own commands, command 77 to the loop's
// instruments on card 0, channel 0, absent cards, channels and sub-devices,
// delayed responses; then the same over the HART-IP server.
#include "hartsim/io_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/encoding.h"
#include "core/frame.h"
#include "core/hartip_message.h"
#include "core/status_codes.h"
#include "hartsim/hartip_server.h"
#include "tests/hartsim/hartip_peer.h"
#include "tests/support/needs.h"

namespace hart::sim {
namespace {

using test::ShortFrame;

// Command 77's request data: card, channel, preambles, the embedded request
// without its check byte.
std::vector<uint8_t> Command77(uint8_t card, uint8_t channel, const std::vector<uint8_t>& frame) {
  // Three bytes for card, channel and preambles go ahead of the embedded request. A short request
  // without data is 5 bytes, so the result is 3 + 5 - 1 = 7. The frame must hold at least its
  // check byte, because end() - 1 is taken below.
  std::vector<uint8_t> data(3 + frame.size() - 1);
  data[0] = card;
  data[1] = channel;
  data[2] = 5;
  std::copy(frame.begin(), frame.end() - 1, data.begin() + 3);
  return data;
}

// A reply frame taken apart (the checks every master makes, in short).
struct Reply {
  // While this is false the other fields keep their defaults, and an rc of 0 then looks like
  // success. Tests that expect an answer should check this first.
  bool answered = false;
  uint8_t command = 0;
  uint8_t rc = 0;
  std::vector<uint8_t> data;
  uint32_t turnaroundUs = 0;
};

// Holds one loop that both the I/O system and the tests look at: requests go in through io_, and
// what reached an instrument is read from loop_. Jitter is set to 0 so that a turnaround can be
// compared exactly with the configured one.
class IoSystemTest : public ::testing::Test {
 protected:
  // The instruments are added after io_ was built on the loop, so io_ has to find them through the
  // shared pointer when it is asked.
  IoSystemTest() {
    for (InstrumentConfig k : DefaultLoop()) {
      k.turnaroundJitterUs = 0;
      loop_->Add(k);
    }
  }

  // Passes one frame to the I/O system, checks the form of the reply and cuts it into fields.
  // Silence comes back as a Reply with answered false and is no failure here, so that tests can
  // expect it.
  Reply Ask(const std::vector<uint8_t>& frame) {
    Reply r;
    std::vector<uint8_t> reply;
    r.answered = io_.Answer(frame.data(), frame.size(), nowUs_, reply, r.turnaroundUs);
    if (!r.answered) return r;
    // The check byte is the exclusive or of the bytes before it, so running the sum over the whole
    // frame, check byte included, must give 0.
    EXPECT_EQ(ComputeChecksum(reply.data(), reply.size()), 0);
    // The top bit of the delimiter tells a long address from a short one. The offsets below build
    // on this size: with a one-byte address the command is at 2, the byte count at 3, the response
    // code at 4 and the data from 6.
    const size_t addressSize = (reply[0] & 0x80) != 0 ? kLongAddressSize : kShortAddressSize;
    EXPECT_EQ(reply[0], frame[0] | 0x04);  // 0x02 -> 0x06, 0x82 -> 0x86
    r.command = reply[1 + addressSize];
    const uint8_t byteCount = reply[2 + addressSize];
    // The byte count covers the two status bytes as well as the data. Outside it lie the
    // delimiter, the address, the command, the count itself and the check byte.
    EXPECT_EQ(reply.size(), 1 + addressSize + 2 + size_t{byteCount} + 1);
    r.rc = reply[3 + addressSize];
    // Skips the delimiter, command, byte count and two status bytes besides the address, and
    // leaves out the check byte at the end.
    r.data.assign(reply.begin() + static_cast<long>(5 + addressSize), reply.end() - 1);
    return r;
  }

  // Command 77 to card 0, channel 0 and the embedded reply's parts.
  Reply Through(const std::vector<uint8_t>& frame, uint8_t card = 0, uint8_t channel = 0) {
    // What comes back is the outer reply to command 77: rc is the I/O system's own code, and the
    // embedded reply starts at data[2], after card and channel.
    return Ask(ShortFrame(0, 77, Command77(card, channel, frame)));
  }

  // Declared before io_, which is initialised from it.
  std::shared_ptr<InstrumentLoop> loop_ = std::make_shared<InstrumentLoop>();
  IoSystem io_{loop_};
  // No test moves this time on, so a delayed response here progresses by being asked again and not
  // by waiting.
  uint64_t nowUs_ = 1'000'000;
};

TEST_F(IoSystemTest, OwnIdentityAtPollingAddressZero) {
  const Reply identity = Ask(ShortFrame(0, 0));
  ASSERT_TRUE(identity.answered);
  EXPECT_EQ(identity.rc, kRcSuccess);
  ASSERT_EQ(identity.data.size(), 22u);  // universal revision 7
  const InstrumentConfig k = IoSystem::IdentityConfig();
  EXPECT_EQ(identity.data[1], k.manufacturerId);
  EXPECT_EQ(identity.data[2], k.deviceType);
  EXPECT_EQ(identity.data[4], 7);
  EXPECT_EQ(std::vector<uint8_t>(identity.data.begin() + 9, identity.data.begin() + 12),
            std::vector<uint8_t>(k.deviceId, k.deviceId + 3));

  const Reply longTag = Ask(ShortFrame(0, 20));
  ASSERT_EQ(longTag.rc, kRcSuccess);
  ASSERT_EQ(longTag.data.size(), kLongTagBytes);
  // The length of 19 is given because the text is 18 characters and the NUL after it must be
  // compared too; without it the string would end at the NUL.
  EXPECT_EQ(std::string(longTag.data.begin(), longTag.data.begin() + 19),
            std::string("HARTSIM I/O SYSTEM\0", 19));

  const Reply tag = Ask(ShortFrame(0, 13));
  ASSERT_TRUE(tag.answered);
  ASSERT_EQ(tag.data.size(), 21u);
  // Packed ASCII puts four characters into three bytes, so the tag unpacks to exactly eight
  // characters with no room for a terminator. The string below is therefore built with a length.
  char text[8];
  UnpackAscii(tag.data.data(), kTagBytes, text);
  EXPECT_EQ(std::string(text, 8), "HARTIPIO");

  // Its long address reaches it too; the loop's instruments are not heard
  // at their own addresses, and it knows no process commands.
  uint8_t address[kLongAddressSize];
  LongAddress(DeviceIdentity{0,
                             k.manufacturerId,
                             k.deviceType,
                             {k.deviceId[0], k.deviceId[1], k.deviceId[2]},
                             0,
                             0,
                             0},
              address);
  uint8_t frame[32];
  // No preambles are asked for, since Ask takes the first byte of the frame as the delimiter.
  const size_t n = BuildLongRequest(frame, sizeof frame, 0, address, 74, nullptr, 0);
  EXPECT_TRUE(Ask(std::vector<uint8_t>(frame, frame + n)).answered);
  EXPECT_FALSE(Ask(ShortFrame(1, 0)).answered);
  EXPECT_EQ(Ask(ShortFrame(0, 3)).rc, kRcNotImplemented);
  for (size_t i = 0; i < loop_->Size(); ++i) EXPECT_TRUE(loop_->At(i).Heard().empty());
}

TEST_F(IoSystemTest, CapabilitiesAndSubDeviceSummaries) {
  const Reply caps = Ask(ShortFrame(0, 74));
  ASSERT_TRUE(caps.answered);
  // Bytes 3 and 4 are the number of devices, 3: the I/O system itself and the two instruments of
  // the default loop.
  EXPECT_EQ(caps.data, (std::vector<uint8_t>{1, 1, IoSystem::kSubDevicesPerChannel, 0, 3,
                                             IoSystem::kDelayedResponseBuffers, 1, 0}));

  // Index 0, sent as two bytes, is the I/O system itself; the instruments follow, so index 2 below
  // is loop_->At(1).
  const Reply self = Ask(ShortFrame(0, 84, {0, 0}));
  ASSERT_EQ(self.rc, kRcSuccess);
  ASSERT_EQ(self.data.size(), 48u);
  EXPECT_EQ(self.data[2], 250);  // not on a card
  // The name begins at byte 12 and its 18 characters end at byte 29, which makes byte 30 the first
  // of the padding.
  EXPECT_EQ(std::string(self.data.begin() + 12, self.data.begin() + 30), "HARTSIM I/O SYSTEM");
  EXPECT_EQ(self.data[30], 0);  // NUL padded

  const Reply second = Ask(ShortFrame(0, 84, {0, 2}));
  ASSERT_EQ(second.rc, kRcSuccess);
  ASSERT_EQ(second.data.size(), 48u);
  const InstrumentConfig& k = loop_->At(1).Config();
  EXPECT_EQ(second.data[0] << 8 | second.data[1], 2);
  EXPECT_EQ(second.data[2], 0);  // card
  EXPECT_EQ(second.data[3], 0);  // channel
  EXPECT_EQ(second.data[5], k.manufacturerId);
  EXPECT_EQ(second.data[7], k.deviceType);
  EXPECT_EQ(std::vector<uint8_t>(second.data.begin() + 8, second.data.begin() + 11),
            std::vector<uint8_t>(k.deviceId, k.deviceId + 3));
  EXPECT_EQ(second.data[11], k.universalRevision);
  EXPECT_EQ(std::string(second.data.begin() + 12, second.data.begin() + 18), "TT-202");

  // With indexes 0 to 2 in use, 3 is the first one past the end. The line after it sends only half
  // of a two-byte index.
  EXPECT_EQ(Ask(ShortFrame(0, 84, {0, 3})).rc, kRcInvalidSelection);
  EXPECT_EQ(Ask(ShortFrame(0, 84, {0})).rc, kRcTooFewBytes);
}

TEST_F(IoSystemTest, Command77ReachesTheLoopOnCardZeroChannelZero) {
  const Reply through = Through(ShortFrame(1, 0));
  ASSERT_TRUE(through.answered);
  EXPECT_EQ(through.command, 77);
  ASSERT_EQ(through.rc, kRcSuccess);
  // The time the instrument takes is handed on as the outer reply's turnaround.
  EXPECT_EQ(through.turnaroundUs, loop_->At(1).Config().turnaroundUs);
  // Card, channel, then the instrument's reply without its check byte.
  ASSERT_GE(through.data.size(), 2u + 6u);
  EXPECT_EQ(through.data[0], 0);
  EXPECT_EQ(through.data[1], 0);
  const std::vector<uint8_t> embedded(through.data.begin() + 2, through.data.end());
  EXPECT_EQ(embedded[0], kShortReplyDelimiter);
  EXPECT_EQ(embedded[1], 0x81);
  EXPECT_EQ(embedded[2], 0);
  // Four bytes of delimiter, address, command and count, then the counted bytes; a check byte left
  // on would make the size one larger.
  EXPECT_EQ(embedded.size(), 4u + embedded[3]);
  EXPECT_EQ(embedded[4], kRcSuccess);
  EXPECT_EQ(embedded[6 + 1], loop_->At(1).Config().manufacturerId);
  ASSERT_EQ(loop_->At(1).Heard().size(), 1u);
  EXPECT_EQ(loop_->At(1).Heard()[0].command, 0);

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    uint8_t rc;
  };
  // This starts as 7 bytes and grows to 8, so the embedded request has one data byte while its
  // count, at 3 + 3, claims five.
  std::vector<uint8_t> cut = Command77(0, 0, ShortFrame(0, 13));
  cut.push_back(0);
  cut[3 + 3] = 5;  // a byte count the embedded request does not have
  const Case refusals[] = {
      {"absent sub-device", Command77(0, 0, ShortFrame(9, 0)), kRcDelayedResponseDead},
      {"card 1", Command77(1, 0, ShortFrame(0, 0)), kRcInvalidSelection},
      {"channel 3", Command77(0, 3, ShortFrame(0, 0)), kRcInvalidSelection},
      {"no embedded request", {0, 0, 5}, kRcTooFewBytes},
      {"embedded request cut short", cut, kRcTooFewBytes},
      {"embedded reply delimiter", Command77(0, 0, {0x06, 0x80, 0, 0, 0}), kRcInvalidSelection},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const Reply r = Ask(ShortFrame(0, 77, c.data));
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.rc, c.rc);
    EXPECT_TRUE(r.data.empty());
  }
  // Still the one request from the start of the test: no refused case got through to this
  // instrument.
  EXPECT_EQ(loop_->At(1).Heard().size(), 1u);
}

TEST_F(IoSystemTest, DamagedReplyOnTheChannelIsNoReply) {
  // A second I/O system on the same loop, which damages channel replies to command 13. It is
  // called directly because Ask goes to io_. The outcome is the code an absent sub-device gives.
  IoSystem spoiling(loop_, 13);
  std::vector<uint8_t> reply;
  uint32_t turnaroundUs = 0;
  const std::vector<uint8_t> frame = ShortFrame(0, 77, Command77(0, 0, ShortFrame(0, 13)));
  ASSERT_TRUE(spoiling.Answer(frame.data(), frame.size(), nowUs_, reply, turnaroundUs));
  EXPECT_EQ(reply[4], kRcDelayedResponseDead);
}

TEST_F(IoSystemTest, DelayedResponsesUntilTheSameRequestIsRepeated) {
  // Three delayed answers come before the real one: initiated, running, running, then success on
  // the fourth asking.
  io_.SetDelayedResponses(3);
  const std::vector<uint8_t> tag = ShortFrame(0, 13);
  EXPECT_EQ(Through(tag).rc, kRcDelayedResponseInitiated);
  // Another request meanwhile has its own buffer.
  EXPECT_EQ(Through(ShortFrame(1, 0)).rc, kRcDelayedResponseInitiated);
  EXPECT_EQ(Through(tag).rc, kRcDelayedResponseRunning);
  EXPECT_EQ(Through(tag).rc, kRcDelayedResponseRunning);
  const Reply done = Through(tag);
  ASSERT_EQ(done.rc, kRcSuccess);
  EXPECT_EQ(done.data[2 + 2], 13);  // the embedded reply's command
  // The instrument heard the command once, when it was first asked.
  EXPECT_EQ(loop_->At(0).Heard().size(), 1u);
  // The reply was given; asking again starts over.
  EXPECT_EQ(Through(tag).rc, kRcDelayedResponseInitiated);
  EXPECT_EQ(loop_->At(0).Heard().size(), 2u);
  // An absent sub-device is dead at once, delayed responses or not.
  EXPECT_EQ(Through(ShortFrame(7, 0)).rc, kRcDelayedResponseDead);
}

TEST(IoSystemServerTest, Command77OverHartIpWithDelayedResponses) {
  HART_SKIP_WITHOUT("loopback");
  auto loop = std::make_shared<InstrumentLoop>();
  for (const InstrumentConfig& k : DefaultLoop()) loop->Add(k);
  VirtualClock clock(2'000'000);
  HartIpServerOptions options;
  options.ioSystem = true;
  options.delayedResponses = 2;
  std::string whyNot;
  auto server = HartIpServer::Open(options, loop, clock, whyNot);
  ASSERT_NE(server, nullptr) << whyNot;
  // Both transports use the same server and loop. The UDP round begins with "initiated" again only
  // because the TCP round collected its reply and so ended that delayed response.
  for (auto kind : {test::RawPeer::Kind::kTcp, test::RawPeer::Kind::kUdp}) {
    SCOPED_TRACE(kind == test::RawPeer::Kind::kTcp ? "TCP" : "UDP");
    test::RawPeer peer(kind, server->Port());
    peer.Send(test::InitiateOf(1, 60'000));
    auto opened = test::Await(*server, clock, peer);
    ASSERT_TRUE(opened);
    // Over UDP the session is answered from a port of its own, and what follows must be sent
    // there.
    if (opened->fromPort != 0) peer.Target(opened->fromPort);

    // Polling address 1 is no one's: only the I/O system is on the network.
    peer.Send(test::MessageOf(hartip::MessageId::kTokenPassingPdu, 2, ShortFrame(1, 0)));
    auto absent = test::Await(*server, clock, peer);
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->header.status, hartip::kStatusNoDeviceReply);

    const std::vector<uint8_t> pdu = ShortFrame(0, 77, Command77(0, 0, ShortFrame(1, 0)));
    std::vector<uint8_t> codes;
    // With two delayed responses set, sequences 3, 4 and 5 bring initiated, running and success.
    // The sequence number changes each time, so a repeat is recognised by the request it carries.
    for (uint16_t sequence = 3; sequence < 6; ++sequence) {
      peer.Send(test::MessageOf(hartip::MessageId::kTokenPassingPdu, sequence, pdu));
      auto answer = test::Await(*server, clock, peer);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->header.sequence, sequence);
      const std::vector<uint8_t> body = answer->Body();
      ASSERT_GE(body.size(), 5u);
      codes.push_back(body[4]);
    }
    EXPECT_EQ(codes, (std::vector<uint8_t>{kRcDelayedResponseInitiated, kRcDelayedResponseRunning,
                                           kRcSuccess}));
  }
  // Once for each transport; the repeated requests did not reach the instrument again.
  EXPECT_EQ(loop->At(1).Heard().size(), 2u);
}

}  // namespace
}  // namespace hart::sim
