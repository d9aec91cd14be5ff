// "Reset Field Instrument". Not built yet: the item closes the menu and does nothing.
#include "master/actions.h"

namespace hart {

void ResetInstrument(MasterContext& /*context*/) {}

}  // namespace hart
