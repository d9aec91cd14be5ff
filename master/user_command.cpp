// "User-Defined Command". Not built yet: the item closes the menu and does nothing.
#include "master/actions.h"

namespace hart {

void RunUserCommand(MasterContext& /*context*/) {}

}  // namespace hart
