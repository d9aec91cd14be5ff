#include "master/shell.h"

namespace hart {

// Each function of the main menu is filled in here as it is built.
MainMenuActions BuiltMainMenuActions() { return MainMenuActions{}; }

}  // namespace hart
