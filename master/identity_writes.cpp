// The polling address, tag, descriptor, date and message writes. Not built yet: the item closes the menu and does nothing.
#include "master/actions.h"

namespace hart {

void WritePollingAddress(MasterContext& /*context*/) {}
void WriteTagDescriptorDate(MasterContext& /*context*/) {}
void WriteMessage(MasterContext& /*context*/) {}

}  // namespace hart
