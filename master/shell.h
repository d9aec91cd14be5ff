// The interactive master's shell: banner, port choice, the received-bytes
// question, the status windows, and the main menu offered again and again
// until the user chooses Quit.
#pragma once

#include <string>
#include <vector>

#include "link/line/modem_port.h"
#include "master/build_variant.h"
#include "master/context.h"
#include "master/idle_work.h"
#include "master/main_menu.h"
#include "master/master_session.h"
#include "ui/text_ui.h"

namespace hart {

class Clock;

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
  // Where the transport's idle work is done while a key is awaited (the
  // program puts it between the kit and the terminal); null: nowhere.
  IdleWorkBackend* idle = nullptr;
  // Where the screens keep what is to be said once the terminal is
  // restored (MasterContext::endNotices); null: nowhere.
  std::vector<std::string>* endNotices = nullptr;
};

// Exit status of a shell that had no port to offer.
inline constexpr int kShellNoPort = 1;

// Runs the master until Quit; returns the exit status (0). With no port to
// offer it returns kShellNoPort without touching the screen. Asked to end
// (platform/signals.h), it unwinds, closes the port as Quit does and returns
// 128 + the signal.
int RunShell(ShellEnv& env);

// The backdrop under every window: black, then white on light grey.
void OpenBackdrop(ui::TextUi& ui);

// Opens the status window (and, when received bytes are to be shown, the
// received-bytes window) with their texts; `portNote` is row 1 of the status
// window. Fills the two window handles of `session`.
void OpenStatusWindows(ui::TextUi& ui, MasterSession& session, const std::string& portNote);

}  // namespace hart
