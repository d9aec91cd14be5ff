// The entry points of the main menu's functions, one source file each (or
// one for a pair that shares its windows). Each runs in the foreground to
// its end and closes every window it opened.
#pragma once

#include "master/context.h"

namespace hart {

// "Select Field Instrument": a search when none is selected yet, otherwise
// the choice among the addresses the last search found (search.cpp).
void SelectInstrument(MasterContext& context);
// "Get Field Instrument Characteristics" (characteristics.cpp).
void ShowCharacteristics(MasterContext& context);
// "Read Primary Variable" and "Read Process Variables" (monitors.cpp).
void ReadPrimaryVariable(MasterContext& context);
void ReadProcessVariables(MasterContext& context);

}  // namespace hart
