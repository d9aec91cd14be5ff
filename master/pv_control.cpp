// "Write Primary Variable Control (range, damping)". Not built yet: the item closes the menu and does nothing.
#include "master/actions.h"

namespace hart {

void WritePvControl(MasterContext& /*context*/) {}

}  // namespace hart
