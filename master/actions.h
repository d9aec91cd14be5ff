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
// "Select Primary Variable": the dynamic variable assignments rotated by one
// place (rotation.cpp).
void RotateVariables(MasterContext& context);
// "Write Primary Variable Control (range, damping)" (pv_control.cpp).
void WritePvControl(MasterContext& context);
// "Calibrate" (calibration.cpp).
void CalibrateInstrument(MasterContext& context);
// "Write New Polling Address", "Write Tag, Descriptor, Date to Field
// Instrument" and "Write Message to Field Instrument" (identity_writes.cpp).
void WritePollingAddress(MasterContext& context);
void WriteTagDescriptorDate(MasterContext& context);
void WriteMessage(MasterContext& context);
// "Reset Field Instrument" (reset.cpp) and "Flash LEDs" (flash_leds.cpp).
void ResetInstrument(MasterContext& context);
void FlashLeds(MasterContext& context);
// "User-Defined Command": a command file sent, its reply written to a
// response file (user_command.cpp).
void RunUserCommand(MasterContext& context);

}  // namespace hart
