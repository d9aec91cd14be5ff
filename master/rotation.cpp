// "Select Primary Variable": the dynamic variable assignments rotated. Not built yet: the item closes the menu and does nothing.
#include "master/actions.h"

namespace hart {

void RotateVariables(MasterContext& /*context*/) {}

}  // namespace hart
