#include "sim/commands.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <string>

#include "core/encoding.h"
#include "core/tables.h"

namespace hart::sim {
namespace {

void PutFloat(std::vector<uint8_t>& out, float value) {
  uint8_t wire[4];
  FloatToWire(value, wire);
  out.insert(out.end(), wire, wire + 4);
}

float GetFloat(const uint8_t* data) { return FloatFromWire(data); }

void PutPacked(std::vector<uint8_t>& out, const std::string& text, size_t chars) {
  std::string padded = text;
  padded.resize(chars, ' ');
  uint8_t packed[kMessageBytes];
  const size_t bytes = PackAscii(padded.data(), chars, packed);
  out.insert(out.end(), packed, packed + bytes);
}

std::string Unpacked(const uint8_t* packed, size_t bytes) {
  char text[kMessageChars];
  const size_t chars = UnpackAscii(packed, bytes, text);
  return std::string(text, chars);
}

bool UnitKnown(uint8_t code) { return std::strcmp(UnitLabel(code), "Undefined") != 0; }

// Command 0: identity. Revision 5 gives 12 data bytes; revision 6 appends
// the preambles the instrument sends and its number of device variables;
// revision 7 also the configuration change counter, the extended device
// status, the 16-bit manufacturer and distributor codes and the device
// profile. From revision 6 on byte 7 carries the hardware revision in its
// top five bits and the physical signalling code (0: Bell 202 current) below.
uint8_t ReadIdentity(CommandContext& c) {
  const InstrumentConfig& k = c.config;
  const uint8_t revision = k.universalRevision;
  const uint8_t hardware =
      revision >= 6 ? static_cast<uint8_t>(k.hardwareRevision << 3) : k.hardwareRevision;
  const uint8_t data[kCommand0DataLength] = {
      254,      k.manufacturerId, k.deviceType,       k.preamblesRequired,
      revision, k.deviceRevision, k.softwareRevision, hardware,
      k.flags,  k.deviceId[0],    k.deviceId[1],      k.deviceId[2]};
  c.reply.insert(c.reply.end(), data, data + kCommand0DataLength);
  if (revision >= 6) {
    c.reply.push_back(k.replyPreambles);
    c.reply.push_back(static_cast<uint8_t>(1 + std::size(k.variableValues)));
  }
  if (revision >= 7) {
    const uint16_t changes = c.state.configChangeCounter;
    c.reply.push_back(static_cast<uint8_t>(changes >> 8));
    c.reply.push_back(static_cast<uint8_t>(changes));
    c.reply.push_back(0);  // extended field device status: nothing to report
    c.reply.push_back(0);  // manufacturer, 16 bits
    c.reply.push_back(k.manufacturerId);
    c.reply.push_back(0);  // private label distributor, the manufacturer itself
    c.reply.push_back(k.manufacturerId);
    c.reply.push_back(1);  // device profile: process automation device
  }
  return kRcSuccess;
}

// Command 1: primary variable with its units.
uint8_t ReadPrimaryVariable(CommandContext& c) {
  c.reply.push_back(c.state.pvUnits);
  PutFloat(c.reply, c.pv);
  return kRcSuccess;
}

// Command 2: loop current and percent of range.
uint8_t ReadCurrentAndPercent(CommandContext& c) {
  PutFloat(c.reply, c.currentMa);
  const float span = c.state.upperRange - c.state.lowerRange;
  PutFloat(c.reply, span != 0 ? 100.0f * (c.pv - c.state.lowerRange) / span : 0.0f);
  return kRcSuccess;
}

// Command 3: loop current and the dynamic variables in their slots.
uint8_t ReadDynamicVariables(CommandContext& c) {
  PutFloat(c.reply, c.currentMa);
  for (size_t slot = 0; slot < c.state.assignmentCount; ++slot) {
    const uint8_t variable = c.state.assignments[slot];
    if (variable == 0 || variable > 3) {
      c.reply.push_back(c.state.pvUnits);
      PutFloat(c.reply, c.pv);
    } else {
      c.reply.push_back(c.config.variableUnits[variable - 1]);
      PutFloat(c.reply, c.config.variableValues[variable - 1]);
    }
  }
  return kRcSuccess;
}

// Command 6: new polling address.
uint8_t WritePollingAddress(CommandContext& c) {
  if (c.data[0] > 15) return kRcInvalidSelection;
  c.state.pollingAddress = c.data[0];
  c.reply.push_back(c.state.pollingAddress);
  return kRcSuccess;
}

uint8_t ReadMessage(CommandContext& c) {
  PutPacked(c.reply, c.state.message, kMessageChars);
  return kRcSuccess;
}

void PutTagDescriptorDate(CommandContext& c) {
  PutPacked(c.reply, c.state.tag, kTagChars);
  PutPacked(c.reply, c.state.descriptor, kDescriptorChars);
  c.reply.push_back(c.state.date.day);
  c.reply.push_back(c.state.date.month);
  c.reply.push_back(c.state.date.year);
}

uint8_t ReadTagDescriptorDate(CommandContext& c) {
  PutTagDescriptorDate(c);
  return kRcSuccess;
}

// Command 15: output information.
uint8_t ReadOutputInformation(CommandContext& c) {
  c.reply.push_back(0);  // alarm selection: high
  c.reply.push_back(c.state.transferFunction);
  c.reply.push_back(c.state.rangeUnits);
  PutFloat(c.reply, c.state.upperRange);
  PutFloat(c.reply, c.state.lowerRange);
  PutFloat(c.reply, c.state.damping);
  c.reply.push_back(c.state.writeProtected ? 1 : 0);
  c.reply.push_back(250);  // private label distributor: none
  // Revision 6 on: analog channel flags (the primary variable's channel is
  // an analogue output).
  if (c.config.universalRevision >= 6) c.reply.push_back(1);
  return kRcSuccess;
}

uint8_t ReadFinalAssemblyNumber(CommandContext& c) {
  uint8_t wire[3];
  Uint24ToWire(c.state.finalAssemblyNumber, wire);
  c.reply.insert(c.reply.end(), wire, wire + 3);
  return kRcSuccess;
}

uint8_t WriteMessage(CommandContext& c) {
  c.state.message = Unpacked(c.data, kMessageBytes);
  PutPacked(c.reply, c.state.message, kMessageChars);
  return kRcSuccess;
}

uint8_t WriteTagDescriptorDate(CommandContext& c) {
  const std::string text = Unpacked(c.data, kTagBytes + kDescriptorBytes);
  c.state.tag = text.substr(0, kTagChars);
  c.state.descriptor = text.substr(kTagChars, kDescriptorChars);
  const size_t dateAt = kTagBytes + kDescriptorBytes;
  c.state.date = DeviceDate{c.data[dateAt], c.data[dateAt + 1], c.data[dateAt + 2]};
  PutTagDescriptorDate(c);
  return kRcSuccess;
}

// Command 34: damping, limited to what the filter can do.
uint8_t WriteDamping(CommandContext& c) {
  constexpr float kMaxDampingS = 60.0f;
  float damping = GetFloat(c.data);
  uint8_t rc = kRcSuccess;
  if (std::isnan(damping)) return kRcInvalidSelection;
  if (damping < 0) {
    damping = 0;
    rc = kRcSetToNearest;
  } else if (damping > kMaxDampingS) {
    damping = kMaxDampingS;
    rc = kRcSetToNearest;
  }
  c.state.damping = damping;
  PutFloat(c.reply, damping);
  return rc;
}

// Checks new range values against the sensor limits; 0 when they may stand.
uint8_t CheckRange(const InstrumentConfig& k, float upper, float lower) {
  const bool lowerHigh = lower > k.sensorUpperLimit, lowerLow = lower < k.sensorLowerLimit;
  const bool upperHigh = upper > k.sensorUpperLimit, upperLow = upper < k.sensorLowerLimit;
  if ((lowerHigh || lowerLow) && (upperHigh || upperLow)) return kRcBothRangesOut;
  if (lowerHigh) return kRcLowerRangeTooHigh;
  if (lowerLow) return kRcLowerRangeTooLow;
  if (upperHigh) return kRcUpperRangeTooHigh;
  if (upperLow) return kRcUpperRangeTooLow;
  return kRcSuccess;
}

// Command 35: range values with their units.
uint8_t WriteRangeValues(CommandContext& c) {
  const uint8_t units = c.data[0];
  const float upper = GetFloat(c.data + 1), lower = GetFloat(c.data + 5);
  if (!UnitKnown(units)) return kRcInvalidUnits;
  if (std::isnan(upper) || std::isnan(lower)) return kRcBothRangesOut;
  const uint8_t rc = CheckRange(c.config, upper, lower);
  if (rc != kRcSuccess) return rc;
  c.state.rangeUnits = units;
  c.state.upperRange = upper;
  c.state.lowerRange = lower;
  c.reply.push_back(units);
  PutFloat(c.reply, upper);
  PutFloat(c.reply, lower);
  return std::fabs(upper - lower) < c.config.minimumSpan ? kRcSpanTooSmall : kRcSuccess;
}

// The applied process is outside what the sensor measures.
uint8_t CheckAppliedProcess(const InstrumentConfig& k, float pv) {
  if (pv > k.sensorUpperLimit) return kRcLowerRangeTooHigh;
  if (pv < k.sensorLowerLimit) return kRcLowerRangeTooLow;
  return kRcSuccess;
}

// Command 36: the applied process becomes the upper range value.
uint8_t SetUpperRangeValue(CommandContext& c) {
  const uint8_t rc = CheckAppliedProcess(c.config, c.pv);
  if (rc != kRcSuccess) return rc;
  c.state.upperRange = c.pv;
  return std::fabs(c.state.upperRange - c.state.lowerRange) < c.config.minimumSpan ? kRcSpanTooSmall
                                                                                   : kRcSuccess;
}

// Command 37: the applied process becomes the lower range value; the span is
// kept, so the upper range value moves with it.
uint8_t SetLowerRangeValue(CommandContext& c) {
  const uint8_t rc = CheckAppliedProcess(c.config, c.pv);
  if (rc != kRcSuccess) return rc;
  const float span = c.state.upperRange - c.state.lowerRange;
  c.state.lowerRange = c.pv;
  float upper = c.pv + span;
  uint8_t result = kRcSuccess;
  if (upper > c.config.sensorUpperLimit) {
    upper = c.config.sensorUpperLimit;
    result = kRcSpanTooSmall;  // new lower range value pushed the upper over the limit
  }
  c.state.upperRange = upper;
  return result;
}

uint8_t ResetConfigurationChanged(CommandContext& c) {
  c.state.configChanged = false;
  return kRcSuccess;
}

// Command 40: fixed current mode; 0.0 leaves it.
uint8_t FixCurrent(CommandContext& c) {
  const float current = GetFloat(c.data);
  if (current == 0.0f) {
    c.state.currentFixed = false;
    c.state.fixedCurrentMa = 0;
  } else {
    if (std::isnan(current)) return kRcInvalidSelection;
    if (current > kCurrentHighMa) return kRcParameterTooLarge;
    if (current < kCurrentLowMa) return kRcParameterTooSmall;
    c.state.currentFixed = true;
    c.state.fixedCurrentMa = current;
  }
  PutFloat(c.reply, current);
  return kRcSuccess;
}

// Command 42: the reply goes out first; the instrument restarts afterwards
// (see Instrument::Impl).
uint8_t Reset(CommandContext&) { return kRcSuccess; }

// Command 44: primary variable units (the range values follow them).
uint8_t WritePrimaryVariableUnits(CommandContext& c) {
  if (!UnitKnown(c.data[0])) return kRcInvalidSelection;
  c.state.pvUnits = c.data[0];
  c.state.rangeUnits = c.data[0];
  c.reply.push_back(c.data[0]);
  return kRcSuccess;
}

uint8_t TrimCurrent(CommandContext& c, float& trimMa) {
  if (!c.state.currentFixed) return kRcNotInFixedCurrent;
  const float measured = GetFloat(c.data);
  if (std::isnan(measured)) return kRcInvalidSelection;
  if (measured > kCurrentHighMa + 1.0f) return kRcParameterTooLarge;
  if (measured < kCurrentLowMa - 1.0f) return kRcParameterTooSmall;
  trimMa = measured;
  PutFloat(c.reply, measured);
  return kRcSuccess;
}

uint8_t TrimDacZero(CommandContext& c) { return TrimCurrent(c, c.state.zeroTrimMa); }
uint8_t TrimDacGain(CommandContext& c) { return TrimCurrent(c, c.state.gainTrimMa); }

uint8_t WriteTransferFunction(CommandContext& c) {
  if (c.data[0] > 1) return kRcInvalidSelection;
  c.state.transferFunction = c.data[0];
  c.reply.push_back(c.data[0]);
  return kRcSuccess;
}

uint8_t ReadAssignments(CommandContext& c) {
  c.reply.insert(c.reply.end(), c.state.assignments, c.state.assignments + c.state.assignmentCount);
  return kRcSuccess;
}

// Command 51: one to four device variable codes, primary first.
uint8_t WriteAssignments(CommandContext& c) {
  const size_t count = c.dataLength < 4 ? c.dataLength : 4;
  for (size_t i = 0; i < count; ++i) {
    if (c.data[i] > 3) return kRcInvalidSelection;
  }
  // Slots not written keep their variables.
  for (size_t i = 0; i < count; ++i) c.state.assignments[i] = c.data[i];
  c.reply.insert(c.reply.end(), c.state.assignments, c.state.assignments + count);
  return kRcSuccess;
}

constexpr CommandEntry kCommands[] = {
    {0, 0, false, ReadIdentity},
    {1, 0, false, ReadPrimaryVariable},
    {2, 0, false, ReadCurrentAndPercent},
    {3, 0, false, ReadDynamicVariables},
    {6, 1, true, WritePollingAddress},
    {12, 0, false, ReadMessage},
    {13, 0, false, ReadTagDescriptorDate},
    {15, 0, false, ReadOutputInformation},
    {16, 0, false, ReadFinalAssemblyNumber},
    {17, kMessageBytes, true, WriteMessage},
    {18, kTagBytes + kDescriptorBytes + 3, true, WriteTagDescriptorDate},
    {34, 4, true, WriteDamping},
    {35, 9, true, WriteRangeValues},
    {36, 0, true, SetUpperRangeValue},
    {37, 0, true, SetLowerRangeValue},
    {38, 0, false, ResetConfigurationChanged},
    {40, 4, false, FixCurrent},
    {42, 0, false, Reset},
    {44, 1, true, WritePrimaryVariableUnits},
    {45, 4, true, TrimDacZero},
    {46, 4, true, TrimDacGain},
    {47, 1, true, WriteTransferFunction},
    {50, 0, false, ReadAssignments},
    {51, 1, true, WriteAssignments},
};

}  // namespace

const CommandEntry* FindCommand(uint8_t command) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.command == command) return &entry;
  }
  return nullptr;
}

float UnclampedCurrentMa(float pv, float lowerRange, float upperRange, uint8_t transferFunction) {
  const float span = upperRange - lowerRange;
  float fraction = span != 0 ? (pv - lowerRange) / span : 0.0f;
  if (transferFunction == 1) fraction = fraction > 0 ? std::sqrt(fraction) : 0.0f;
  return 4.0f + 16.0f * fraction;
}

}  // namespace hart::sim
