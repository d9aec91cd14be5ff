// The screens that explain an exchange: one for a command that got no valid
// reply, and one for each kind of response code (the first status byte of a
// reply). Each is a white-on-red window that waits for a key and leaves the
// screen as it found it; none retries or changes the session.
#pragma once

#include <array>
#include <cstdint>

#include "master/context.h"

namespace hart {

// The screen classes of the response codes 0 to 127 (bits 0-6 of the first
// status byte).
enum class ResponseClass : uint8_t {
  kUndefinedError = 0,
  kInvalidSelection = 1,
  kParameterTooLarge = 2,
  kParameterTooSmall = 3,
  kTooFewBytes = 4,
  kWriteProtected = 5,
  kWarningByCommand = 6,
  kErrorByCommand = 7,
  kAccessRestricted = 8,
  kUndefinedWarning = 9,
  kBusy = 10,
  kNotImplemented = 11,
  kInvalidUnits = 12,
  kByteCountIncorrect = 13,
  kTransmitterSpecific = 14,
};
extern const std::array<ResponseClass, 128> ResponseClassTable;

// The exchange of `command` produced no valid reply.
void ReportCommandFailure(MasterContext& context, uint8_t command);
// Explains session.responseCode for `command`.
void ReportResponseCode(MasterContext& context, uint8_t command);
// A warning or error code that has no meaning for `command`: written into
// the window ReportResponseCode opened, which it then closes.
void ReportUnexpectedCode(MasterContext& context, uint8_t command);

}  // namespace hart
