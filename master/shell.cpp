#include "master/shell.h"

#include <algorithm>
#include <cfenv>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "master/master_display.h"
#include "master/options.h"
#include "master/screen_layout.h"
#include "platform/clock.h"
#include "platform/signals.h"

namespace hart {
namespace {

using ui::MenuDirection;
using ui::TextUi;

constexpr uint32_t kBannerMs = 3000;
constexpr uint32_t kMenuPauseMs = 500;

void ShowBanner(TextUi& ui) {
  ui.OpenWindow(7, 23, 16, 56, ui::kCentreVertically | ui::kCentreHorizontally | ui::kBorderDouble,
                0x1F, 0x1F);
  ui.WriteCentred("\n\nDELVINOX (tm) Version 4.3\n");
  ui.WriteCentred("\nOpen-source HART master");
  ui.WriteCentred("\nFree software, no warranty");
  ui.HideCursor();
  ui.Delay(kBannerMs);
  ui.CloseWindow();
}

// The start-up questions must be answered: Esc is off while one runs. Each
// has a centred window of its own; `build` writes its text and builds its
// menu. Returns the chosen tag.
int AskAtStartUp(TextUi& ui, int top, int left, int bottom, int right,
                 const std::function<void()>& build) {
  ui.SetEscCancels(false);
  ui.OpenWindow(
      top, left, bottom, right,
      ui::kCentreVertically | ui::kCentreHorizontally | ui::kBorderSingleAcrossDoubleSides, 0x0F,
      0x0F);
  build();
  const int tag = ui.MenuRun();
  ui.CloseWindow();
  ui.SetEscCancels(true);
  return tag;
}

// Opens the chosen COM port and returns what carries the frames: the modem
// line on its serial port, or the row's own transport over the network.
std::unique_ptr<Transport> ChoosePort(ShellEnv& env) {
  TextUi& ui = env.ui;
  MasterSession& session = env.session;
  const int offered = std::clamp(env.reportedPorts, 1, kMaxComPorts);
  const int chosen = AskAtStartUp(ui, 5, 20, 14, 45, [&] {
    ui.SetTitle("<<  Select Comm Port  >>", 0x0F);
    ui.MenuBegin(offered);
    for (int i = 0; i < offered; ++i) {
      ui.MenuItem(i + 1, 0, kPortTable[i].name, 'A', i, true);
    }
    ui.MenuEnd(0, MenuDirection::kVertical, 0, 10, 0x0F, 0x0F, 0x0F, 0x31);
  });
  const int row = std::clamp(chosen, 0, offered - 1);

  session.portNumber = static_cast<uint8_t>(row + 1);
  if (env.ports.IsNetwork(row)) return env.ports.OpenTransport(row);
  // A port that cannot be opened leaves the no-port value: every
  // transaction then ends without a reply, and the status row says why.
  // The modem listens while RTS is off; DTR powers it.
  return StartModemLine(PortOpen(env.ports, kPortTable[row].portCode, kDivisor1200, kLineControl8O1,
                                 kRxBufferBytes, kTxBufferBytes),
                        env.build.line.timing, env.clock);
}

// Results of float conversions from the line (a zero span, a huge value)
// become infinities or not-a-number values instead of ending the program.
void MaskFloatingPointTraps() { fedisableexcept(FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW); }

// Both items carry the letter A: the answer is given with the arrows and
// Enter.
void AskReceivedBytes(ShellEnv& env) {
  TextUi& ui = env.ui;
  const int answer = AskAtStartUp(ui, 5, 20, 15, 60, [&] {
    ui.WriteCentred("\n\nDisplay Received Bytes? (y or n)");
    ui.MenuBegin(2);
    ui.MenuItem(4, 10, "Yes", 'A', 1, true);
    ui.MenuItem(4, 18, "No", 'A', 0, true);
    ui.MenuEnd(1, MenuDirection::kHorizontal, 5, 1, 0x0F, 0x0F, 0x0F, 0x31);
  });
  env.session.showReceivedBytes = answer == 1 ? 1 : 0;
}

}  // namespace

void OpenBackdrop(TextUi& ui) {
  ui.OpenWindow(0, 0, 24, 79, ui::kBorderNone, 0x00, 0x00);
  ui.OpenWindow(0, 0, 24, 79, ui::kBorderNone, 0x7F, 0x7F);
}

void OpenStatusWindows(TextUi& ui, MasterSession& session, const std::string& portNote) {
  session.statusWindow = ui.OpenWindow(19, 0, 21, 79, ui::kBorderNone, kStatusAttr, kStatusAttr);
  ui.WriteAt(0, 0, kStatusAttr, " STATUS:", 8);
  ui.PrintAt(session.statusWindow, 0, 10, kStatusAttr,
             "Com Port: COM%d   Com Try:", session.portNumber);
  ui.PrintAt(session.statusWindow, 0, 42, kStatusAttr, "Polling Addr in Use: ");
  ui.WriteAt(1, 1, kStatusAttr, portNote.c_str(), kPortNoteWidth);
  if (session.showReceivedBytes == 1) {
    ui.WriteAt(2, 1, kReceivedBytesAttr, "RCV BYTES: ", 12);
    session.receivedBytesWindow =
        ui.OpenWindow(22, 0, 24, 79, ui::kBorderNone, kReceivedBytesAttr, kReceivedBytesAttr);
  }
}

namespace {

// Stops the idle work of the transport when the shell's loop ends, however
// it ends: the display it talks to goes with the loop.
class IdleWorkScope {
 public:
  IdleWorkScope(IdleWorkBackend* idle, Transport& transport, TransactWatch& watch) : idle_(idle) {
    if (idle_ != nullptr) idle_->Serve(&transport, &watch);
  }
  ~IdleWorkScope() {
    if (idle_ != nullptr) idle_->Serve(nullptr, nullptr);
  }
  IdleWorkScope(const IdleWorkScope&) = delete;
  IdleWorkScope& operator=(const IdleWorkScope&) = delete;

 private:
  IdleWorkBackend* idle_;
};

// From the banner to Quit, the instruments reached through the transport
// the chosen port opens (kept in `carrier` for the end).
void RunUntilQuit(ShellEnv& env, std::unique_ptr<Transport>& carrier) {
  TextUi& ui = env.ui;
  MasterSession& session = env.session;

  OpenBackdrop(ui);
  ShowBanner(ui);
  carrier = ChoosePort(env);
  Transport& transport = *carrier;
  MaskFloatingPointTraps();
  session.instrumentSelected = 0;
  AskReceivedBytes(env);
  const int row = session.portNumber - 1;
  // A network port is never refused here: its session says how it goes.
  ModemLines* modem = transport.Lines();
  const bool opened = modem == nullptr || modem->Port().IsOpen();
  OpenStatusWindows(
      ui, session,
      PortNote(kPortTable[row].name, env.ports.Label(row), opened, env.ports.LastError()));

  MasterDisplay display(ui, session);
  display.SetPortLabel(env.ports.Label(row));
  MasterContext context{ui, env.clock, session, env.build, display, transport};
  context.endNotices = env.endNotices;
  context.portName = std::string(kPortTable[row].name) + " = " + env.ports.Label(row);
  // A network port opens its session now, so that the status row says at
  // once whether the server is there; the transport keeps it alive while
  // the master waits for keys.
  ui.Refresh();
  transport.Connect(display);
  const IdleWorkScope idleWork(env.idle, transport, display);
  for (;;) {
    ui.Delay(kMenuPauseMs);
    // Keys typed during the last function (the one that stopped an
    // exchange, say) must not choose the next one.
    ui.FlushKeys();
    bool quit = false;
    const ui::MenuTable menu = MainMenuTable(context, env.actions, quit);
    ui.MenuRun(menu);
    if (quit) break;
  }
}

}  // namespace

int RunShell(ShellEnv& env) {
  if (env.reportedPorts <= 0) return kShellNoPort;
  std::unique_ptr<Transport> transport;  // what the chosen port opens
  int status = 0;
  try {
    RunUntilQuit(env, transport);
  } catch (const ui::ProgramEnding&) {
    // Asked to end (a signal, the end of the keyboard input): the screens
    // have unwound, and what they had to send on their way out (the exit
    // from fixed current mode) has gone. The port is given back as Quit
    // gives it.
    status = 128 + EndRequested();
  }
  env.ui.CloseAllWindows();
  if (transport) transport->Close();
  return status;
}

}  // namespace hart
