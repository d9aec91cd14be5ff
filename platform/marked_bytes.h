// Characters as a serial port's line discipline hands them over, each with
// the line status the UART gave it, and the undoing of the marks the Linux
// line discipline puts on characters received with an error (INPCK with
// PARMRK):
//   FF FF      one data byte 0xFF (every HART preamble arrives doubled)
//   FF 00 X    X received with a parity or framing error
//   FF 00 00   a break
// Both the master's serial backend and the tag reader's port read their
// devices this way.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hart {

// Line status bits kept with each received character: bit 0 data ready,
// 1 overrun, 2 parity, 3 framing, 4 break.
inline constexpr uint8_t kStatusDataReady = 0x01;

struct RxChar {
  uint8_t status;  // line status bits, kStatusDataReady always set
  uint8_t data;
};

// Status of a character received with a break: framing error and break.
inline constexpr uint8_t kBreakStatus = 0x01 | 0x08 | 0x10;

// Undoes the PARMRK escapes of the line discipline. Keeps its state between
// calls, so an escape split across two reads decodes the same as a whole one.
class MarkedByteDecoder {
 public:
  // Decodes `count` raw bytes into `out`, which must hold `count` characters
  // (an escape never yields more characters than bytes). A plain character
  // gets status 0x01, a marked one `markedStatus`, a break kBreakStatus.
  // Returns the characters written.
  size_t Decode(const uint8_t* bytes, size_t count, RxChar* out, uint8_t markedStatus);
  // Forgets a half-received escape (after the input was flushed).
  void Reset() { state_ = State::kPlain; }
  // True while the bytes so far end inside an escape.
  bool InEscape() const { return state_ != State::kPlain; }

 private:
  enum class State : uint8_t { kPlain, kAfterFf, kAfterFfNul };
  State state_ = State::kPlain;
};

}  // namespace hart
