// "Calibrate". Not built yet: the item closes the menu and does nothing.
#include "master/actions.h"

namespace hart {

void CalibrateInstrument(MasterContext& /*context*/) {}

}  // namespace hart
