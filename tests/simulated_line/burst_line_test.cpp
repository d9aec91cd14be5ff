// A bursting instrument on the simulated line, and another master on the
// same loop: what arrives at the port, and when.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/frame.h"
#include "core/frame_scanner.h"
#include "link/exchange.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "simulated_instruments/instrument.h"
#include "simulated_line/line.h"
#include "tests/support/instrument_identity.h"

namespace hart::sim {
namespace {

constexpr uint64_t kCharUs = WireTimeUs(1);

class BurstLineTest : public ::testing::Test {
 protected:
  BurstLineTest() {
    InstrumentConfig bursting;
    bursting.pollingAddress = 0;
    bursting.burstMode = true;
    bursting.burstCommand = 1;
    bursting.burstPeriodMs = 1000;
    bursting.pvAmplitude = 0;
    bursting.turnaroundUs = 20'000;
    InstrumentConfig quiet = bursting;
    quiet.burstMode = false;
    quiet.pollingAddress = 1;
    quiet.deviceId[2] = 0x09;
    loop->Add(bursting);
    loop->Add(quiet);
    auto backend = std::make_unique<SimulatedLine>(loop, clock);
    line = backend.get();
    transport.Port() = ModemPort(std::move(backend), kRxBufferBytes);
    PortSetLine(transport.Port(), 1, kLineDtr);
    PortSetLine(transport.Port(), 0, kLineRts);
  }

  // Everything the port receives until `untilUs`, as frames.
  std::vector<HeardFrame> Listen(uint64_t untilUs) {
    std::vector<HeardFrame> frames;
    uint8_t pairs[256];
    while (clock.NowUs() < untilUs) {
      ModemPort& port = transport.Port();
      PortWaitRx(port, clock, untilUs);
      const size_t n = PortRead(port, pairs, std::min(PortRxCount(port), sizeof pairs));
      for (size_t k = 0; k + 1 < n; k += 2) {
        for (HeardFrame& f : scanner.Hear(pairs[k + 1], pairs[k], clock.NowUs()))
          frames.push_back(f);
      }
    }
    return frames;
  }

  VirtualClock clock{0};
  std::shared_ptr<InstrumentLoop> loop = std::make_shared<InstrumentLoop>();
  SimulatedLine* line = nullptr;
  // The modem line the master talks on, build B.
  ModemLineTransport transport{ModemPort(), kBuildBTiming, clock};
  FrameScanner scanner;
};

TEST_F(BurstLineTest, BurstsAtTheirPeriodWhileNobodyTalks) {
  const std::vector<HeardFrame> frames = Listen(3'500'000);
  ASSERT_EQ(frames.size(), 3u);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i].kind, HeardFrame::Kind::kBurst);
    EXPECT_EQ(frames[i].damage, HeardFrame::Damage::kNone);
    EXPECT_EQ(frames[i].command, 1);
    // The delimiter after five preambles, one second apart.
    EXPECT_EQ(frames[i].startUs, 1'000'000 * (i + 1) + 6 * kCharUs);
  }
  EXPECT_EQ(line->BurstsSent(), 3u);
}

// A master exchange that is under way when a burst falls due: the burst
// waits until the reply is over (it then follows within the master's
// gathering), and the exchange gets its reply at the first attempt. The
// next burst keeps the period.
TEST_F(BurstLineTest, ABurstWaitsForTheTransactionUnderWay) {
  clock.SleepUntilUs(950'000);
  UnattendedDisplay display;
  const LinkContext link{transport, display};
  uint8_t reply[8];
  const ExchangeResult result = ExchangeCommand(link, nullptr, 0, reply, sizeof reply,
                                                testing::IdentityOf(loop->At(1).Config()), 1);
  ASSERT_TRUE(result.Replied());
  EXPECT_EQ(display.LastAttempt(), 1);
  EXPECT_EQ(line->BurstsSent(), 1u);
  EXPECT_EQ(loop->At(1).Heard().size(), 1u);
  const std::vector<HeardFrame> frames = Listen(2'500'000);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, HeardFrame::Kind::kBurst);
  EXPECT_EQ(frames[0].startUs, 2'000'000 + 6 * kCharUs);
}

// A request that starts while a burst is on the line is not heard: the
// modems are half duplex. Build B no longer sends into it: it lets the burst
// finish, and is heard.
TEST_F(BurstLineTest, ARequestSentOverABurstIsNotHeard) {
  clock.SleepUntilUs(1'000'000 + 3 * kCharUs);
  uint8_t frame[32];
  const size_t n = BuildShortRequest(frame, sizeof frame, 5, 1, 0, nullptr, 0);
  UnattendedDisplay display;
  TransactTiming atOnce = kBuildBTiming;
  atOnce.settleBeforeKeying = false;
  ModemLineTransport keyedAtOnce(std::move(transport.Port()), atOnce, clock);
  keyedAtOnce.Transact(frame, static_cast<uint8_t>(n), display);
  EXPECT_EQ(loop->At(1).Heard().size(), 0u);
  EXPECT_EQ(line->BurstsSent(), 1u);

  clock.SleepUntilUs(2'000'000 + 3 * kCharUs);
  ModemLineTransport buildB(std::move(keyedAtOnce.Port()), kBuildBTiming, clock);
  const Received got = buildB.Transact(frame, static_cast<uint8_t>(n), display);
  EXPECT_EQ(loop->At(1).Heard().size(), 1u);
  EXPECT_EQ(line->BurstsSent(), 2u);
  EXPECT_FALSE(LinkNoUsableReply(got.link));
}

// Another master's request and the reply it gets arrive as a listener
// hears them; the burst after them keeps its turn.
TEST_F(BurstLineTest, AnotherMastersExchangeIsHeard) {
  uint8_t frame[32];
  const size_t n = BuildShortRequest(frame, sizeof frame, 5, 1, 13, nullptr, 0);
  // A secondary master (a handheld): bit 7 of the address clear.
  std::vector<uint8_t> request(frame, frame + n);
  request[6] &= 0x7F;
  request.back() ^= 0x80;
  line->OtherMasterSends(200'000, request);
  const std::vector<HeardFrame> frames = Listen(1'500'000);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].kind, HeardFrame::Kind::kRequest);
  EXPECT_EQ(frames[0].command, 13);
  EXPECT_EQ(frames[0].address[0], 0x01);
  EXPECT_EQ(frames[1].kind, HeardFrame::Kind::kReply);
  EXPECT_EQ(frames[1].command, 13);
  EXPECT_EQ(frames[1].body.size(), 2u + 21u);
  EXPECT_EQ(frames[2].kind, HeardFrame::Kind::kBurst);
  ASSERT_EQ(loop->At(1).Heard().size(), 1u);
  EXPECT_FALSE(loop->At(1).Heard()[0].primaryMaster);
}

}  // namespace
}  // namespace hart::sim
