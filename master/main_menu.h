// The main menu: its fourteen items, the function behind each, and the menu
// table the shell runs again and again.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "master/context.h"
#include "ui/text_ui.h"

namespace hart {

// The main menu's items, top to bottom.
enum class MainMenuItem : size_t {
  kFlashLeds,
  kSelectInstrument,
  kCharacteristics,
  kReadPrimaryVariable,
  kReadProcessVariables,
  kSelectPrimaryVariable,
  kWritePvControl,
  kCalibrate,
  kWritePollingAddress,
  kWriteTagDescriptorDate,
  kWriteMessage,
  kResetInstrument,
  kUserCommand,
  kQuit,
};
inline constexpr size_t kMainMenuItems = 14;
inline constexpr const char* kMainMenuLabels[kMainMenuItems] = {
    "Flash LEDs",
    "Select Field Instrument",
    "Get Field Instrument Characteristics",
    "Read Primary Variable",
    "Read Process Variables",
    "Select Primary Variable",
    "Write Primary Variable Control (range, damping)",
    "Calibrate",
    "Write New Polling Address",
    "Write Tag, Descriptor, Date to Field Instrument",
    "Write Message to Field Instrument",
    "Reset Field Instrument",
    "User-Defined Command",
    "Quit",
};

// One entry point per item; an empty entry closes the menu and does nothing.
// Quit is the shell's own and needs no entry.
using MasterAction = std::function<void(MasterContext&)>;
struct MainMenuActions {
  std::array<MasterAction, kMainMenuItems> byItem;

  MasterAction& operator[](MainMenuItem item) { return byItem[static_cast<size_t>(item)]; }
  const MasterAction& operator[](MainMenuItem item) const {
    return byItem[static_cast<size_t>(item)];
  }
};
// The functions built so far.
MainMenuActions BuiltMainMenuActions();

// The menu as the shell shows it: its window, title, items and bar. Choosing
// an item runs its action from `actions` with `context`; Quit sets `quit`.
ui::MenuTable MainMenuTable(MasterContext& context, const MainMenuActions& actions, bool& quit);

}  // namespace hart
