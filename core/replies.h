// The data of the replies the project reads, decoded: the master's screens
// and hartctl take their values from here, so a reply means the same to
// both. Each Decode function takes a reply's data bytes (after the two
// status bytes) and their count, and returns false when the count does not
// fit the command's layout; it reads no byte beyond `length`.
//
// Texts come back as the instrument sent them: packed-ASCII fields at their
// full width with the blanks that pad them, the long tag as its bytes of ISO
// Latin-1 with the NULs that pad it cut off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/encoding.h"
#include "core/frame.h"
#include "core/status_codes.h"

namespace hart {

// Commands 0, 11 and 21: the identity. Revision 5 gives 12 data bytes,
// revision 6 14, revision 7 22; later revisions only append.
struct IdentityReply {
  DeviceIdentity identity{};
  uint8_t universalRevision = 0;
  uint8_t deviceRevision = 0;
  // From revision 6 on (14 bytes or more).
  bool hasRevision6Fields = false;
  uint8_t replyPreambles = 0;      // preambles the instrument sends
  uint8_t maxDeviceVariables = 0;  // device variables it has
  // From revision 7 on (22 bytes or more).
  bool hasRevision7Fields = false;
  uint16_t configChangeCounter = 0;
  uint8_t extendedStatus = 0;
  uint16_t manufacturerId16 = 0;
  uint16_t distributorId = 0;
  uint8_t deviceProfile = 0;
};
bool DecodeIdentity(const uint8_t* data, size_t length, IdentityReply& out);

// Command 1 (5 bytes): the primary variable with its units.
struct PrimaryVariable {
  uint8_t units = 0;
  float value = 0;
};
bool DecodeCommand1(const uint8_t* data, size_t length, PrimaryVariable& out);
// Command 2 (8 bytes): the loop current and the percent of range.
struct CurrentAndPercent {
  float loopCurrentMa = 0;
  float percentOfRange = 0;
};
bool DecodeCommand2(const uint8_t* data, size_t length, CurrentAndPercent& out);

// Command 3: the loop current and one to four dynamic variables. Only the
// counts 9, 14, 19 and 24 are a command 3 reply.
inline constexpr int kMaxDynamicVariables = 4;
struct DynamicVariables {
  float loopCurrentMa = 0;
  int count = 0;
  struct Variable {
    uint8_t units;
    float value;
  } variable[kMaxDynamicVariables] = {};
};
bool DecodeCommand3(const uint8_t* data, size_t length, DynamicVariables& out);

// Command 13 (21 bytes): tag (8 characters), descriptor (16), date.
struct TagDescriptorDate {
  std::string tag;
  std::string descriptor;
  DeviceDate date{};
};
bool DecodeCommand13(const uint8_t* data, size_t length, TagDescriptorDate& out);
// Command 12 (24 bytes): the message, 32 characters.
bool DecodeCommand12(const uint8_t* data, size_t length, std::string& message);
// Command 16 (3 bytes): the final assembly number.
bool DecodeCommand16(const uint8_t* data, size_t length, uint32_t& finalAssemblyNumber);

// Command 15 (17 bytes, 18 from revision 6 on): output information.
struct OutputInformation {
  uint8_t alarmSelection = 0;
  uint8_t transferFunction = 0;  // 0 linear, 1 square root
  uint8_t rangeUnits = 0;
  float upperRange = 0;
  float lowerRange = 0;
  float damping = 0;         // seconds
  uint8_t writeProtect = 0;  // 0 not protected, 1 protected, 250 none
  uint8_t distributorId = 0;
  bool hasChannelFlags = false;
  uint8_t channelFlags = 0;
};
bool DecodeCommand15(const uint8_t* data, size_t length, OutputInformation& out);

// Command 9: device variables with status, one slot of 8 bytes each after
// the extended device status; revision 7 appends a time stamp (4 bytes, in
// 1/32 ms since midnight).
inline constexpr int kMaxDeviceVariableSlots = 8;
struct DeviceVariableSlot {
  uint8_t code = 0;
  uint8_t classification = 0;
  uint8_t units = 0;
  float value = 0;
  uint8_t status = 0;
};
struct DeviceVariablesWithStatus {
  uint8_t extendedStatus = 0;
  int count = 0;
  DeviceVariableSlot slot[kMaxDeviceVariableSlots] = {};
  bool hasTimeStamp = false;
  uint32_t timeStamp = 0;
};
bool DecodeCommand9(const uint8_t* data, size_t length, DeviceVariablesWithStatus& out);
// The two halves of a device variable's status byte in words: "good",
// "poor accuracy", "manual/fixed", "bad"; "not limited", "low limited",
// "high limited", "constant".
const char* ProcessDataStatusWords(uint8_t status);
const char* LimitStatusWords(uint8_t status);

// Command 20 (32 bytes): the long tag.
bool DecodeCommand20(const uint8_t* data, size_t length, std::string& longTag);

// Command 74 (8 bytes): the capabilities of an I/O system.
struct IoCapabilities {
  uint8_t maxCards = 0;
  uint8_t maxChannelsPerCard = 0;
  uint8_t maxSubDevicesPerChannel = 0;
  uint16_t devicesDetected = 0;  // the I/O system itself included
  uint8_t maxDelayedResponses = 0;
  uint8_t masterMode = 0;  // 0 secondary, 1 primary
  uint8_t retryCount = 0;
};
bool DecodeCommand74(const uint8_t* data, size_t length, IoCapabilities& out);

// Command 84 (48 bytes): one sub-device of an I/O system.
struct SubDeviceSummary {
  uint16_t index = 0;
  uint8_t card = 0;
  uint8_t channel = 0;
  uint16_t manufacturerId = 0;
  uint16_t deviceType = 0;  // expanded
  uint8_t deviceId[3] = {};
  uint8_t universalRevision = 0;
  std::string longTag;
  uint8_t deviceRevision = 0;
  uint8_t deviceProfile = 0;
  uint16_t distributorId = 0;
};
bool DecodeCommand84(const uint8_t* data, size_t length, SubDeviceSummary& out);

// The bits of the field device status (the second status byte), in order
// from bit 7: a key for records ("malfunction") and the words for people.
struct DeviceStatusBit {
  uint8_t bit;
  const char* key;
  const char* words;
};
inline constexpr DeviceStatusBit kDeviceStatusBits[] = {
    {kStatusMalfunction, "malfunction", "Malfunction"},
    {kStatusConfigChanged, "configuration_changed", "Configuration Changed"},
    {kStatusColdStart, "cold_start", "Cold Start"},
    {kStatusMoreStatus, "more_status_available", "More Status Available"},
    {kStatusCurrentFixed, "loop_current_fixed", "Output Current Fixed"},
    {kStatusOutputSaturated, "loop_current_saturated", "Analog Output Saturated"},
    {kStatusNonPrimaryOutOfLimits, "non_primary_variable_out_of_limits",
     "Non-Primary Variable Out of Limits"},
    {kStatusPrimaryOutOfLimits, "primary_variable_out_of_limits", "Primary Variable Out of Limits"},
};

}  // namespace hart
