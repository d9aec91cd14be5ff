// A reply gathered whole, whatever the instrument's turnaround puts its first
// character against the 18.2/s tick, with the characters paced at the line's
// speed and again handed over in 16 ms batches by a USB adapter: every
// turnaround from 0 to 60 ms in 0.5 ms steps, from requests that end at
// places all across a tick, one command 3 exchange each, in both builds, on
// the virtual clock.
//
// Build B's silence window was once only the rest of the tick the last
// character came in: a first character that arrived less than a character
// time (or a USB batch) before a tick boundary was taken alone, the reply
// failed its checks, and the retry met the same phase again. Its first-byte
// wait of two ticks was counted from the tick in progress, so it lasted 55
// to 110 ms by where in the tick the request ended, and a reply starting 50
// or 60 ms after the request was given up for lost in part of the tick; the
// retry then went out into the reply. The sweeps run both as they were, to
// show they still catch the faults.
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

// Build B as it was: the rest of the tick, however short, for the silence;
// two ticks from the tick in progress for the first byte; keyed at once.
constexpr TransactTiming kOldBuildBTiming{"B with the old window", false, 2, 10, 2, 1, 0, 0, false};
// Build B with the silence window it has, and its first-byte wait as it was.
constexpr TransactTiming kOldFirstByteBTiming = [] {
  TransactTiming timing = kBuildBTiming;
  timing.name = "B with the old first-byte wait";
  timing.leastFirstByteUs = 0;
  timing.settleBeforeKeying = false;
  return timing;
}();

// Where in a tick the request ends: just after a boundary (build B's old
// first-byte wait then lasted its longest), every 5 ms across the tick, and
// just before the next boundary (where it lasted its shortest).
std::vector<uint64_t> PhasesAcrossTheTick() {
  std::vector<uint64_t> phases;
  for (uint64_t us = 100; us < 54'900; us += 5'000) phases.push_back(us);
  phases.push_back(54'800);
  return phases;
}
const std::vector<uint64_t> kJustAfterABoundary{100};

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
// (0: as each character arrives), the request ending `phaseUs` after a tick
// boundary.
Outcome ExchangeOnce(const TransactTiming& timing, uint32_t turnaroundUs, uint64_t batchUs,
                     uint64_t nearTick, uint64_t phaseUs) {
  testing::LineFixture f(
      [](const std::vector<uint8_t>& frame) {
        return testing::GoodReply(frame, 0, 0, std::vector<uint8_t>(kDataBytes, 0x5A));
      },
      turnaroundUs);
  f.line->HandOverInBatches(batchUs);
  // The request is 5 preambles and 9 bytes; build B keys at once.
  const uint64_t requestUs = WireTimeUs(5 + 9);
  const uint64_t boundaryUs =
      Clock::TickStartUs(std::max(uint64_t{Clock::TickAt(f.clock.NowUs())}, nearTick) + 4);
  f.clock.SleepUntilUs(boundaryUs + phaseUs - requestUs);
  testing::FakeDisplay display(f.clock);
  ModemLineTransport modemLine(std::move(f.session.port), timing, f.clock);
  uint8_t reply[kDataBytes];
  const uint16_t r = ExchangeCommand(f.session, LinkContext{modemLine, display}, nullptr, 0, reply,
                                     kDataBytes, Device(), kCommand);
  return Outcome{r, display.attempts.size()};
}

// The turnarounds (in ms, after the phase of the request's end in the tick)
// at which an exchange needed more than one attempt or failed.
std::string SweepTroubles(const TransactTiming& timing, uint64_t batchUs, int& troubles,
                          const std::vector<uint64_t>& phases, uint64_t nearTick = 0) {
  std::string at;
  troubles = 0;
  for (uint64_t phaseUs : phases) {
    for (uint32_t t = 0; t <= kLongestTurnaroundUs; t += kStepUs) {
      const Outcome o = ExchangeOnce(timing, t, batchUs, nearTick, phaseUs);
      if (o.result == kDataBytes * 256 && o.attempts == 1) continue;
      ++troubles;
      char note[64];
      if (o.result == kDataBytes * 256) {
        std::snprintf(note, sizeof note, " %.1f@%.1f (%zu attempts)", t / 1000.0,
                      static_cast<double>(phaseUs) / 1000.0, o.attempts);
      } else {
        std::snprintf(note, sizeof note, " %.1f@%.1f (failed)", t / 1000.0,
                      static_cast<double>(phaseUs) / 1000.0);
      }
      if (troubles <= 20) at += note;
    }
  }
  return at;
}

struct Delivery {
  const char* name;
  uint64_t batchUs;
};
constexpr Delivery kDeliveries[] = {{"paced at the line's speed", 0},
                                    {"in 16 ms USB batches", kUsbBatchUs}};

TEST(ReplyGatheringTest, EveryTurnaroundGetsTheWholeReplyAtTheFirstAttempt) {
  for (const Delivery& delivery : kDeliveries) {
    for (const TransactTiming* timing : {&kBuildATiming, &kBuildBTiming}) {
      SCOPED_TRACE(std::string("build ") + timing->name + ", " + delivery.name);
      int troubles = 0;
      const std::string at =
          SweepTroubles(*timing, delivery.batchUs, troubles, PhasesAcrossTheTick());
      EXPECT_EQ(troubles, 0) << "more than one attempt (or failed) at turnaround@phase, ms:" << at;
    }
  }
}

// The same where the 32-bit tick counter wraps (after some seven and a half
// years of running): the exchanges start a tick before it, so their windows
// are counted across it.
TEST(ReplyGatheringTest, EveryTurnaroundAlsoWhereTheTickCounterWraps) {
  constexpr uint64_t kWrapTick = uint64_t{1} << 32;
  for (const Delivery& delivery : kDeliveries) {
    for (const TransactTiming* timing : {&kBuildATiming, &kBuildBTiming}) {
      SCOPED_TRACE(std::string("build ") + timing->name + ", " + delivery.name);
      int troubles = 0;
      const std::string at =
          SweepTroubles(*timing, delivery.batchUs, troubles, PhasesAcrossTheTick(), kWrapTick - 5);
      EXPECT_EQ(troubles, 0) << "more than one attempt (or failed) at turnaround@phase, ms:" << at;
    }
  }
}

TEST(ReplyGatheringTest, TheOldWindowOfBuildBCutsRepliesInTheSameSweep) {
  for (const Delivery& delivery : kDeliveries) {
    SCOPED_TRACE(delivery.name);
    int troubles = 0;
    SweepTroubles(kOldBuildBTiming, delivery.batchUs, troubles, kJustAfterABoundary);
    // A character time (or a batch) of every tick is fatal to a first
    // character: some turnarounds of every 55 ms of them.
    EXPECT_GE(troubles, 10);
  }
}

TEST(ReplyGatheringTest, TheOldFirstByteWaitOfBuildBGivesUpOnLateRepliesInTheSameSweep) {
  for (const Delivery& delivery : kDeliveries) {
    SCOPED_TRACE(delivery.name);
    int troubles = 0;
    SweepTroubles(kOldFirstByteBTiming, delivery.batchUs, troubles, PhasesAcrossTheTick());
    // Where the request ends late in a tick the wait lasted little more than
    // one tick: the later turnarounds of the sweep found it over.
    EXPECT_GE(troubles, 20);
  }
}

}  // namespace
}  // namespace hart
