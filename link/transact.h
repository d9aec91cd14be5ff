// One send/receive cycle on the modem port: key RTS while the request in
// txFrame goes out, then gather what comes back until the line falls silent.
#pragma once

#include <cstdint>

#include "core/frame.h"
#include "link/master_session.h"

namespace hart {

class Clock;

// Result of one transaction: low byte the outcome, high byte the characters
// taken into rxData.
using LinkResult = uint16_t;
inline constexpr uint8_t kLinkReceived = 0;
inline constexpr uint8_t kLinkNoReply = 1;
inline constexpr uint8_t kLinkCapped = 2;     // more than the cap was waiting
inline constexpr uint8_t kLinkBusy = 3;       // the line never fell quiet; nothing sent
inline constexpr uint16_t kRxCapBytes = 120;  // 60 characters

// The outcome (low byte) and the characters taken into rxData (high byte).
constexpr uint8_t LinkOutcome(LinkResult r) { return static_cast<uint8_t>(r & 0xFF); }
constexpr uint8_t LinkCharacters(LinkResult r) { return static_cast<uint8_t>(r >> 8); }
// No reply at all, or a busy line: nothing to look at in rxData.
constexpr bool LinkNoUsableReply(LinkResult r) {
  return LinkOutcome(r) == kLinkNoReply || LinkOutcome(r) == kLinkBusy;
}

// The waits of one build, in ticks of 18.2 per second.
struct TransactTiming {
  const char* name;
  bool quietLineCheck;       // wait for a quiet window before keying
  uint8_t quietWindowTicks;  // one window of the quiet-line check
  uint8_t quietLimitTicks;   // the check gives up after this long
  uint8_t firstByteTicks;    // wait for the first reply byte
  uint8_t silenceTicks;      // silence that ends the reply
  // A silence window that would end sooner than this after it began lasts
  // a tick more: a window counted in whole ticks can otherwise end a moment
  // after a character, before the next one could have come.
  uint32_t leastSilenceUs;
};

// Three character times at 1200 baud (27.5 ms): the shortest silence that
// says a reply is over, even through a USB adapter that hands characters
// over in 16 ms batches.
inline constexpr uint32_t kLeastSilenceUs = static_cast<uint32_t>(WireTimeUs(3));

// hartmenu-a: quiet-line check in 0.1 s windows for at most 0.5 s; 0.25 s for
// the first byte; 0.1 s of silence ends the reply (two ticks, never less
// than one whole tick).
inline constexpr TransactTiming kBuildATiming{"A", true, 2, 10, 5, 2, 0};
// hartmenu-b: no quiet-line check; 0.1 s for the first byte; 0.05 s of
// silence ends the reply: the rest of a tick, and the tick after when that
// rest is shorter than three character times.
inline constexpr TransactTiming kBuildBTiming{"B", false, 2, 10, 2, 1, kLeastSilenceUs};

// Sends session.txFrame[0 .. frameLength-1] on session.port and gathers the
// reply into session.rxData / session.rxStatus.
LinkResult Transact(MasterSession& session, const TransactTiming& timing, Clock& clock,
                    uint8_t frameLength);

}  // namespace hart
