// What went over the line, for whoever keeps a record of it (the frame
// trace). The side that talks to the line reports every transmission, every
// character received with its line status bits, where a received burst ends,
// and what its reply check made of the burst.
//
// The link reports through a port backend that wraps the real one; the
// reply checkers (the command exchange, the search, tagprobe) report their
// verdict through the port they received on. Nothing here knows how the
// record is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hart {

enum class ReplyCheck;  // core/frame.h

// A reply checker's judgement of what it received.
struct FrameVerdict {
  bool accepted = false;
  // Why it was refused, or how it was judged when that is worth saying;
  // plain text of the program's own.
  std::string reason;
};

// The verdict the checks of CheckReply (and FindReply, kNotFound) give.
FrameVerdict VerdictOf(ReplyCheck check);

class LineObserver {
 public:
  virtual ~LineObserver() = default;
  // A port was opened on the line `name` (a device path, the simulated loop).
  virtual void LineOpened(const std::string& /*name*/) {}
  // `count` bytes went out; the first started at `startUs`.
  virtual void Sent(const uint8_t* bytes, size_t count, uint64_t startUs) = 0;
  // One character came in with its line status bits (kParityError and the
  // rest; kStatusDataReady may be set) at `arrivalUs`.
  virtual void Received(uint8_t data, uint8_t status, uint64_t arrivalUs) = 0;
  // What was received since the last end belongs together and is complete
  // (the receive buffer was flushed, the line fell idle, the port closed).
  virtual void ReceiveEnded() = 0;
  // The receiver's reply check on what it received since the last request.
  virtual void ReplyJudged(const FrameVerdict& verdict) = 0;
};

}  // namespace hart
