// What the tag reader needs of the serial port, the clock and the console,
// each behind a small interface so tests can put fakes in their place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/line_observer.h"

namespace hart {

class ProbePort {
 public:
  virtual ~ProbePort() = default;
  // Opens the named port for exclusive use; false when it cannot be opened.
  virtual bool Open(const std::string& name) = 0;
  // Empties both queues.
  virtual void Purge() = 0;
  // Discards what is waiting in the input queue.
  virtual void PurgeInput() = 0;
  // Raw 1200 baud, 8 data bits, odd parity, one stop bit, no handshake;
  // false when the line cannot be set.
  virtual bool SetLine() = 0;
  // Modem-control lines; a port without them ignores the change.
  virtual void SetRts(bool on) = 0;
  virtual void SetDtr(bool on) = 0;
  // Clears pending line errors and returns how many bytes are queued.
  virtual size_t QueuedBytes() = 0;
  // Reads up to `count` queued bytes without waiting; returns how many came.
  // `lineErrors[i]` gets the line error bits (kOverrunError, kParityError,
  // kFramingError of core/frame.h) of byte i, 0 for a clean one.
  virtual size_t Read(uint8_t* buffer, uint8_t* lineErrors, size_t count) = 0;
  // Queues the bytes for sending; does not wait for them to go out.
  virtual void Write(const uint8_t* bytes, size_t count) = 0;
  virtual void Close() = 0;
  // Why the last Open or SetLine failed, in the operating system's words
  // (empty when it does not say).
  virtual std::string WhyNot() const { return {}; }
  // The program's verdict on the reply read since the last request, for a
  // port that keeps a record of the line (TracedProbePort).
  virtual void ReplyJudged(const FrameVerdict& /*verdict*/) {}
  // True for a serial line, where the program keys the modem and paces
  // itself to the line; false where each request written is one
  // transaction of a message network and its answer is queued at once.
  virtual bool PacedByTheLine() const { return true; }
};

class ProbeSleeper {
 public:
  virtual ~ProbeSleeper() = default;
  // Returns after at least `pauseMs` milliseconds.
  virtual void SleepMs(uint32_t pauseMs) = 0;
};

class ProbeConsole {
 public:
  virtual ~ProbeConsole() = default;
  // Writes the text as it stands (no formatting).
  virtual void Print(const std::string& text) = 0;
  // The same on the error stream, for what a script reading the output
  // should not have to parse.
  virtual void PrintError(const std::string& text) = 0;
  // Waits for one character of input; end of input counts as one.
  virtual void ReadCharacter() = 0;
  // Why what Print wrote did not all reach the output, naming it
  // ("standard output: No space left on device"); "" while it did.
  virtual std::string Failure() const { return {}; }
};

}  // namespace hart
