// listen: every frame heard on the line, sent by anyone (a bursting
// instrument, another master and the replies it gets), without sending
// anything: the modem is never keyed.
#pragma once

#include <cstdint>
#include <functional>

#include "core/frame_scanner.h"
#include "hartctl/app.h"

namespace hart::ctl {

// Each frame heard, with the time of day it ended; false when nothing more
// is wanted (the hearing ends).
using HeardFn = std::function<bool(const HeardFrame& frame, uint64_t wallUs)>;
// Hears what goes by on `port` until its clock reaches `endUs` (UINT64_MAX:
// until an end is asked for, or `heard` says it has had enough), sending
// nothing to the instruments: on a
// modem line every frame, the modem never keyed; on a HART-IP port the
// burst frames the server publishes, the session subscribed to every
// instrument's process data (again in each new session). Returns 0, or 1
// with why said (a server that takes no subscriptions).
int HearFrames(OpenPort& port, uint64_t endUs, Environment& env, const HeardFn& heard);

int Listen(const Options& options, OpenPort& port, Environment& env);

}  // namespace hart::ctl
