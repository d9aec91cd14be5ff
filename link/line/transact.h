// One send/receive cycle on the modem port: key RTS while the request in
// txFrame goes out, then gather what comes back until the line falls silent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/frame.h"
#include "link/line/behaviour.h"
#include "link/line/modem_port.h"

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

// The transmit and receive buffers of a transport: a request (at most 60
// data bytes, 20 preambles and 9 frame bytes) always fits, and one
// transaction on the modem line delivers at most 60 characters.
inline constexpr size_t kFrameBufferBytes = 100;

// The modem line's own state: the port the modem is on and the buffers of
// its transactions.
struct ModemLine {
  ModemPort port;                            // the no-port value until one is opened
  uint8_t txFrame[kFrameBufferBytes] = {};   // the request exactly as sent, preambles first
  uint8_t rxData[kFrameBufferBytes] = {};    // data byte of each character received
  uint8_t rxStatus[kFrameBufferBytes] = {};  // its error flags, masked with 0x0E
  // After a first-byte wait that heard nothing, a reply that starts late may
  // be on its way: without a quiet-line check, the next request waits until
  // this moment, a silence window after the wait, and goes out only if
  // nothing came meanwhile. 0: no such wait.
  uint64_t quietUntilUs = 0;
};

// Sends line.txFrame[0 .. frameLength-1] on line.port and gathers the reply
// into line.rxData / line.rxStatus.
LinkResult Transact(ModemLine& line, const TransactTiming& timing, Clock& clock,
                    uint8_t frameLength);

}  // namespace hart
