// The commands a simulated instrument carries out: one table entry per
// command number, each with the fewest request data bytes it needs and a
// handler that acts on the instrument's state and fills the reply data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/status_codes.h"
#include "sim/instrument.h"

namespace hart::sim {

// Loop current limits of the analogue output.
inline constexpr float kCurrentLowMa = 3.8f;
inline constexpr float kCurrentHighMa = 20.5f;

// What a handler sees of one request.
struct CommandContext {
  const InstrumentConfig& config;
  Instrument::State& state;
  const uint8_t* data;
  size_t dataLength;
  uint64_t nowUs;
  float pv;                     // primary variable now
  float currentMa;              // loop current now
  std::vector<uint8_t>& reply;  // reply data (after the two status bytes)
};

using CommandHandler = uint8_t (*)(CommandContext& context);

struct CommandEntry {
  uint8_t command;
  uint8_t minRequestBytes;
  bool writes;  // refused when write protected, sets configuration changed
  CommandHandler handler;
};

// The entry for `command`, or nullptr when the instrument does not know it.
const CommandEntry* FindCommand(uint8_t command);

// Loop current for a primary variable, its range and transfer function,
// before clamping, in mA.
float UnclampedCurrentMa(float pv, float lowerRange, float upperRange, uint8_t transferFunction);

}  // namespace hart::sim
