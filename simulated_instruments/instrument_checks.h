// What a loop of simulated instruments must be before it is served: each
// instrument's configuration one a real instrument could have, and no two
// instruments answering at one polling address. hartsim checks the loop its
// options built, however they described the instruments, once all of them
// are read.
#pragma once

#include <string>
#include <vector>

#include "simulated_instruments/instrument.h"

namespace hart::sim {

// Why `config` cannot be served ("" when it can): a date the calendar does
// not have, a primary variable whose base and swing together go beyond
// what a float holds (its value would become infinite), a polling address
// above 15 or a long tag on an instrument older than revision 6, or a
// burst command its revision cannot burst.
std::string ConfigProblem(const InstrumentConfig& config);

// Why `loop` cannot be served ("" when it can): the first instrument's
// problem, or two instruments at one polling address.
std::string LoopProblem(const std::vector<InstrumentConfig>& loop);

}  // namespace hart::sim
