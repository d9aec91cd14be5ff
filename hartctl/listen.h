// listen: every frame heard on the line, sent by anyone (a bursting
// instrument, another master and the replies it gets), without sending
// anything: the modem is never keyed.
#pragma once

#include "hartctl/app.h"

namespace hart::ctl {

int Listen(const Options& options, OpenPort& port, Environment& env);

}  // namespace hart::ctl
