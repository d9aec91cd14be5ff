// "Flash LEDs". Not built yet: the item closes the menu and does nothing.
#include "master/actions.h"

namespace hart {

void FlashLeds(MasterContext& /*context*/) {}

}  // namespace hart
