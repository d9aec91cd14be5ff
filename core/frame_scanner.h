// Frames picked out of what a station hears on the line without taking
// part: another master's requests, the instruments' replies and the burst
// frames of a bursting instrument, for a listener that only receives.
//
// Characters are fed one at a time with their line status bits and the
// moment they arrived. A frame starts after at least two preambles at a
// delimiter (0x02/0x82 request, 0x06/0x86 reply, 0x01/0x81 burst) and ends
// with its check byte, as its byte count says. A frame whose check byte is
// wrong is still reported, as damaged, and the search for the next one
// starts again just after its delimiter, so a real frame hidden inside what
// looked like one is not lost. A silence in the middle of a frame reports
// it as cut short.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/frame.h"

namespace hart {

struct HeardFrame {
  enum class Kind { kRequest, kReply, kBurst };
  enum class Damage { kNone, kCheckByte, kLineError, kCutShort };
  Kind kind = Kind::kRequest;
  uint8_t delimiter = 0;
  size_t preambles = 0;
  size_t addressSize = 0;
  uint8_t address[kLongAddressSize] = {};
  uint8_t command = 0;
  uint8_t byteCount = 0;
  // The bytes the byte count covers (for replies and bursts the response
  // code and device status first); as many as arrived when cut short.
  std::vector<uint8_t> body;
  Damage damage = Damage::kNone;
  uint64_t startUs = 0;  // its delimiter arrived
  uint64_t endUs = 0;    // its last character arrived
};

class FrameScanner {
 public:
  // A silence this long inside a frame ends it as cut short.
  static constexpr uint64_t kGapUs = 100'000;

  // One character. Returns the frames it completed, oldest first (usually
  // none or one).
  std::vector<HeardFrame> Hear(uint8_t byte, uint8_t lineStatus, uint64_t nowUs);
  // The line has been quiet until `nowUs`: a frame left unfinished for
  // longer than kGapUs is reported as cut short.
  std::vector<HeardFrame> Quiet(uint64_t nowUs);
  // When Quiet should next be called (UINT64_MAX: nothing is unfinished).
  uint64_t NextQuietUs() const;

 private:
  struct Heard {
    uint8_t byte;
    uint8_t status;
    uint64_t atUs;
  };
  // Takes every whole frame out of what is held.
  void Scan(std::vector<HeardFrame>& out);
  // The frame whose delimiter lies at `at`; false when it is not complete.
  bool Take(size_t at, HeardFrame& frame) const;

  std::deque<Heard> held_;
};

}  // namespace hart
