#include "link/line/transact.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "platform/clock.h"
#include "tests/link/line_fixture.h"

namespace hart {
namespace {

using testing::LineFixture;

// A reply of `count` characters 0x00, 0x01, ... to whatever is asked.
testing::ScriptedInstrument::Answer Counting(size_t count) {
  return [count](const std::vector<uint8_t>&) {
    std::vector<uint8_t> reply(count);
    for (size_t i = 0; i < count; ++i) reply[i] = static_cast<uint8_t>(i);
    return reply;
  };
}

testing::ScriptedInstrument::Answer Command0Answer() {
  return [](const std::vector<uint8_t>& frame) { return testing::GoodReply(frame, 0, 0, {254}); };
}

constexpr uint64_t kTickUs = 10'000'000 / 182;

class TransactTest : public ::testing::TestWithParam<const TransactTiming*> {
 protected:
  const TransactTiming& Timing() const { return *GetParam(); }
  bool BuildA() const { return GetParam()->quietLineCheck; }
};

INSTANTIATE_TEST_SUITE_P(Builds, TransactTest, ::testing::Values(&kBuildATiming, &kBuildBTiming),
                         testing::BuildName);

TEST_P(TransactTest, SendsTheFrameWithRtsKeyedOnlyWhileSending) {
  LineFixture f(Command0Answer());
  const size_t length = f.LoadShortRequest(3);
  const uint64_t callUs = f.clock.NowUs();
  const LinkResult r = Transact(f.session, Timing(), f.clock, static_cast<uint8_t>(length));

  const std::vector<uint8_t> expected(f.session.txFrame, f.session.txFrame + length);
  EXPECT_EQ(f.SentBytes(), expected);
  const auto& sent = f.line->SentLog();
  for (const auto& c : sent) EXPECT_TRUE(c.keyed);
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_EQ(sent[i].startUs, sent[i - 1].endUs);

  ASSERT_EQ(f.RtsOnTimes().size(), 1u);
  ASSERT_EQ(f.RtsOffTimes().size(), 1u);
  EXPECT_LE(f.RtsOnTimes()[0], sent.front().startUs);
  // RTS drops as soon as the last stop bit has left, not before.
  EXPECT_EQ(f.RtsOffTimes()[0], sent.back().endUs);
  EXPECT_TRUE(f.line->Lines() & kLineDtr);
  EXPECT_FALSE(f.line->Lines() & kLineRts);

  if (BuildA()) {
    // One quiet window (1 to 2 ticks) before keying.
    EXPECT_GE(f.RtsOnTimes()[0], callUs + kTickUs);
    EXPECT_LE(f.RtsOnTimes()[0], callUs + 2 * kTickUs + 1);
  } else {
    EXPECT_EQ(f.RtsOnTimes()[0], callUs);
  }

  // 5 preambles, 06 83 00 03 00 00 fe and the check byte.
  ASSERT_EQ(r & 0xFF, kLinkReceived);
  ASSERT_EQ(r >> 8, 13);
  EXPECT_EQ(f.session.rxData[5], kShortReplyDelimiter);
  EXPECT_EQ(f.session.rxData[6], 0x83);
  EXPECT_EQ(f.session.rxData[8], 3);
  EXPECT_EQ(f.session.rxData[11], 254);
  EXPECT_EQ(ComputeChecksum(f.session.rxData + 5, 8), 0);
}

TEST_P(TransactTest, QuietWhenNobodyAnswers) {
  LineFixture f([](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
  const size_t length = f.LoadShortRequest(0);
  std::memset(f.session.rxData, 0xEE, sizeof f.session.rxData);
  const LinkResult r = Transact(f.session, Timing(), f.clock, static_cast<uint8_t>(length));
  EXPECT_EQ(r, kLinkNoReply);
  ASSERT_NO_FATAL_FAILURE(f.ExpectSentOnce(length));
  EXPECT_EQ(f.instrument.FramesHeard(), 1);
  EXPECT_EQ(f.session.rxData[0], 0xEE);
}

TEST(TransactBuildA, BusyLineForSixTenthsIsNeverKeyed) {
  LineFixture f(Command0Answer());
  const size_t length = f.LoadShortRequest(0);
  f.line->AddTraffic(f.clock.NowUs(), 600'000);
  const LinkResult r = Transact(f.session, kBuildATiming, f.clock, static_cast<uint8_t>(length));
  EXPECT_EQ(r, kLinkBusy);
  EXPECT_TRUE(f.RtsOnTimes().empty());
  EXPECT_TRUE(f.SentBytes().empty());
  EXPECT_EQ(f.instrument.FramesHeard(), 0);
}

TEST(TransactBuildA, SendsAfterNoiseEndsInAQuietWindow) {
  LineFixture f(Command0Answer());
  const size_t length = f.LoadShortRequest(0);
  const uint64_t callUs = f.clock.NowUs();
  f.line->AddTraffic(callUs, 150'000);
  const LinkResult r = Transact(f.session, kBuildATiming, f.clock, static_cast<uint8_t>(length));
  EXPECT_EQ(r >> 8, 13);
  ASSERT_NO_FATAL_FAILURE(f.ExpectSentOnce(length));
  // At least one window saw noise and one after the noise stayed silent.
  EXPECT_GE(f.RtsOnTimes()[0], callUs + 150'000 + 2 * kTickUs - kTickUs);
  EXPECT_LT(f.RtsOnTimes()[0], callUs + 500'000 + kTickUs);
  EXPECT_EQ(f.SentBytes().size(), length);
  // The noise was flushed, not delivered as part of the reply.
  EXPECT_EQ(f.session.rxData[0], kPreamble);
}

TEST(TransactBuildB, SendsAtOnceIntoABusyLine) {
  LineFixture f(Command0Answer());
  const size_t length = f.LoadShortRequest(0);
  const uint64_t callUs = f.clock.NowUs();
  f.line->AddTraffic(callUs, 600'000);
  Transact(f.session, kBuildBTiming, f.clock, static_cast<uint8_t>(length));
  ASSERT_NO_FATAL_FAILURE(f.ExpectSentOnce(length));
  EXPECT_EQ(f.RtsOnTimes()[0], callUs);
}

TEST(TransactBuildB, LetsCharactersStillArrivingFinishBeforeKeying) {
  // Noise that began before the call and goes on 150 ms after it: the
  // request goes out once a whole silence window has passed after it, not
  // into it.
  LineFixture f(Command0Answer());
  const size_t length = f.LoadShortRequest(0);
  f.line->AddTraffic(f.clock.NowUs(), 50'000);
  f.clock.AdvanceMs(30);
  const uint64_t callUs = f.clock.NowUs();
  f.line->AddTraffic(callUs + 20'000, 130'000);
  const LinkResult r = Transact(f.session, kBuildBTiming, f.clock, static_cast<uint8_t>(length));
  EXPECT_EQ(r >> 8, 13);
  ASSERT_NO_FATAL_FAILURE(f.ExpectSentOnce(length));
  const uint64_t noiseEndUs = callUs + 150'000;
  EXPECT_GE(f.RtsOnTimes()[0], noiseEndUs + kLeastSilenceUs);
  EXPECT_LT(f.RtsOnTimes()[0], noiseEndUs + 3 * kTickUs);
  // The noise was flushed, not taken as the reply.
  EXPECT_EQ(f.session.rxData[0], kPreamble);
}

TEST(TransactBuildB, FirstByteWaitIsNeverShorterThanATenthWhereverInTheTickItStarts) {
  // The request ends at places all across a tick; nobody answers. The wait
  // for the first byte lasts from 0.1 s to the tick boundary after that.
  for (uint64_t phaseUs = 0; phaseUs < kTickUs; phaseUs += 2'500) {
    SCOPED_TRACE("request ends " + std::to_string(phaseUs) + " us into a tick");
    LineFixture f([](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
    const size_t length = f.LoadShortRequest(0);
    const uint64_t endUs = Clock::TickStartUs(uint64_t{f.clock.Ticks()} + 2) + phaseUs;
    f.clock.SleepUntilUs(endUs - length * WireTimeUs(1));
    EXPECT_EQ(Transact(f.session, kBuildBTiming, f.clock, static_cast<uint8_t>(length)),
              kLinkNoReply);
    ASSERT_EQ(f.RtsOffTimes().size(), 1u);
    const uint64_t waitedUs = f.clock.NowUs() - f.RtsOffTimes()[0];
    EXPECT_GE(waitedUs, 100'000u);
    EXPECT_LE(waitedUs, 100'000u + kTickUs + 1);
  }
}

TEST(TransactBuildB, AfterHearingNothingALateReplyIsLetFinishBeforeTheNextRequest) {
  // The first reply starts 5 ms after the first-byte wait gave up on it. The
  // next transaction waits until it is over and the line has been silent a
  // whole window, then sends; it takes the answer to its own request.
  LineFixture f(Command0Answer());
  const size_t length = f.LoadShortRequest(0);
  const uint64_t requestEndUs = f.clock.NowUs() + length * WireTimeUs(1);
  const uint32_t endTick = Clock::TickAt(requestEndUs);
  uint64_t giveUpUs = Clock::TickStartUs(uint64_t{endTick} + 2);
  if (giveUpUs - requestEndUs < 100'000) giveUpUs = Clock::TickStartUs(uint64_t{endTick} + 3);
  const uint64_t firstUs = giveUpUs + 5'000;
  sim::ReplyFault late;
  late.replies = 1;
  late.turnaroundUs = static_cast<int64_t>(firstUs - WireTimeUs(1) - requestEndUs);
  f.line->AddReplyFault(late);
  EXPECT_EQ(Transact(f.session, kBuildBTiming, f.clock, static_cast<uint8_t>(length)),
            kLinkNoReply);
  EXPECT_EQ(f.clock.NowUs(), giveUpUs);
  const LinkResult r = Transact(f.session, kBuildBTiming, f.clock, static_cast<uint8_t>(length));
  EXPECT_EQ(r, 13 * 256);
  ASSERT_NO_FATAL_FAILURE(
      f.ExpectSentTimes(std::vector<uint8_t>(f.session.txFrame, f.session.txFrame + length), 2));
  const uint64_t lateReplyEndUs = firstUs + 12 * WireTimeUs(1);
  EXPECT_GE(f.RtsOnTimes()[1], lateReplyEndUs + kLeastSilenceUs);
  EXPECT_LT(f.RtsOnTimes()[1], lateReplyEndUs + 3 * kTickUs);
}

TEST(TransactBuildB, LongAfterAnUnansweredRequestTheNextGoesOutAtOnce) {
  // The line has been quiet for longer than a silence window since the
  // first-byte wait gave up: nothing to wait for.
  LineFixture f([](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
  const size_t length = f.LoadShortRequest(0);
  EXPECT_EQ(Transact(f.session, kBuildBTiming, f.clock, static_cast<uint8_t>(length)),
            kLinkNoReply);
  f.clock.AdvanceMs(200);
  const uint64_t callUs = f.clock.NowUs();
  EXPECT_EQ(Transact(f.session, kBuildBTiming, f.clock, static_cast<uint8_t>(length)),
            kLinkNoReply);
  ASSERT_EQ(f.RtsOnTimes().size(), 2u);
  EXPECT_EQ(f.RtsOnTimes()[1], callUs);
}

TEST_P(TransactTest, LateAnswerAfterTwoTenths) {
  LineFixture f(Command0Answer());
  const size_t length = f.LoadShortRequest(0);
  sim::ReplyFault late;
  late.turnaroundUs = 200'000;
  f.line->AddReplyFault(late);
  const LinkResult r = Transact(f.session, Timing(), f.clock, static_cast<uint8_t>(length));
  ASSERT_NO_FATAL_FAILURE(f.ExpectSentOnce(length));
  if (BuildA()) {
    EXPECT_EQ(r, 13 * 256);
  } else {
    EXPECT_EQ(r, kLinkNoReply);
  }
}

TEST_P(TransactTest, PauseInsideReplyEndsGatheringAndTheRestIsFlushedNextTime) {
  LineFixture f(Counting(20));
  const size_t length = f.LoadShortRequest(0);
  sim::ReplyFault pause;
  pause.replies = 1;
  pause.pauseAfter = 7;
  pause.pauseUs = 250'000;
  f.line->AddReplyFault(pause);
  const LinkResult first = Transact(f.session, Timing(), f.clock, static_cast<uint8_t>(length));
  EXPECT_EQ(first, 8 * 256);
  ASSERT_NO_FATAL_FAILURE(f.ExpectSentOnce(length));

  // The tail arrives while the caller looks at the first part.
  f.clock.AdvanceMs(400);
  EXPECT_EQ(PortRxCount(f.session.port), 12u * 2);
  f.instrument.SetAnswer([](const std::vector<uint8_t>&) {
    return std::vector<uint8_t>{0xA0, 0xA1, 0xA2};
  });
  const LinkResult second = Transact(f.session, Timing(), f.clock, static_cast<uint8_t>(length));
  EXPECT_EQ(second, 3 * 256);
  EXPECT_EQ(f.session.rxData[0], 0xA0);
  EXPECT_EQ(f.session.rxData[2], 0xA2);
  // Entries beyond the three taken keep what the first reply left there.
  EXPECT_EQ(f.session.rxData[3], 3);
  EXPECT_EQ(f.session.rxData[7], 7);
}

TEST_P(TransactTest, LongRepliesAreCappedAtSixtyCharacters) {
  struct Case {
    const char* name;
    size_t characters;
    LinkResult expected;
  };
  const Case cases[] = {
      {"60 characters fit", 60, 60 * 256},
      {"61 characters", 61, 0x3C02},
      {"70 characters", 70, 0x3C02},
      {"150 characters (300 bytes)", 150, 0x3C02},
      {"a flood that fills the receive buffer", 800, 0x3C02},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f(Counting(c.characters));
    const size_t length = f.LoadShortRequest(0);
    const LinkResult r = Transact(f.session, Timing(), f.clock, static_cast<uint8_t>(length));
    EXPECT_EQ(r, c.expected);
    ASSERT_NO_FATAL_FAILURE(f.ExpectSentOnce(length));
    for (size_t i = 0; i < 60; ++i) ASSERT_EQ(f.session.rxData[i], i) << i;
    // The rest stays in the port's receive buffer (at most its 512 pairs).
    const size_t left = std::min<size_t>(c.characters, kRxBufferBytes / 2) - 60;
    EXPECT_EQ(PortRxCount(f.session.port), 2 * left);
  }
}

TEST_P(TransactTest, KeepsOnlyTheErrorBitsOfEachCharacter) {
  struct Case {
    const char* name;
    uint8_t lineStatus;
    uint8_t expected;
  };
  const Case cases[] = {
      {"clean", 0, 0},
      {"overrun", kOverrunError, 0x02},
      {"parity", kParityError, 0x04},
      {"framing with a break", kFramingError | kBreakDetected, 0x08},
      {"every bit", 0xFF, 0x0E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineFixture f(Counting(6));
    const size_t length = f.LoadShortRequest(0);
    std::memset(f.session.rxStatus, 0xEE, sizeof f.session.rxStatus);
    sim::ReplyFault flag;
    flag.flags = {{2, c.lineStatus}};
    f.line->AddReplyFault(flag);
    const LinkResult r = Transact(f.session, Timing(), f.clock, static_cast<uint8_t>(length));
    ASSERT_EQ(r, 6 * 256);
    ASSERT_NO_FATAL_FAILURE(f.ExpectSentOnce(length));
    EXPECT_EQ(f.session.rxStatus[2], c.expected);
    EXPECT_EQ(f.session.rxStatus[1], 0);
    EXPECT_EQ(f.session.rxStatus[6], 0xEE);
  }
}

TEST_P(TransactTest, NoPortSleepsThroughItsWaitsAndReportsNoReply) {
  ModemLine session;
  VirtualClock clock{10'000'000};
  const uint64_t startUs = clock.NowUs();
  EXPECT_EQ(Transact(session, Timing(), clock, 10), kLinkNoReply);
  const uint64_t spentUs = clock.NowUs() - startUs;
  // The waits are really slept: one quiet window (build A) and the whole
  // first-byte wait, each one tick short at most.
  const uint64_t ticks =
      (BuildA() ? Timing().quietWindowTicks : 0u) + uint64_t{Timing().firstByteTicks};
  EXPECT_GT(spentUs, (ticks - (BuildA() ? 2 : 1)) * kTickUs);
  EXPECT_LE(spentUs, ticks * kTickUs + 1);
}

TEST_P(TransactTest, NeverSendsBeyondTheRequestBuffer) {
  LineFixture f([](const std::vector<uint8_t>&) { return std::vector<uint8_t>{}; });
  std::memset(f.session.txFrame, 0x5A, sizeof f.session.txFrame);
  Transact(f.session, Timing(), f.clock, 255);
  EXPECT_EQ(f.SentBytes().size(), sizeof f.session.txFrame);
}

// A port whose transmitter never drains (a stalled USB adapter): whatever
// was written stays pending for ever.
class StalledTransmitter final : public PortBackend {
 public:
  explicit StalledTransmitter(Clock& clock) : clock_(clock) {}
  void SetLines(bool on, uint8_t mask) override {
    lines_ = on ? static_cast<uint8_t>(lines_ | mask) : static_cast<uint8_t>(lines_ & ~mask);
    if (mask & kLineRts) (on ? rtsOnUs : rtsOffUs).push_back(clock_.NowUs());
  }
  uint8_t Lines() const override { return lines_; }
  void FlushTx() override {}
  void FlushRx() override {}
  size_t Write(const uint8_t*, size_t count) override {
    written += count;
    return count;
  }
  size_t TxPending() override {
    ++pendingLooks;
    return written;
  }
  void WaitTxEmpty() override {}
  size_t ReadArrived(RxChar*, size_t) override { return 0; }
  void WaitRx(uint64_t deadlineUs) override { clock_.SleepUntilUs(deadlineUs); }
  void Close(uint8_t) override {}

  size_t written = 0;
  int pendingLooks = 0;
  std::vector<uint64_t> rtsOnUs;
  std::vector<uint64_t> rtsOffUs;

 private:
  Clock& clock_;
  uint8_t lines_ = kLineDtr;
};

TEST_P(TransactTest, StalledTransmitterIsGivenUpAndTheModemUnkeyed) {
  VirtualClock clock{10'000'000};
  auto backend = std::make_unique<StalledTransmitter>(clock);
  StalledTransmitter* port = backend.get();
  ModemLine session;
  session.port = ModemPort(std::move(backend), kRxBufferBytes);
  const size_t length =
      BuildShortRequest(session.txFrame, sizeof session.txFrame, 5, 0, 0, nullptr, 0);
  EXPECT_EQ(Transact(session, Timing(), clock, static_cast<uint8_t>(length)), kLinkNoReply);
  ASSERT_EQ(port->rtsOnUs.size(), 1u);
  ASSERT_EQ(port->rtsOffUs.size(), 1u);
  EXPECT_FALSE(port->Lines() & kLineRts);
  // Keyed for the wire time of the request and a second more, no longer.
  EXPECT_EQ(port->rtsOffUs[0] - port->rtsOnUs[0], WireTimeUs(length) + 1'000'000);
  // It slept a character time per pending character between looks.
  EXPECT_LE(port->pendingLooks, 1'000'000 / static_cast<int>(WireTimeUs(length)) + 3);
}

TEST_P(TransactTest, FirstCharacterAtTheEndOfATick) {
  // The first window of the gathering runs to the end of the tick in which
  // the first character was seen, 2 ms later here. Build B's one-tick window
  // then lasts to the end of the next tick, since it would otherwise end
  // before the next character could come; build A's two-tick window always
  // sees the next one. Both take the whole reply.
  LineFixture f(Command0Answer());
  const size_t length = f.LoadShortRequest(0);
  // Keyed at once in build B, after one quiet window in build A.
  const uint64_t keyedUs =
      BuildA() ? Clock::TickStartUs(uint64_t{f.clock.Ticks()} + kBuildATiming.quietWindowTicks)
               : f.clock.NowUs();
  const uint64_t requestEndUs = keyedUs + length * WireTimeUs(1);
  const uint64_t firstUs = Clock::TickStartUs(uint64_t{Clock::TickAt(requestEndUs)} + 2) - 2000;
  sim::ReplyFault late;
  late.turnaroundUs = static_cast<int64_t>(firstUs - WireTimeUs(1) - requestEndUs);
  f.line->AddReplyFault(late);
  const LinkResult r = Transact(f.session, Timing(), f.clock, static_cast<uint8_t>(length));
  EXPECT_EQ(r, 13 * 256);
  ASSERT_NO_FATAL_FAILURE(f.ExpectSentOnce(length));
  EXPECT_EQ(f.session.rxData[0], kPreamble);
}

}  // namespace
}  // namespace hart
