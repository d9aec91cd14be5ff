// Finding the instruments on the loop: command 0 to every polling address
// in a short frame, each reply judged by the search's own tests, and the
// user's choice among the addresses that answered.
#pragma once

#include <cstdint>

#include "link/poll.h"
#include "master/context.h"

namespace hart {

// Polls addresses 0 to 15, three attempts each, shows a one-second pop-up
// for each fault, then lets the user choose among those that answered and
// adopts the choice. Returns 1 when an instrument was selected, 0 when none
// answered. The caller keeps the result in session.instrumentSelected.
int SearchInstruments(MasterContext& context);

}  // namespace hart
