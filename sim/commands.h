// The commands a simulated instrument carries out: one table entry per
// command number, each with the fewest request data bytes it needs and a
// handler that acts on the instrument's state and fills the reply data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/instrument.h"

namespace hart::sim {

// Response codes an instrument gives (first status byte).
inline constexpr uint8_t kRcSuccess = 0;
inline constexpr uint8_t kRcInvalidSelection = 2;
inline constexpr uint8_t kRcParameterTooLarge = 3;
inline constexpr uint8_t kRcParameterTooSmall = 4;
inline constexpr uint8_t kRcTooFewBytes = 5;
inline constexpr uint8_t kRcWriteProtected = 7;
inline constexpr uint8_t kRcSetToNearest = 8;       // warning
inline constexpr uint8_t kRcLowerRangeTooHigh = 9;  // also applied process too high
inline constexpr uint8_t kRcNotInFixedCurrent = 9;  // trims
inline constexpr uint8_t kRcLowerRangeTooLow = 10;  // also applied process too low
inline constexpr uint8_t kRcUpperRangeTooHigh = 11;
inline constexpr uint8_t kRcUpperRangeTooLow = 12;
inline constexpr uint8_t kRcBothRangesOut = 13;
inline constexpr uint8_t kRcSpanTooSmall = 14;  // warning
inline constexpr uint8_t kRcInvalidUnits = 28;
inline constexpr uint8_t kRcBusy = 32;
inline constexpr uint8_t kRcNotImplemented = 64;

// Field device status bits (second status byte).
inline constexpr uint8_t kStatusMalfunction = 0x80;
inline constexpr uint8_t kStatusConfigChanged = 0x40;
inline constexpr uint8_t kStatusColdStart = 0x20;
inline constexpr uint8_t kStatusCurrentFixed = 0x08;
inline constexpr uint8_t kStatusOutputSaturated = 0x04;
inline constexpr uint8_t kStatusPrimaryOutOfLimits = 0x01;

// Loop current limits of the analogue output.
inline constexpr float kCurrentLowMa = 3.8f;
inline constexpr float kCurrentHighMa = 20.5f;

// True for response codes that are warnings: the command was carried out and
// its reply carries data.
bool IsWarning(uint8_t responseCode);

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
