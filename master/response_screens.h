// The screens that explain an exchange: one for a command that got no valid
// reply, and one for each kind of response code (the first status byte of a
// reply). Each is a white-on-red window that waits for a key and leaves the
// screen as it found it; none retries or changes the session.
#pragma once

#include <cstdint>

#include "core/response_codes.h"
#include "master/context.h"

namespace hart {

// The exchange of `command` produced no valid reply.
void ReportCommandFailure(MasterContext& context, uint8_t command);
// An exit from fixed current mode that got no reply: the selected
// instrument, by its polling and long address, may still be at a fixed
// current.
void ReportStillFixed(MasterContext& context);
// Explains session.responseCode for `command`.
void ReportResponseCode(MasterContext& context, uint8_t command);
// A warning or error code that has no meaning for `command`: written into
// the window ReportResponseCode opened, which it then closes.
void ReportUnexpectedCode(MasterContext& context, uint8_t command);

}  // namespace hart
