#include "link/line/transact.h"

#include <algorithm>

#include "platform/clock.h"
#include "platform/signals.h"

namespace hart {

namespace {

// Raw status/character pairs straight from the port, before the split.
constexpr size_t kPairsBufferBytes = kRxCapBytes;

// Reads the clock's tick counter; unsigned subtraction keeps the elapsed
// count right across a wrap of the counter.
uint32_t TicksSince(Clock& clock, uint32_t startTick) { return clock.Ticks() - startTick; }

// A fresh wait of `ticks` counted from the tick now.
void WaitFreshTicks(Clock& clock, uint32_t ticks) { clock.WaitTicks(clock.Ticks(), ticks); }

// The number of ticks a wait of `ticks` counted from now really takes: a
// tick more when the deadline would come less than leastUs from now. Its
// deadline goes to deadlineUs; deadlines from the counter's present value
// hold across its wrap, and each is at or after now.
uint32_t TicksLasting(Clock& clock, uint32_t ticks, uint32_t leastUs, uint32_t& startTick,
                      uint64_t& deadlineUs) {
  const uint64_t nowUs = clock.NowUs();
  startTick = Clock::TickAt(nowUs);
  deadlineUs = clock.TickDeadlineUs(startTick, ticks);
  if (deadlineUs - nowUs < leastUs) {
    ++ticks;
    deadlineUs = clock.TickDeadlineUs(startTick, ticks);
  }
  return ticks;
}

// The end of a silence window begun now: a fresh wait of the build's ticks,
// a tick longer when it would end less than leastSilenceUs from now.
uint64_t SilenceWindowEndUs(Clock& clock, const TransactTiming& timing) {
  uint32_t startTick = 0;
  uint64_t endUs = 0;
  TicksLasting(clock, timing.silenceTicks, timing.leastSilenceUs, startTick, endUs);
  return endUs;
}

// One silence window of the gathering.
void WaitSilenceWindow(Clock& clock, const TransactTiming& timing) {
  clock.SleepUntilUs(SilenceWindowEndUs(clock, timing));
}

// Before keying without a quiet-line check: characters that came in since
// the last transaction are let finish first, and so is a reply that may
// still be on its way after one that heard nothing (the line is watched
// until quietUntilUs). The line must stay silent for a whole silence window;
// a line that never does is keyed all the same after the quiet-line limit,
// since this build has no busy result.
void WaitLineSettled(ModemPort& port, const TransactTiming& timing, Clock& clock, bool arrived,
                     uint64_t quietUntilUs) {
  if (!arrived) {
    if (clock.NowUs() >= quietUntilUs) return;
    clock.SleepUntilUs(quietUntilUs);
    if (PortRxCount(port) == 0) return;
  }
  const uint32_t startTick = clock.Ticks();
  for (;;) {
    PortFlushRx(port);
    WaitSilenceWindow(clock, timing);
    if (PortRxCount(port) == 0) return;
    if (TicksSince(clock, startTick) >= timing.quietLimitTicks || Ending()) {
      PortFlushRx(port);
      return;
    }
  }
}

// The quiet-line check: windows of silence before keying the modem, so the
// master does not talk over another station. False when no window was quiet.
bool WaitQuietLine(ModemPort& port, const TransactTiming& timing, Clock& clock,
                   uint32_t startTick) {
  size_t count = 0;
  while (TicksSince(clock, startTick) < timing.quietLimitTicks && !Ending()) {
    WaitFreshTicks(clock, timing.quietWindowTicks);
    count = PortRxCount(port);
    if (count == 0) return true;
    PortFlushRx(port);
  }
  return count == 0;
}

// Waits for the first character of the reply; returns the count then waiting
// (0: none came in time). It sleeps on the port until a character arrives or
// the first-byte wait is over; a wait that would be shorter than
// leastFirstByteUs, by where in the tick it starts, lasts a tick more.
size_t WaitFirstByte(ModemPort& port, const TransactTiming& timing, Clock& clock) {
  uint32_t startTick = 0;
  uint64_t deadlineUs = 0;
  const uint32_t ticks =
      TicksLasting(clock, timing.firstByteTicks, timing.leastFirstByteUs, startTick, deadlineUs);
  for (;;) {
    const size_t count = PortRxCount(port);
    if (count != 0) return count;
    if (TicksSince(clock, startTick) >= ticks || Ending()) return 0;
    PortWaitRx(port, clock, deadlineUs);
  }
}

}  // namespace

LinkResult Transact(ModemLine& line, const TransactTiming& timing, Clock& clock,
                    uint8_t frameLength) {
  // Once the program is asked to end, no request goes out unless the end is
  // held for it (the exit from fixed current mode): the waits return at once
  // and the cycle ends as one without a reply.
  if (Ending()) return kLinkNoReply;
  ModemPort& port = line.port;
  const bool arrived = PortRxCount(port) != 0;
  PortFlushTx(port);
  PortFlushRx(port);
  const uint32_t startTick = clock.Ticks();

  if (timing.quietLineCheck && !WaitQuietLine(port, timing, clock, startTick)) return kLinkBusy;
  if (timing.settleBeforeKeying) {
    WaitLineSettled(port, timing, clock, arrived, line.quietUntilUs);
    line.quietUntilUs = 0;
    if (Ending()) return kLinkNoReply;
  }

  PortSetLine(port, 1, kLineRts);
  // Never read past the request buffer, whatever length the caller gives.
  const size_t sendBytes = std::min<size_t>(frameLength, sizeof line.txFrame);
  const size_t written = PortWrite(port, line.txFrame, sendBytes);
  PortWaitTxQueue(port, clock, written);
  PortWaitTxEmpty(port);
  PortSetLine(port, 0, kLineRts);
  // What came in while sending is the modem hearing itself, not a reply.
  PortFlushRx(port);

  size_t count = WaitFirstByte(port, timing, clock);
  if (count == 0) {
    if (timing.settleBeforeKeying) line.quietUntilUs = SilenceWindowEndUs(clock, timing);
    return kLinkNoReply;
  }

  // The reply is complete when one whole window passes without a new byte.
  size_t last = 0;
  while (count != last && !Ending()) {
    last = count;
    WaitSilenceWindow(clock, timing);
    count = PortRxCount(port);
  }

  bool capped = false;
  if (count > kRxCapBytes) {
    count = kRxCapBytes;
    capped = true;
  }
  uint8_t pairs[kPairsBufferBytes];
  const size_t got = PortRead(port, pairs, std::min(count, sizeof pairs)) & ~size_t{1};
  const size_t characters = std::min(got / 2, sizeof line.rxData);
  for (size_t k = 0; k < characters; ++k) {
    line.rxStatus[k] = pairs[2 * k] & kLineErrorMask;
    line.rxData[k] = pairs[2 * k + 1];
  }
  return static_cast<LinkResult>(characters * 256 + (capped ? kLinkCapped : kLinkReceived));
}

}  // namespace hart
