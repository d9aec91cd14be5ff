// How each build of the master behaves on the line: the waits of its
// send/receive cycle and the preambles of its search. hartmenu-a and
// hartmenu-b share every line of code and differ only here; hartctl takes
// either behaviour with --timing.
#pragma once

#include <cstdint>

#include "core/frame.h"

namespace hart {

// The waits of one build's transaction, in ticks of 18.2 per second.
struct TransactTiming {
  const char* name;          // "A", "B"
  bool quietLineCheck;       // wait for a quiet window before keying
  uint8_t quietWindowTicks;  // one window of the quiet-line check
  uint8_t quietLimitTicks;   // the check gives up after this long
  uint8_t firstByteTicks;    // wait for the first reply byte
  uint8_t silenceTicks;      // silence that ends the reply
  // A silence window that would end sooner than this after it began lasts
  // a tick more: a window counted in whole ticks can otherwise end a moment
  // after a character, before the next one could have come.
  uint32_t leastSilenceUs;
  // Likewise the first-byte wait: one that would end sooner than this after
  // it began lasts a tick more, so it is never shorter than it stands for.
  uint32_t leastFirstByteUs;
  // Without a quiet-line check: before keying, let characters still
  // arriving, or a reply that may come late after an attempt that heard
  // nothing, finish, until one silence window passes without a character.
  bool settleBeforeKeying;
};

// Everything a build does its own way on the line.
struct LineBehaviour {
  TransactTiming timing;
  // Preambles of the command 0 request that polls each address: enough for
  // any instrument to lock on before it knows who is asked.
  uint8_t searchPreambles;

  constexpr const char* Name() const { return timing.name; }
};

// Three character times at 1200 baud (27.5 ms): the shortest silence that
// says a reply is over, even through a USB adapter that hands characters
// over in 16 ms batches.
inline constexpr uint32_t kLeastSilenceUs = static_cast<uint32_t>(WireTimeUs(3));

// hartmenu-a: quiet-line check in 0.1 s windows for at most 0.5 s; 0.25 s for
// the first byte; 0.1 s of silence ends the reply (two ticks, never less
// than one whole tick); 20 search preambles.
inline constexpr LineBehaviour kBuildALine{
    .timing = {.name = "A",
               .quietLineCheck = true,
               .quietWindowTicks = 2,
               .quietLimitTicks = 10,
               .firstByteTicks = 5,
               .silenceTicks = 2,
               .leastSilenceUs = 0,
               .leastFirstByteUs = 0,
               .settleBeforeKeying = false},
    .searchPreambles = 20,
};
// hartmenu-b: no quiet-line check, but never keyed while characters are
// still arriving or a late reply may be on its way after an attempt that
// heard nothing (one silence window of quiet first); 0.1 s for the first
// byte: two ticks, three when two would end sooner than 0.1 s from the
// start; 0.05 s of silence ends the reply: the rest of a tick, and the tick
// after when that rest is shorter than three character times; 5 search
// preambles.
inline constexpr LineBehaviour kBuildBLine{
    .timing = {.name = "B",
               .quietLineCheck = false,
               .quietWindowTicks = 2,
               .quietLimitTicks = 10,
               .firstByteTicks = 2,
               .silenceTicks = 1,
               .leastSilenceUs = kLeastSilenceUs,
               .leastFirstByteUs = 100'000,
               .settleBeforeKeying = true},
    .searchPreambles = 5,
};

// Each build's transaction timing on its own, for what times a line and
// searches nothing.
inline constexpr const TransactTiming& kBuildATiming = kBuildALine.timing;
inline constexpr const TransactTiming& kBuildBTiming = kBuildBLine.timing;

}  // namespace hart
