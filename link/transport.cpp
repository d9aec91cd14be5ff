/*
 * Runs request frames over a modem line, and packs whole reply frames for transports that have no
 * such line. StartModemLine sets up the port and moves it into a ModemLineTransport, which checks
 * the port before and after each transaction. Both paths return a Received that points into the
 * owner's buffers, so the next transaction may overwrite it.
 */
#include "link/transport.h"

#include <algorithm>
#include <cstring>

#include "core/line_observer.h"

namespace hart {

ModemLineTransport::ModemLineTransport(ModemPort port, const TransactTiming& timing, Clock& clock)
    : timing_(timing), clock_(clock) {
  line_.port = std::move(port);
}

Received ModemLineTransport::Transact(const uint8_t* frame, uint8_t frameLength,
                                      TransactWatch& watch) {
  // The same failure is told to the watch once; different words are told again.
  auto gone = [&](const std::string& failure) {
    if (failure != problem_) {
      problem_ = failure;
      watch.LinkProblem(problem_);
    }
    return Received{kLinkPortFailed, line_.rxData, line_.rxStatus};
  };
  // A device gone is not asked again.
  if (std::string failure = PortFailure(line_.port); !failure.empty()) return gone(failure);
  // Never past the transmit buffer, whatever length the caller gives.
  const size_t length = std::min<size_t>(frameLength, sizeof line_.txFrame);
  // `frame` may point inside txFrame past its start, so the copy must allow overlap.
  if (frame != line_.txFrame) std::memmove(line_.txFrame, frame, length);
  // A transaction on the line is short and is never interrupted: a waiting
  // key is seen by the attempt loop before the next one.
  const LinkResult r = hart::Transact(line_, timing_, clock_, static_cast<uint8_t>(length));
  // The port can fail during the transaction; its result is then dropped for the failure.
  if (std::string failure = PortFailure(line_.port); !failure.empty()) return gone(failure);
  return Received{r, line_.rxData, line_.rxStatus};
}

void ModemLineTransport::ReplyJudged(const FrameVerdict& verdict) {
  PortReplyJudged(line_.port, verdict);
}

void ModemLineTransport::Close() {
  constexpr uint8_t kKeepNoLines = 0;
  PortClose(line_.port, kKeepNoLines);
}

Received FrameBuffers::Deliver(const uint8_t* frame, size_t length, bool cut) {
  constexpr size_t kPreambles = 2;
  constexpr size_t room = kFrameBufferBytes - kPreambles;
  const size_t taken = std::min(length, room);
  rxData[0] = kPreamble;
  rxData[1] = kPreamble;
  std::copy(frame, frame + taken, rxData + kPreambles);
  // Flags past the characters delivered keep their old values.
  std::fill(rxStatus, rxStatus + kPreambles + taken, 0);
  const size_t characters = kPreambles + taken;
  const uint8_t outcome = cut || length > room ? kLinkCapped : kLinkReceived;
  // A whole 10-byte frame gives 12 characters: 12 * 256 + 0 = 3072; the same frame cut gives 3074.
  // The count must stay below 256 to fit the high byte.
  return Received{static_cast<LinkResult>(characters * 256 + outcome), rxData, rxStatus};
}

std::unique_ptr<ModemLineTransport> StartModemLine(ModemPort port, const TransactTiming& timing,
                                                   Clock& clock) {
  constexpr int kUartWithFifo = 3;
  if (PortUartType(port) == kUartWithFifo) PortSetFifoTrigger(port, 0);
  PortSetLine(port, 1, kLineDtr);
  PortSetLine(port, 0, kLineRts);
  // The move comes last: the calls above still need `port`.
  return std::make_unique<ModemLineTransport>(std::move(port), timing, clock);
}

}  // namespace hart
