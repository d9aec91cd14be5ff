// The interactive master's shell: banner, port choice, the received-bytes
// question, the status windows, and the main menu offered again and again
// until the user chooses Quit.
#pragma once

#include <array>
#include <cstddef>
#include <functional>

#include "link/exchange.h"
#include "link/master_session.h"
#include "link/modem_port.h"
#include "master/build_variant.h"
#include "ui/text_ui.h"

namespace hart {

class Clock;

// What every function of the main menu works with.
struct MasterContext {
  ui::TextUi& ui;
  Clock& clock;
  MasterSession& session;
  const MasterBuild& build;
  ExchangeDisplay& display;  // the status and received-bytes windows

  LinkContext Link() const { return LinkContext{build.timing, clock, display}; }
};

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

struct ShellEnv {
  ui::TextUi& ui;
  Clock& clock;
  // Where COM1..COM4 lead; its labels name the devices in the status window.
  PortMap& ports;
  // Serial ports this machine reports (or the options name); the port menu
  // offers at most four.
  int reportedPorts;
  const MasterBuild& build;
  MasterSession& session;  // the one instance, kept for the whole run
  MainMenuActions actions = BuiltMainMenuActions();
};

// Exit status of a shell that had no port to offer.
inline constexpr int kShellNoPort = 1;

// Runs the master until Quit; returns the exit status (0). With no port to
// offer it returns kShellNoPort without touching the screen.
int RunShell(ShellEnv& env);

}  // namespace hart
