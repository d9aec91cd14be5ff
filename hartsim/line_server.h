// The timing of a real HART line around a loop of simulated instruments, for
// a program that serves them on a serial device or pseudo-terminal.
//
// Characters read from the device arrive at once in a burst; on a real line
// at 1200 baud each takes 11 bit times, so character k of a burst finishes
// arriving one character time after the one before it. The instruments hear
// each character at that moment, and a reply starts going out the
// instrument's turnaround after the request's last character, one character
// per character time; each is written when its last bit would have arrived.
// The server knows nothing of file descriptors: the program tells it what it
// read and when, and asks what to write and when.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "core/line_observer.h"
#include "simulated_instruments/instrument.h"

namespace hart::sim {

// Damages a reply to `command` (preambles first, as an instrument sends it)
// as noise on the line would: bit 2 of its first data byte (of the response
// code when it has no data) is flipped and the check byte left as it was.
// Replies to other commands, and any reply when `command` is -1, stay intact.
void SpoilReply(std::vector<uint8_t>& reply, int command);

class LineServer {
 public:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  // Characters the line may hold beyond real time before further ones are
  // dropped (longer than any request).
  static constexpr uint64_t kMaxCharactersAhead = 256;

  explicit LineServer(InstrumentLoop& loop) : loop_(loop) {}

  // Shows every character heard (at the moment it began to arrive on the
  // line), the end of each burst, and every reply (at the moment its first
  // character starts) to `observer`; null: none. It must outlive the server.
  void Observe(LineObserver* observer) { observer_ = observer; }

  // `count` characters read from the line at `nowUs`.
  void Receive(const uint8_t* bytes, size_t count, uint64_t nowUs);
  // When the next reply or burst character is due to be written; kNever
  // when none is.
  uint64_t NextDueUs() const;
  // Appends to `out` every reply character due by `nowUs`; a bursting
  // instrument's burst frame goes on the line once it is due and the line
  // is free (BurstStartUs).
  void TakeDue(uint64_t nowUs, std::vector<uint8_t>& out);
  // Nothing is waiting to be written (bursts to come aside).
  bool Idle() const { return pending_.empty(); }
  uint64_t RepliesSent() const { return replies_; }
  uint64_t BurstsSent() const { return bursts_; }
  // Damages every reply to `command` on its way out (SpoilReply). -1: no
  // damage.
  void SpoilRepliesTo(int command) { spoilCommand_ = command; }

 private:
  // Puts `frame` on the line from `startUs`, one character per character
  // time, and shows it to the observer.
  void Send(const std::vector<uint8_t>& frame, uint64_t startUs);
  // When the next burst may start (kNever: nobody bursts).
  uint64_t NextBurstStartUs() const;
  // Queues the burst frames that may start by `nowUs`.
  void QueueBursts(uint64_t nowUs);

  struct Outgoing {
    uint8_t byte;
    uint64_t dueUs;
  };

  InstrumentLoop& loop_;
  LineObserver* observer_ = nullptr;
  uint64_t burstStartUs_ = 0;
  uint64_t burstCount_ = 0;
  uint64_t lineEndUs_ = 0;   // when the last character heard finished arriving
  uint64_t replyEndUs_ = 0;  // when the last reply character is written
  std::deque<Outgoing> pending_;
  uint64_t replies_ = 0;
  uint64_t bursts_ = 0;
  int spoilCommand_ = -1;
};

}  // namespace hart::sim
