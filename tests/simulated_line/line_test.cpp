/*
 * Drives the simulated line one character at a time on a virtual clock and compares what leaves,
 * what the instruments hear and what arrives with times worked out from the character rate.
 * Characters written go out as the clock moves; a stub responder gets those that are keyed and not
 * talked over, and after enough of them hands back a reply, which becomes readable once its
 * turnaround has passed. Line and test share the clock, so nothing arrives until a test advances
 * it or calls one of the line's waits. Reply faults have to be added before the request they are
 * meant for.
 */
#include "simulated_line/line.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/frame.h"
#include "platform/clock.h"

namespace hart::sim {
namespace {

constexpr uint64_t kCharUs = WireTimeUs(1);

constexpr uint8_t kDefaultReply[3] = {0x10, 0x11, 0x12};

// Answers once it has heard `trigger` characters with `reply`.
struct CountingResponder {
  size_t trigger = 3;
  std::vector<uint8_t> reply = std::vector<uint8_t>(kDefaultReply, kDefaultReply + 3);
  uint32_t turnaroundUs = 20'000;
  std::vector<uint8_t> heard;
  std::vector<uint64_t> heardAtUs;

  // The lambda keeps a pointer to this object, so the responder must stay in place and outlive the
  // line that calls it. Returning false means no reply, and out and turnaround are then left
  // alone.
  LineResponder Get() {
    return [this](uint8_t byte, uint8_t, uint64_t nowUs, std::vector<uint8_t>& out,
                  uint32_t& turnaround) {
      heard.push_back(byte);
      heardAtUs.push_back(nowUs);
      // The count runs on across requests, so with trigger 3 the replies come at the 3rd, 6th and
      // 9th character heard. A request that was not heard adds nothing and does not shift this.
      if (heard.size() % trigger != 0) return false;
      out = reply;
      turnaround = turnaroundUs;
      return true;
    };
  }
};

class LineTest : public ::testing::Test {
 protected:
  std::vector<RxChar> ReadAll() {
    std::vector<RxChar> all;
    RxChar buf[16];
    for (size_t n; (n = line.ReadArrived(buf, 16)) > 0;) all.insert(all.end(), buf, buf + n);
    return all;
  }
  void Send(const std::vector<uint8_t>& bytes) {
    // RTS has to be on before the first character and stay on until the transmitter is empty,
    // because a character that leaves unkeyed is lost. On return the clock stands at the end of
    // the last character, which tests take as the end of the request.
    line.SetLines(true, kLineRts);
    line.Write(bytes.data(), bytes.size());
    line.WaitTxEmpty();
    line.SetLines(false, kLineRts);
  }

  VirtualClock clock{1'000'000};
  CountingResponder responder;
  // Declared after clock and responder, which its initializer uses; it is also destroyed before
  // them.
  SimulatedLine line{responder.Get(), clock};
};

TEST_F(LineTest, OpensWithBothLinesOnAndLogsChanges) {
  EXPECT_EQ(line.Lines(), kLineDtr | kLineRts);
  line.SetLines(false, kLineRts);
  line.SetLines(false, kLineRts);  // no change, no entry
  clock.AdvanceMs(5);
  line.SetLines(true, kLineRts);
  line.Close(0);
  const auto& log = line.LineLog();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].lines, kLineDtr);
  EXPECT_EQ(log[2].atUs, 1'005'000u);
  EXPECT_EQ(log[2].lines, kLineDtr | kLineRts);
  EXPECT_EQ(log[3].lines, 0);
  const uint8_t byte = 0;
  EXPECT_EQ(line.Write(&byte, 1), 0u);
}

TEST_F(LineTest, CharactersGoOutBackToBackAtTheWireRate) {
  const uint8_t bytes[] = {0xFF, 0xFF, 0x02};
  EXPECT_EQ(line.Write(bytes, 3), 3u);
  // All but the character shifting out are still waiting for the transmitter.
  EXPECT_EQ(line.TxPending(), 2u);
  clock.AdvanceUs(kCharUs);
  EXPECT_EQ(line.TxPending(), 1u);
  clock.AdvanceUs(kCharUs);
  EXPECT_EQ(line.TxPending(), 0u);
  // Nothing is pending, yet the third character is still shifting out, so this wait lasts one more
  // character time.
  line.WaitTxEmpty();
  EXPECT_EQ(clock.NowUs(), 1'000'000 + 3 * kCharUs);
  const auto& sent = line.SentLog();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].startUs, 1'000'000 + i * kCharUs);
    EXPECT_EQ(sent[i].endUs, 1'000'000 + (i + 1) * kCharUs);
    EXPECT_EQ(sent[i].byte, bytes[i]);
  }
  // Each character reaches the instruments when its last bit has arrived.
  EXPECT_EQ(responder.heardAtUs,
            (std::vector<uint64_t>{sent[0].endUs, sent[1].endUs, sent[2].endUs}));

  // A later write starts when it is made, not where the earlier one ended.
  clock.AdvanceMs(100);
  line.Write(bytes, 1);
  // An entry is logged when its character has left, not when it is written, hence still three.
  EXPECT_EQ(line.SentLog().size(), 3u);
  line.WaitTxEmpty();
  EXPECT_EQ(line.SentLog()[3].startUs, 1'000'000 + 3 * kCharUs + 100'000);
}

TEST_F(LineTest, CharactersSentWithRtsOffAreLost) {
  const uint8_t bytes[] = {1, 2, 3, 4};
  line.Write(bytes, 4);
  clock.AdvanceUs(2 * kCharUs);
  // Exactly two character times have passed, so characters 1 and 2 are complete and 3 is about to
  // start. The transmitter keeps running without RTS: 3 and 4 are still logged, with keyed false.
  line.SetLines(false, kLineRts);  // drops in the middle of the frame
  line.WaitTxEmpty();
  EXPECT_EQ(responder.heard, (std::vector<uint8_t>{1, 2}));
  const auto& sent = line.SentLog();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_TRUE(sent[1].keyed);
  EXPECT_FALSE(sent[2].keyed);
  EXPECT_FALSE(sent[3].keyed);
}

TEST_F(LineTest, InstrumentSendingItsReplyDoesNotHearTheMaster) {
  // Thirty characters keep the instrument talking long enough to cover the whole second request.
  responder.reply.assign(30, 0x20);
  Send({1, 2, 3});
  // A reply counts as sent once the request is complete, while its turnaround is still running.
  EXPECT_EQ(line.RepliesSent(), 1u);
  clock.AdvanceMs(40);  // the reply is on the line
  Send({4, 5, 6});
  EXPECT_EQ(responder.heard, (std::vector<uint8_t>{1, 2, 3}));
  const auto& sent = line.SentLog();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_TRUE(sent[3].keyed);
  EXPECT_FALSE(sent[3].heard);
  clock.AdvanceMs(400);  // the reply is over
  Send({7, 8, 9});
  // The 3 heard before and the 3 heard now make 6, a multiple of the trigger, so a second reply
  // follows; 4, 5 and 6 were keyed but never counted.
  EXPECT_EQ(responder.heard.size(), 6u);
  EXPECT_EQ(line.RepliesSent(), 2u);
}

TEST_F(LineTest, ReplyArrivesAfterTurnaroundOneCharacterAtATime) {
  Send({1, 2, 3});
  const uint64_t requestEndUs = clock.NowUs();
  EXPECT_TRUE(ReadAll().empty());
  // Sleeps until the first character is in, not longer.
  line.WaitRx(requestEndUs + 500'000);
  // A character arrives with its last bit: 20,000 us of turnaround plus one character time.
  EXPECT_EQ(clock.NowUs(), requestEndUs + 20'000 + kCharUs);
  std::vector<RxChar> got = ReadAll();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, 0x10);
  EXPECT_EQ(got[0].status, kStatusDataReady);
  clock.AdvanceUs(2 * kCharUs);
  got = ReadAll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].data, 0x12);
  // Nothing more comes: the wait runs to its deadline.
  line.WaitRx(clock.NowUs() + 70'000);
  EXPECT_EQ(clock.NowUs(), requestEndUs + 20'000 + 3 * kCharUs + 70'000);
}

// Through a USB adapter the characters come in batches, at the ends of its
// periods: none before, every one that arrived in a period at its end.
TEST_F(LineTest, ABatchingAdapterHandsTheReplyOverAtTheEndsOfItsPeriods) {
  constexpr uint64_t kPeriodUs = 16'000;
  responder.reply.assign(8, 0x42);
  line.HandOverInBatches(kPeriodUs, 3'000);
  Send({1, 2, 3});
  const uint64_t requestEndUs = clock.NowUs();
  const uint64_t firstInUs = requestEndUs + 20'000 + kCharUs;
  // Rounds a time up to the next period end, 3,000 + n * 16,000. For 20,000, (17,000 + 15,999) /
  // 16,000 is 2, which gives 35,000; a time already on an end, such as 19,000, stays. The time
  // must be at least 3,000, as the subtraction is unsigned.
  auto batchEnd = [](uint64_t atUs) {
    return 3'000 + (atUs - 3'000 + kPeriodUs - 1) / kPeriodUs * kPeriodUs;
  };
  // The wait for the first character ends when its batch is handed over.
  line.WaitRx(requestEndUs + 500'000);
  EXPECT_EQ(clock.NowUs(), batchEnd(firstInUs));
  size_t taken = 0;
  while (taken < 8) {
    const uint64_t nowUs = clock.NowUs();
    const std::vector<RxChar> got = ReadAll();
    // Exactly the characters whose last bit was in by the batch's end.
    size_t inByNow = 0;
    for (size_t k = 0; k < 8; ++k) inByNow += firstInUs + k * kCharUs <= nowUs ? 1 : 0;
    EXPECT_EQ(taken + got.size(), inByNow) << "at " << nowUs;
    EXPECT_EQ(nowUs, batchEnd(nowUs));
    taken += got.size();
    // Nothing between two batch ends.
    clock.AdvanceUs(kPeriodUs - 1);
    EXPECT_TRUE(ReadAll().empty());
    clock.AdvanceUs(1);
  }
  // The last batch ended after the last character came in, and not a
  // period later.
  EXPECT_EQ(clock.NowUs(), batchEnd(firstInUs + 7 * kCharUs) + kPeriodUs);
}

TEST_F(LineTest, FlushesDropOnlyWhatHasArrivedOrIsStillQueued) {
  line.Inject(clock.NowUs(), {1, 2, 3, 4});
  clock.AdvanceUs(WireTimeUs(2));
  // Characters 1 and 2 are in and get dropped; 3 and 4 are still on the wire and arrive
  // afterwards.
  line.FlushRx();
  clock.AdvanceUs(WireTimeUs(2));
  std::vector<RxChar> got = ReadAll();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].data, 3);

  const uint8_t bytes[] = {5, 6, 7};
  line.Write(bytes, 3);
  clock.AdvanceUs(kCharUs / 2);
  line.FlushTx();  // the character shifting out still leaves
  EXPECT_EQ(line.TxPending(), 0u);
  line.WaitTxEmpty();
  // Character 5 takes its full time although the flush came halfway through it; 6 and 7 never
  // leave.
  EXPECT_EQ(clock.NowUs(), 1'000'000 + WireTimeUs(4) + kCharUs);
  ASSERT_EQ(line.SentLog().size(), 1u);
  EXPECT_EQ(line.SentLog()[0].byte, 5);
}

TEST_F(LineTest, TrafficFromAnotherStationAtTheCharacterRate) {
  line.AddTraffic(clock.NowUs() + 10'000, 100'000, 0x55);
  clock.AdvanceMs(200);
  const std::vector<RxChar> got = ReadAll();
  EXPECT_EQ(got.size(), 100'000 / kCharUs);
  for (const RxChar& c : got) EXPECT_EQ(c.data, 0x55);
}

TEST_F(LineTest, ReplyFaults) {
  struct Case {
    const char* name;
    ReplyFault fault;
    std::vector<uint8_t> data;      // what arrives
    std::vector<uint8_t> statuses;  // line status of each, data ready included
    uint64_t firstAtUs;             // after the end of the request
    uint64_t lastAtUs;
  };
  const uint8_t ok = kStatusDataReady;
  const std::vector<Case> cases = {
      {"none", {}, {0x10, 0x11, 0x12}, {ok, ok, ok}, 20'000 + kCharUs, 20'000 + 3 * kCharUs},
      {"flag on the last",
       [] {
         ReplyFault f;
         // A negative index counts from the end of the reply: -1 is its last character.
         f.flags = {{-1, kParityError}};
         return f;
       }(),
       {0x10, 0x11, 0x12},
       {ok, ok, ok | kParityError},
       20'000 + kCharUs,
       20'000 + 3 * kCharUs},
      {"framing and break on the first",
       [] {
         ReplyFault f;
         f.flags = {{0, kFramingError | kBreakDetected}};
         return f;
       }(),
       {0x10, 0x11, 0x12},
       {ok | kFramingError | kBreakDetected, ok, ok},
       20'000 + kCharUs,
       20'000 + 3 * kCharUs},
      {"garbage before",
       [] {
         ReplyFault f;
         // Garbage starts right after the turnaround and pushes the reply back by two characters.
         f.garbageBefore = {0x00, 0x7E};
         return f;
       }(),
       {0x00, 0x7E, 0x10, 0x11, 0x12},
       {ok, ok, ok, ok, ok},
       20'000 + kCharUs,
       20'000 + 5 * kCharUs},
      {"pause after the first",
       [] {
         ReplyFault f;
         // Index of the character before the pause: the first still comes on time, and the last at
         // 20,000 + 250,000 us plus three character times.
         f.pauseAfter = 0;
         f.pauseUs = 250'000;
         return f;
       }(),
       {0x10, 0x11, 0x12},
       {ok, ok, ok},
       20'000 + kCharUs,
       270'000 + 3 * kCharUs},
      {"late start",
       [] {
         ReplyFault f;
         // Replaces the responder's 20,000 us rather than adding to it.
         f.turnaroundUs = 200'000;
         return f;
       }(),
       {0x10, 0x11, 0x12},
       {ok, ok, ok},
       200'000 + kCharUs,
       200'000 + 3 * kCharUs},
      {"cut",
       [] {
         ReplyFault f;
         f.cutAfter = 1;
         return f;
       }(),
       {0x10},
       {ok},
       20'000 + kCharUs,
       20'000 + kCharUs},
      {"flood",
       [] {
         ReplyFault f;
         // The extra characters follow the reply, with values counting up from 0.
         f.floodCharacters = 2;
         return f;
       }(),
       {0x10, 0x11, 0x12, 0x00, 0x01},
       {ok, ok, ok, ok, ok},
       20'000 + kCharUs,
       20'000 + 5 * kCharUs},
      {"silence",
       [] {
         ReplyFault f;
         f.silence = true;
         return f;
       }(),
       {},
       {},
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock caseClock{1'000'000};
    CountingResponder r;
    SimulatedLine l(r.Get(), caseClock);
    l.AddReplyFault(c.fault);
    const uint8_t request[] = {1, 2, 3};
    l.Write(request, 3);
    l.WaitTxEmpty();
    const uint64_t endUs = caseClock.NowUs();
    caseClock.AdvanceMs(1000);
    std::vector<uint8_t> data;
    std::vector<uint8_t> statuses;
    RxChar buf[16];
    for (size_t n; (n = l.ReadArrived(buf, 16)) > 0;) {
      for (size_t i = 0; i < n; ++i) {
        data.push_back(buf[i].data);
        statuses.push_back(buf[i].status);
      }
    }
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(l.RepliesSent(), c.data.empty() ? 0u : 1u);
    if (c.data.empty()) continue;
    // Arrival times, read back by sleeping to each character.
    VirtualClock timing{1'000'000};
    // This run starts at the same clock time and sends the same request, so endUs from the first
    // run holds for it as well.
    CountingResponder r2;
    SimulatedLine l2(r2.Get(), timing);
    l2.AddReplyFault(c.fault);
    l2.Write(request, 3);
    l2.WaitTxEmpty();
    l2.WaitRx(endUs + 2'000'000);
    EXPECT_EQ(timing.NowUs() - endUs, c.firstAtUs);
    size_t seen = 0;
    while (seen < c.data.size()) {
      seen += l2.ReadArrived(buf, 16);
      // No wait after the last character: it would run to the deadline, and the clock would no
      // longer show the arrival.
      if (seen < c.data.size()) l2.WaitRx(endUs + 2'000'000);
    }
    EXPECT_EQ(timing.NowUs() - endUs, c.lastAtUs);
  }
}

// Several faults on one reply count characters in the whole reply; one that
// cuts it must not let a later one mark a character that is no longer sent.
TEST_F(LineTest, FlagsOnCharactersCutByAnotherFault) {
  const uint8_t ok = kStatusDataReady;
  auto cut = [](int after) {
    ReplyFault f;
    f.cutAfter = after;
    return f;
  };
  auto flag = [](int index) {
    ReplyFault f;
    f.flags = {{index, kParityError}};
    return f;
  };
  struct Case {
    const char* name;
    std::vector<ReplyFault> faults;
    std::vector<RxChar> expected;
  };
  // Negative indexes count from the full three-character reply, whatever is cut. After cut(1),
  // flag(-1) means index 2, which is gone, so nothing is marked; after cut(2), flag(-2) means
  // index 1, which is kept; with two cuts, flag(-3) is index 0.
  const std::vector<Case> cases = {
      {"cut, then flag the check byte", {cut(1), flag(-1)}, {{ok, 0x10}}},
      {"cut, then flag beyond the reply", {cut(1), flag(5)}, {{ok, 0x10}}},
      {"cut, then flag the cut character", {cut(1), flag(1)}, {{ok, 0x10}}},
      {"cut, then flag one that is kept",
       {cut(2), flag(-2)},
       {{ok, 0x10}, {ok | kParityError, 0x11}}},
      {"flag, then cut", {flag(0), cut(1)}, {{ok | kParityError, 0x10}}},
      {"two cuts, the shorter wins", {cut(2), cut(1), flag(-3)}, {{ok | kParityError, 0x10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock caseClock{1'000'000};
    CountingResponder r;
    SimulatedLine l(r.Get(), caseClock);
    for (const ReplyFault& f : c.faults) l.AddReplyFault(f);
    const uint8_t request[] = {1, 2, 3};
    l.Write(request, 3);
    l.WaitTxEmpty();
    caseClock.AdvanceMs(1000);
    std::vector<RxChar> got;
    RxChar buf[16];
    for (size_t n; (n = l.ReadArrived(buf, 16)) > 0;) got.insert(got.end(), buf, buf + n);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].data, c.expected[k].data) << k;
      EXPECT_EQ(got[k].status, c.expected[k].status) << k;
    }
  }
}

TEST_F(LineTest, FaultsForTheNextRepliesWearOut) {
  ReplyFault silent;
  silent.replies = 2;
  silent.silence = true;
  line.AddReplyFault(silent);
  // With replies left at its default, this fault is still in force when the silent one is used up:
  // replies 1 and 2 are silenced, 3 and 4 arrive with the overrun flag. Silenced replies do not
  // count as sent.
  ReplyFault always;
  always.flags = {{1, kOverrunError}};
  line.AddReplyFault(always);
  for (int i = 0; i < 4; ++i) {
    Send({1, 2, 3});
    clock.AdvanceMs(200);
    const std::vector<RxChar> got = ReadAll();
    if (i < 2) {
      EXPECT_TRUE(got.empty()) << i;
    } else {
      ASSERT_EQ(got.size(), 3u) << i;
      EXPECT_EQ(got[1].status, kStatusDataReady | kOverrunError) << i;
    }
  }
  EXPECT_EQ(line.RepliesSent(), 2u);
}

TEST(SimulatedLinePortTest, ReceiveBufferThroughTheModemPort) {
  VirtualClock clock;
  auto backend = std::make_unique<SimulatedLine>(clock);
  SimulatedLine* line = backend.get();
  ModemPort port(std::move(backend), kRxBufferBytes);
  line->Inject(0, {0x41, 0x42, 0x43});
  line->Inject(3 * kCharUs, {0x44}, kParityError);
  clock.AdvanceMs(50);
  // The port holds two bytes per character, status at the even index and data at the odd one, so
  // four characters make 8 bytes and the status of the fourth is at index 6.
  EXPECT_EQ(PortRxCount(port), 8u);
  uint8_t pairs[8];
  EXPECT_EQ(PortRead(port, pairs, 8), 8u);
  EXPECT_EQ(pairs[1], 0x41);
  EXPECT_EQ(pairs[6], kStatusDataReady | kParityError);
  // A flood fills the 1024-byte buffer and then the count stops growing.
  line->Inject(clock.NowUs(), std::vector<uint8_t>(700, 0x20));
  // The 700 characters would need 1,400 bytes, more than the buffer holds, and 10 s is time enough
  // for all of them to arrive.
  clock.AdvanceMs(10'000);
  EXPECT_EQ(PortRxCount(port), size_t{kRxBufferBytes});
}

}  // namespace
}  // namespace hart::sim
