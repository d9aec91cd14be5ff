// The two status bytes of every HART reply: the response code (first) and
// the field device status (second). Instruments give them, masters explain
// them, so both sides name them here.
#pragma once

#include <cstdint>

namespace hart {

// Response codes. With bit 7 set the first status byte is not a response
// code but a report of communication errors the instrument saw in the
// request; bits 0-6 are then error flags.
inline constexpr uint8_t kCommunicationErrorBit = 0x80;

inline constexpr uint8_t kRcSuccess = 0;
inline constexpr uint8_t kRcInvalidSelection = 2;
inline constexpr uint8_t kRcParameterTooLarge = 3;
inline constexpr uint8_t kRcParameterTooSmall = 4;
inline constexpr uint8_t kRcTooFewBytes = 5;
inline constexpr uint8_t kRcTransmitterSpecific = 6;
inline constexpr uint8_t kRcWriteProtected = 7;
inline constexpr uint8_t kRcSetToNearest = 8;       // warning; also update failure (command 3)
inline constexpr uint8_t kRcLowerRangeTooHigh = 9;  // also applied process too high
inline constexpr uint8_t kRcNotInFixedCurrent = 9;  // trims
inline constexpr uint8_t kRcLowerRangeTooLow = 10;  // also applied process too low
inline constexpr uint8_t kRcUpperRangeTooHigh = 11;
inline constexpr uint8_t kRcMultidrop = 11;  // fixed current and trims
inline constexpr uint8_t kRcUpperRangeTooLow = 12;
inline constexpr uint8_t kRcInvalidModeSelection = 12;  // command 6: the loop current mode
inline constexpr uint8_t kRcInvalidBurstMessage = 9;    // burst commands of revision 7
inline constexpr uint8_t kRcUpdateTimesAdjusted = 8;    // warning: burst period set to the nearest
inline constexpr uint8_t kRcBothRangesOut = 13;
inline constexpr uint8_t kRcSpanTooSmall = 14;  // warning
inline constexpr uint8_t kRcAccessRestricted = 16;
inline constexpr uint8_t kRcInvalidUnits = 28;
inline constexpr uint8_t kRcResponseTruncated = 30;  // warning: fewer slots than asked for
inline constexpr uint8_t kRcBusy = 32;
// Command 77 through an I/O system: the sub-device's reply is being
// fetched (33 at the first request, 34 while the same request is
// repeated), or the I/O system got none from it (35).
inline constexpr uint8_t kRcDelayedResponseInitiated = 33;
inline constexpr uint8_t kRcDelayedResponseRunning = 34;
inline constexpr uint8_t kRcDelayedResponseDead = 35;
inline constexpr uint8_t kRcNotImplemented = 64;

// True for the response codes that are warnings: the command was carried out
// and its reply carries data (8, 14, 24-27, 30, 31, 96-127).
constexpr bool IsWarningCode(uint8_t responseCode) {
  const uint8_t rc = responseCode;
  if (rc & kCommunicationErrorBit) return false;
  return rc == 8 || rc == 14 || (rc >= 24 && rc <= 27) || rc == 30 || rc == 31 || rc >= 96;
}

// True when a reply with this response code may carry the command's data:
// success or a warning, the command carried out. An error (busy, not
// implemented, access restricted) or a communication error report says the
// command was not carried out, so whatever data such a reply holds are no
// answer to it and are never taken.
constexpr bool ReplyCarriesData(uint8_t responseCode) {
  return responseCode == kRcSuccess || IsWarningCode(responseCode);
}

// Field device status bits.
inline constexpr uint8_t kStatusMalfunction = 0x80;
inline constexpr uint8_t kStatusConfigChanged = 0x40;
inline constexpr uint8_t kStatusColdStart = 0x20;
inline constexpr uint8_t kStatusMoreStatus = 0x10;
inline constexpr uint8_t kStatusCurrentFixed = 0x08;
inline constexpr uint8_t kStatusOutputSaturated = 0x04;
inline constexpr uint8_t kStatusNonPrimaryOutOfLimits = 0x02;
inline constexpr uint8_t kStatusPrimaryOutOfLimits = 0x01;

}  // namespace hart
