// The commands a simulated instrument carries out: one table entry per
// command number, each with the fewest request data bytes it needs and a
// handler that acts on the instrument's state and fills the reply data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/status_codes.h"
#include "simulated_instruments/instrument.h"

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
  // Set by a handler when the instrument stays silent: a find by tag (command
  // 11 or 21) whose tag is not this instrument's.
  bool noReply = false;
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
// The same for an instrument of `universalRevision`: commands that came with
// a later revision are unknown to it.
const CommandEntry* FindCommand(uint8_t command, uint8_t universalRevision);

// Commands an instrument answers at the broadcast address (a long address of
// all zeros): the finds by tag and by long tag.
bool AnswersBroadcast(uint8_t command);

// Commands whose reply may be sent as burst frames (command 108).
bool BurstCommandAllowed(uint8_t command, uint8_t universalRevision);

// Burst update periods in 1/32 ms, as commands 103 and 105 carry them.
inline constexpr uint32_t kTimeUnitsPerMs = 32;
inline constexpr uint32_t kShortestBurstPeriodMs = 500;
inline constexpr uint32_t kLongestBurstPeriodMs = 3'600'000;

// Loop current for a primary variable, its range and transfer function,
// before clamping, in mA.
float UnclampedCurrentMa(float pv, float lowerRange, float upperRange, uint8_t transferFunction);

}  // namespace hart::sim
