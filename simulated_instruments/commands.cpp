#include "simulated_instruments/commands.h"

#include <algorithm>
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

void PutUint32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}
uint32_t GetUint32(const uint8_t* data) {
  return uint32_t{data[0]} << 24 | uint32_t{data[1]} << 16 | uint32_t{data[2]} << 8 | data[3];
}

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

// Command 6: new polling address. Revision 5 instruments take 0 to 15;
// from revision 6 on the address goes up to 63 and a second byte says
// whether the loop current still follows the process (1) or stays at 4 mA
// (0, multi-drop). A master that sends only the address gets the loop
// current for address 0 and multi-drop for any other, as revision 5 masters
// expect; the reply always carries both bytes.
uint8_t WritePollingAddress(CommandContext& c) {
  const uint8_t address = c.data[0];
  if (c.config.universalRevision < 6) {
    if (address > kMaxPollingAddressRevision5) return kRcInvalidSelection;
    c.state.pollingAddress = address;
    c.reply.push_back(c.state.pollingAddress);
    return kRcSuccess;
  }
  if (address > kMaxPollingAddress) return kRcInvalidSelection;
  const uint8_t mode = c.dataLength >= 2 ? c.data[1] : (address == 0 ? 1 : 0);
  if (mode > 1) return kRcInvalidModeSelection;
  c.state.pollingAddress = address;
  c.state.loopCurrentEnabled = mode == 1;
  c.reply.push_back(address);
  c.reply.push_back(mode);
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

// Command 19: the final assembly number, echoed.
uint8_t WriteFinalAssemblyNumber(CommandContext& c) {
  c.state.finalAssemblyNumber = Uint24FromWire(c.data);
  return ReadFinalAssemblyNumber(c);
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

// Command 9: device variables with their status. The request names one to
// four (revision 6) or eight (revision 7) device variable codes; each slot of
// the reply carries the code, its classification, units, value and status.
// Revision 7 appends the time the values were taken (1/32 ms since
// midnight). A code the instrument does not have comes back marked not used.
constexpr uint8_t kLoopCurrentCode = 244;
constexpr uint8_t kFirstDynamicSlotCode = 245;  // 245 PV, 246 SV, 247 TV, 248 QV
constexpr uint8_t kStatusGood = 0xC0, kStatusPoor = 0x40, kStatusFixed = 0x80;
constexpr uint8_t kLimitLow = 0x10, kLimitHigh = 0x20, kLimitConstant = 0x30;
constexpr uint8_t kUnitsMilliampere = 39;

// Device variable classification by unit: temperature 64, pressure 65,
// current 84; anything else is not classified (0).
uint8_t ClassificationOf(uint8_t units) {
  if (units >= 32 && units <= 35) return 64;
  if ((units >= 1 && units <= 14) || (units >= 237 && units <= 240)) return 65;
  if (units == kUnitsMilliampere) return 84;
  return 0;
}

struct DeviceVariable {
  bool present;
  uint8_t units;
  float value;
  uint8_t status;
};

// Device variable `code` of the instrument: 0 the primary variable, 1 to 3
// the others, 244 the loop current, 245 to 248 what the dynamic variable
// slots hold.
DeviceVariable DeviceVariableOf(const CommandContext& c, uint8_t code) {
  if (code >= kFirstDynamicSlotCode && code < kFirstDynamicSlotCode + 4) {
    const size_t slot = code - kFirstDynamicSlotCode;
    if (slot >= c.state.assignmentCount) return {false, kCodeNotUsed, 0, 0};
    code = c.state.assignments[slot] <= 3 ? c.state.assignments[slot] : 0;
  }
  if (code == kLoopCurrentCode) {
    const bool fixed = c.state.currentFixed || !c.state.loopCurrentEnabled;
    return {true, kUnitsMilliampere, c.currentMa,
            static_cast<uint8_t>(fixed ? kStatusFixed | kLimitConstant : kStatusGood)};
  }
  if (code == 0) {
    uint8_t status = kStatusGood;
    if (c.pv < c.config.sensorLowerLimit) status = kStatusPoor | kLimitLow;
    if (c.pv > c.config.sensorUpperLimit) status = kStatusPoor | kLimitHigh;
    return {true, c.state.pvUnits, c.pv, status};
  }
  if (code <= 3) {
    return {true, c.config.variableUnits[code - 1], c.config.variableValues[code - 1], kStatusGood};
  }
  return {false, kCodeNotUsed, 0, 0};
}

uint8_t ReadDeviceVariablesWithStatus(CommandContext& c) {
  const size_t most = c.config.universalRevision >= 7 ? 8 : 4;
  const size_t slots = std::min(c.dataLength, most);
  bool anyAlert = false;
  std::vector<uint8_t> slotBytes;
  for (size_t i = 0; i < slots; ++i) {
    const uint8_t code = c.data[i];
    const DeviceVariable v = DeviceVariableOf(c, code);
    slotBytes.push_back(code);
    if (!v.present) {
      // Not used: no classification, units 250, a quiet NaN, bad and constant.
      slotBytes.insert(slotBytes.end(), {0, kCodeNotUsed, 0x7F, 0xA0, 0x00, 0x00, kLimitConstant});
      continue;
    }
    slotBytes.push_back(ClassificationOf(v.units));
    slotBytes.push_back(v.units);
    PutFloat(slotBytes, v.value);
    slotBytes.push_back(v.status);
    anyAlert = anyAlert || (v.status & kStatusGood) != kStatusGood;
  }
  // Extended field device status: bit 1, a device variable alert.
  c.reply.push_back(anyAlert ? 0x02 : 0x00);
  c.reply.insert(c.reply.end(), slotBytes.begin(), slotBytes.end());
  if (c.config.universalRevision >= 7) {
    constexpr uint64_t kDayUnits = uint64_t{86'400'000} * kTimeUnitsPerMs;
    PutUint32(c.reply, static_cast<uint32_t>((c.nowUs * kTimeUnitsPerMs / 1000) % kDayUnits));
  }
  return c.dataLength > most ? kRcResponseTruncated : kRcSuccess;
}

// Command 11: the instrument whose tag is in the request answers with its
// identity (the reply of command 0); the others stay silent.
uint8_t FindByTag(CommandContext& c) {
  std::vector<uint8_t> own;
  PutPacked(own, c.state.tag, kTagChars);
  if (!std::equal(own.begin(), own.end(), c.data)) {
    c.noReply = true;
    return kRcSuccess;
  }
  return ReadIdentity(c);
}

// Command 21: as command 11, by the 32 characters of the long tag.
uint8_t FindByLongTag(CommandContext& c) {
  if (std::memcmp(c.state.longTag.data(), c.data, kLongTagBytes) != 0) {
    c.noReply = true;
    return kRcSuccess;
  }
  return ReadIdentity(c);
}

uint8_t ReadLongTag(CommandContext& c) {
  c.reply.insert(c.reply.end(), c.state.longTag.begin(), c.state.longTag.end());
  return kRcSuccess;
}

uint8_t WriteLongTag(CommandContext& c) {
  c.state.longTag.assign(reinterpret_cast<const char*>(c.data), kLongTagBytes);
  return ReadLongTag(c);
}

// Command 48: additional device status. Bytes 0-5 are device-specific; from
// revision 6 on byte 6 is the extended device status, 7 the operating mode,
// 8 and 9 standardized status 0 and 1, 10 the analogue channels saturated,
// 11 and 12 standardized status 2 and 3, 13 the analogue channels fixed.
// Revision 5 has operational modes in 6 and 7, the outputs saturated in 8 to
// 10 and fixed in 11 to 13. Reading it clears "more status available".
uint8_t ReadAdditionalStatus(CommandContext& c) {
  const bool saturated = c.currentMa <= kCurrentLowMa || c.currentMa >= kCurrentHighMa;
  const bool fixed = c.state.currentFixed || !c.state.loopCurrentEnabled;
  uint8_t data[14] = {};
  std::copy(std::begin(c.state.deviceSpecificStatus), std::end(c.state.deviceSpecificStatus), data);
  const bool newer = c.config.universalRevision >= 6;
  data[newer ? 10 : 8] = saturated && !c.state.currentFixed ? 0x01 : 0x00;
  data[newer ? 13 : 11] = fixed ? 0x01 : 0x00;
  c.reply.insert(c.reply.end(), data, data + sizeof data);
  std::copy(std::begin(c.state.deviceSpecificStatus), std::end(c.state.deviceSpecificStatus),
            c.state.deviceSpecificStatusRead);
  return kRcSuccess;
}

// Revision 7 burst commands name a burst message; this instrument has one,
// message 0.
bool OtherBurstMessage(const CommandContext& c, size_t at) {
  return c.config.universalRevision >= 7 && c.dataLength > at && c.data[at] != 0;
}

uint32_t TimeUnits(uint64_t us) { return static_cast<uint32_t>(us * kTimeUnitsPerMs / 1000); }

// Command 103: burst message, update period and maximum update period (in
// 1/32 ms). Periods outside what the instrument can do are set to the
// nearest, with the warning 8.
uint8_t WriteBurstPeriod(CommandContext& c) {
  if (c.data[0] != 0) return kRcInvalidBurstMessage;
  const uint64_t shortestUs = uint64_t{kShortestBurstPeriodMs} * 1000;
  const uint64_t longestUs = uint64_t{kLongestBurstPeriodMs} * 1000;
  const uint64_t askedUs = uint64_t{GetUint32(c.data + 1)} * 1000 / kTimeUnitsPerMs;
  const uint64_t askedMaxUs = uint64_t{GetUint32(c.data + 5)} * 1000 / kTimeUnitsPerMs;
  const uint64_t periodUs = std::clamp(askedUs, shortestUs, longestUs);
  const uint64_t maxUs = std::clamp(askedMaxUs, periodUs, longestUs);
  c.state.burstPeriodUs = periodUs;
  c.state.burstMaxPeriodUs = maxUs;
  if (c.state.burstMode != 0) c.state.burstDueUs = c.nowUs + periodUs;
  c.reply.push_back(0);
  PutUint32(c.reply, TimeUnits(periodUs));
  PutUint32(c.reply, TimeUnits(maxUs));
  return periodUs != askedUs || maxUs != askedMaxUs ? kRcUpdateTimesAdjusted : kRcSuccess;
}

// Command 105: the burst configuration. Revision 7 gives the whole record of
// burst message 0 (29 bytes); earlier revisions the control code, the
// command and the first four device variable slots.
uint8_t ReadBurstConfiguration(CommandContext& c) {
  if (OtherBurstMessage(c, 0)) return kRcInvalidBurstMessage;
  const Instrument::State& s = c.state;
  c.reply.push_back(s.burstMode);
  c.reply.push_back(s.burstCommand);
  const size_t slots = c.config.universalRevision >= 7 ? 8 : 4;
  c.reply.insert(c.reply.end(), s.burstSlots, s.burstSlots + slots);
  if (c.config.universalRevision < 7) return kRcSuccess;
  c.reply.push_back(0);  // burst message
  c.reply.push_back(1);  // burst messages supported
  c.reply.push_back(0);  // extended command number, 16 bits
  c.reply.push_back(s.burstCommand);
  PutUint32(c.reply, TimeUnits(s.burstPeriodUs));
  PutUint32(c.reply, TimeUnits(s.burstMaxPeriodUs));
  c.reply.push_back(0);             // trigger mode: continuous
  c.reply.push_back(0);             // classification of the trigger variable
  c.reply.push_back(kCodeNotUsed);  // its units
  PutFloat(c.reply, 0.0f);          // trigger level
  return kRcSuccess;
}

// Command 108: the command whose reply the bursts carry.
uint8_t WriteBurstCommand(CommandContext& c) {
  if (OtherBurstMessage(c, 1)) return kRcInvalidBurstMessage;
  if (!BurstCommandAllowed(c.data[0], c.config.universalRevision)) return kRcInvalidSelection;
  c.state.burstCommand = c.data[0];
  c.reply.push_back(c.data[0]);
  if (c.config.universalRevision >= 7) c.reply.push_back(0);
  return kRcSuccess;
}

// Command 109: burst mode off (0) or on (1); the first burst follows one
// update period later.
uint8_t BurstModeControl(CommandContext& c) {
  if (OtherBurstMessage(c, 1)) return kRcInvalidBurstMessage;
  if (c.data[0] > 1) return kRcInvalidSelection;
  const bool starting = c.state.burstMode == 0 && c.data[0] == 1;
  c.state.burstMode = c.data[0];
  if (starting) c.state.burstDueUs = c.nowUs + c.state.burstPeriodUs;
  c.reply.push_back(c.data[0]);
  if (c.config.universalRevision >= 7) c.reply.push_back(0);
  return kRcSuccess;
}

constexpr CommandEntry kCommands[] = {
    {0, 0, false, ReadIdentity},
    {1, 0, false, ReadPrimaryVariable},
    {2, 0, false, ReadCurrentAndPercent},
    {3, 0, false, ReadDynamicVariables},
    {6, 1, true, WritePollingAddress},
    {9, 1, false, ReadDeviceVariablesWithStatus},
    {11, kTagBytes, false, FindByTag},
    {12, 0, false, ReadMessage},
    {13, 0, false, ReadTagDescriptorDate},
    {15, 0, false, ReadOutputInformation},
    {16, 0, false, ReadFinalAssemblyNumber},
    {17, kMessageBytes, true, WriteMessage},
    {18, kTagBytes + kDescriptorBytes + 3, true, WriteTagDescriptorDate},
    {19, 3, true, WriteFinalAssemblyNumber},
    {20, 0, false, ReadLongTag},
    {21, kLongTagBytes, false, FindByLongTag},
    {22, kLongTagBytes, true, WriteLongTag},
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
    {48, 0, false, ReadAdditionalStatus},
    {50, 0, false, ReadAssignments},
    {51, 1, true, WriteAssignments},
    {103, 9, true, WriteBurstPeriod},
    {105, 0, false, ReadBurstConfiguration},
    {108, 1, true, WriteBurstCommand},
    {109, 1, true, BurstModeControl},
};

// Commands that came with a later universal revision than 5.
struct Introduced {
  uint8_t command;
  uint8_t revision;
};
constexpr Introduced kIntroduced[] = {{9, 6}, {20, 6}, {21, 6}, {22, 6}, {103, 7}};

}  // namespace

const CommandEntry* FindCommand(uint8_t command) {
  for (const CommandEntry& entry : kCommands) {
    if (entry.command == command) return &entry;
  }
  return nullptr;
}

const CommandEntry* FindCommand(uint8_t command, uint8_t universalRevision) {
  for (const Introduced& later : kIntroduced) {
    if (later.command == command && universalRevision < later.revision) return nullptr;
  }
  return FindCommand(command);
}

bool AnswersBroadcast(uint8_t command) { return command == 11 || command == 21; }

bool BurstCommandAllowed(uint8_t command, uint8_t universalRevision) {
  switch (command) {
    case 1:
    case 2:
    case 3:
    case 48:
      return true;
    case 9:
      return universalRevision >= 6;
    default:
      return false;
  }
}

float UnclampedCurrentMa(float pv, float lowerRange, float upperRange, uint8_t transferFunction) {
  const float span = upperRange - lowerRange;
  float fraction = span != 0 ? (pv - lowerRange) / span : 0.0f;
  if (transferFunction == 1) fraction = fraction > 0 ? std::sqrt(fraction) : 0.0f;
  return 4.0f + 16.0f * fraction;
}

}  // namespace hart::sim
