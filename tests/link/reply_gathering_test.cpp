// A reply gathered whole, whatever the instrument's turnaround puts its first
// character against the 18.2/s tick, with the characters paced at the line's
// speed and again handed over in 16 ms batches by a USB adapter: every
// turnaround from 0 to 60 ms in 0.5 ms steps, one command 3 exchange each,
// in both builds, on the virtual clock.
//
// Build B's silence window was once only the rest of the tick the last
// character came in: a first character that arrived less than a character
// time (or a USB batch) before a tick boundary was taken alone, the reply
// failed its checks, and the retry met the same phase again. The sweep runs
// that window too, to show it still catches the fault.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/frame.h"
#include "link/exchange.h"
#include "link/line/transact.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "tests/link/line_fixture.h"

namespace hart {
namespace {

constexpr uint8_t kCommand = 3;
constexpr uint8_t kDataBytes = 24;
constexpr uint32_t kStepUs = 500;
constexpr uint32_t kLongestTurnaroundUs = 60'000;
constexpr uint64_t kUsbBatchUs = 16'000;

// Build B as it was: the rest of the tick, however short.
constexpr TransactTiming kOldBuildBTiming{"B with the old window", false, 2, 10, 2, 1, 0};

DeviceIdentity Device() {
  DeviceIdentity d{};
  d.preambleCount = 5;
  d.manufacturerId = 0x26;
  d.deviceType = 0x05;
  d.deviceId[2] = 0x03;
  return d;
}

// What one exchange came to.
struct Outcome {
  uint16_t result;
  size_t attempts;
};

// One command 3 exchange with an instrument whose reply starts
// `turnaroundUs` after the request, handed over in batches of `batchUs`
// (0: as each character arrives).
Outcome ExchangeOnce(const TransactTiming& timing, uint32_t turnaroundUs, uint64_t batchUs,
                     uint64_t nearTick) {
  testing::LineFixture f(
      [](const std::vector<uint8_t>& frame) {
        return testing::GoodReply(frame, 0, 0, std::vector<uint8_t>(kDataBytes, 0x5A));
      },
      turnaroundUs);
  f.line->HandOverInBatches(batchUs);
  // The request (5 preambles and 9 bytes) ends just after a tick boundary,
  // so build B's first-byte wait of two ticks lasts its longest, 110 ms, and
  // every turnaround here gets its reply started within it; the turnarounds
  // then put the first character at every place in a tick.
  const uint64_t requestUs = WireTimeUs(5 + 9);
  const uint64_t boundaryUs =
      Clock::TickStartUs(std::max(uint64_t{Clock::TickAt(f.clock.NowUs())}, nearTick) + 4);
  f.clock.SleepUntilUs(boundaryUs + 100 - requestUs);
  testing::FakeDisplay display(f.clock);
  ModemLineTransport modemLine(std::move(f.session.port), timing, f.clock);
  uint8_t reply[kDataBytes];
  const uint16_t r = ExchangeCommand(f.session, LinkContext{modemLine, display}, nullptr, 0, reply,
                                     kDataBytes, Device(), kCommand);
  return Outcome{r, display.attempts.size()};
}

// The turnarounds (in ms) at which an exchange needed more than one attempt
// or failed.
std::string SweepTroubles(const TransactTiming& timing, uint64_t batchUs, int& troubles,
                          uint64_t nearTick = 0) {
  std::string at;
  troubles = 0;
  for (uint32_t t = 0; t <= kLongestTurnaroundUs; t += kStepUs) {
    const Outcome o = ExchangeOnce(timing, t, batchUs, nearTick);
    if (o.result == kDataBytes * 256 && o.attempts == 1) continue;
    ++troubles;
    char note[32];
    if (o.result == kDataBytes * 256) {
      std::snprintf(note, sizeof note, " %.1f (%zu attempts)", t / 1000.0, o.attempts);
    } else {
      std::snprintf(note, sizeof note, " %.1f (failed)", t / 1000.0);
    }
    at += note;
  }
  return at;
}

TEST(ReplyGatheringTest, EveryTurnaroundGetsTheWholeReplyAtTheFirstAttempt) {
  const struct {
    const char* delivery;
    uint64_t batchUs;
  } deliveries[] = {{"paced at the line's speed", 0}, {"in 16 ms USB batches", kUsbBatchUs}};
  for (const auto& delivery : deliveries) {
    for (const TransactTiming* timing : {&kBuildATiming, &kBuildBTiming}) {
      SCOPED_TRACE(std::string("build ") + timing->name + ", " + delivery.delivery);
      int troubles = 0;
      const std::string at = SweepTroubles(*timing, delivery.batchUs, troubles);
      EXPECT_EQ(troubles, 0) << "more than one attempt (or failed) at turnarounds, ms:" << at;
    }
  }
}

// The same where the 32-bit tick counter wraps (after some seven and a half
// years of running): the exchanges start a tick before it, so their windows
// are counted across it.
TEST(ReplyGatheringTest, EveryTurnaroundAlsoWhereTheTickCounterWraps) {
  constexpr uint64_t kWrapTick = uint64_t{1} << 32;
  for (const TransactTiming* timing : {&kBuildATiming, &kBuildBTiming}) {
    SCOPED_TRACE(std::string("build ") + timing->name);
    int troubles = 0;
    const std::string at = SweepTroubles(*timing, kUsbBatchUs, troubles, kWrapTick - 5);
    EXPECT_EQ(troubles, 0) << "more than one attempt (or failed) at turnarounds, ms:" << at;
  }
}

TEST(ReplyGatheringTest, TheOldWindowOfBuildBCutsRepliesInTheSameSweep) {
  for (uint64_t batchUs : {uint64_t{0}, kUsbBatchUs}) {
    SCOPED_TRACE(batchUs == 0 ? "paced" : "16 ms batches");
    int troubles = 0;
    SweepTroubles(kOldBuildBTiming, batchUs, troubles);
    // A character time (or a batch) of every tick is fatal to a first
    // character: some turnarounds of every 55 ms of them.
    EXPECT_GE(troubles, 10);
  }
}

}  // namespace
}  // namespace hart
