// The real hartsim program serving HART-IP: it prints the URL it listens on
// and answers sessions over TCP and UDP, directly and as an I/O system. Real
// time with generous time-outs; nothing is asserted about how long it took.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/frame.h"
#include "core/hartip_message.h"
#include "tests/hartsim/hartip_peer.h"
#include "tests/support/child_process.h"

namespace hart::sim {
namespace {

using hartip::MessageId;
using hartip::MessageType;
using test::RawPeer;

std::optional<test::Received> AwaitReal(RawPeer& peer) {
  const int64_t endMs = hart::test::NowMs() + hart::test::kTimeoutMs;
  while (hart::test::NowMs() < endMs) {
    if (auto message = peer.TryReceive()) return message;
    if (peer.Closed()) return std::nullopt;
  }
  return std::nullopt;
}

class HartsimHartIpTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> options) {
    std::vector<std::string> args = {HARTSIM_PATH, "--hartip", "127.0.0.1:0", "--default-loop"};
    args.insert(args.end(), options.begin(), options.end());
    sim_ = std::make_unique<hart::test::Child>(args);
    ASSERT_TRUE(sim_->Started());
    const std::string url = sim_->ReadLine();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(url, match, std::regex(R"(hartip://127\.0\.0\.1:(\d+))"))) << url;
    port_ = static_cast<uint16_t>(std::stoi(match[1]));
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    if (!sim_) return;
    sim_->Signal(SIGTERM);
    EXPECT_EQ(sim_->Wait(), 0);
  }

  // Sends `message` and takes the answer, which must be a success response.
  test::Received Exchange(RawPeer& peer, const std::vector<uint8_t>& message) {
    peer.Send(message);
    auto answer = AwaitReal(peer);
    EXPECT_TRUE(answer.has_value()) << "no answer to message id " << int{message[2]};
    if (!answer) return {};
    EXPECT_EQ(answer->header.type, MessageType::kResponse);
    EXPECT_EQ(answer->header.status, hartip::kStatusSuccess);
    EXPECT_EQ(answer->header.sequence, (message[4] << 8) | message[5]);
    return *answer;
  }

  // The reply frame to `frame` in a session of its own over `kind`.
  std::vector<uint8_t> InSession(RawPeer::Kind kind, const std::vector<uint8_t>& frame) {
    RawPeer peer(kind, port_);
    EXPECT_TRUE(peer.Connected());
    const test::Received opened = Exchange(peer, test::InitiateOf(1, 10'000));
    if (kind == RawPeer::Kind::kUdp) {
      EXPECT_NE(opened.fromPort, port_);
      peer.Target(opened.fromPort);
    }
    const std::vector<uint8_t> reply =
        Exchange(peer, test::MessageOf(MessageId::kTokenPassingPdu, 2, frame)).Body();
    Exchange(peer, test::MessageOf(MessageId::kSessionClose, 3));
    return reply;
  }

  std::unique_ptr<hart::test::Child> sim_;
  uint16_t port_ = 0;
};

TEST_F(HartsimHartIpTest, PrintsItsUrlAndAnswersOverTcpAndUdp) {
  Start({});
  for (auto kind : {RawPeer::Kind::kTcp, RawPeer::Kind::kUdp}) {
    SCOPED_TRACE(kind == RawPeer::Kind::kTcp ? "TCP" : "UDP");
    const std::vector<uint8_t> reply = InSession(kind, test::ShortFrame(1, 0));
    ASSERT_GE(reply.size(), 7u);
    EXPECT_EQ(reply[0], kShortReplyDelimiter);
    EXPECT_EQ(reply[1], 0x81);
    EXPECT_EQ(reply[4], 0);         // response code
    EXPECT_EQ(reply[5 + 2], 0x11);  // the temperature transmitter's manufacturer
    EXPECT_EQ(ComputeChecksum(reply.data(), reply.size()), 0);
  }
}

TEST_F(HartsimHartIpTest, AsAnIoSystem) {
  Start({"--io-system"});
  const std::vector<uint8_t> caps = InSession(RawPeer::Kind::kTcp, test::ShortFrame(0, 74));
  ASSERT_GE(caps.size(), 6u + 8u);
  EXPECT_EQ(caps[2], 74);
  EXPECT_EQ(caps[4], 0);
  EXPECT_EQ(caps[6 + 4], 3);  // devices: the I/O system and the two instruments
}

}  // namespace
}  // namespace hart::sim
