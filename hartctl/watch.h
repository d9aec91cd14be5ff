// watch: readings again and again of every target on every port. The ports
// are polled concurrently, each a flow of the fiber loop their waits go
// through, together in the caller's thread: a modem line's flow is timed,
// so the other ports never stretch its tick windows, and an end that one
// port's flow asks for (its records cannot be written) reaches the others
// at once. On one port the targets take their turns, one exchange at a
// time, as a line allows. Every reading is one record, the failed ones too,
// written and flushed at once.
#pragma once

#include <memory>
#include <vector>

#include "hartctl/app.h"

namespace hart::ctl {

// Returns 0 when every reading succeeded, 1 when one failed (its record
// says why). Ends early, with the ports still open for the caller to give
// back, when an end is requested.
int Watch(const Options& options, std::vector<std::unique_ptr<OpenPort>>& ports, Environment& env);

}  // namespace hart::ctl
