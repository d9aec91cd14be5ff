// "Flash LEDs": the modem keyed with bursts of 0xFF until a key is pressed,
// so that its lamps show the port and the modem are alive. It needs no
// instrument and sends no HART command: it drives the port's lines itself.
#include <cstdint>
#include <cstring>

#include "link/modem_port.h"
#include "master/actions.h"
#include "platform/clock.h"

namespace hart {
namespace {

constexpr size_t kBurstBytes = 100;  // about 0.92 s on the line at 1200 baud
constexpr int kPauseSteps = 4;
constexpr uint32_t kPauseStepMs = 500;

// Waits until the port has handed every byte of the burst to the UART, or a
// key is waiting (true). The port drains on its own; the wait sleeps a tick
// at a time between looks, so a key is seen within a tick.
bool WaitBurstQueued(MasterContext& context) {
  ModemPort& port = context.session.port;
  while (PortTxPending(port) != 0) {
    if (context.ui.KeyWaiting()) return true;
    context.clock.WaitTicks(context.clock.Ticks(), 1);
  }
  return false;
}

}  // namespace

void FlashLeds(MasterContext& context) {
  ui::TextUi& ui = context.ui;
  MasterSession& session = context.session;
  ModemPort& port = session.port;
  ui.OpenWindow(0, 0, 6, 44, ui::kBorderDouble | ui::kCentreHorizontally | ui::kCentreVertically,
                0x3F, 0x3F);
  ui.WriteCentred("\nFlashing LEDs");
  ui.WriteCentred("\n\nHit any key to Continue");
  // The bursts' waits do not go through the kit: show the window now.
  ui.Refresh();

  static_assert(kBurstBytes <= sizeof session.txFrame);
  std::memset(session.txFrame, 0xFF, kBurstBytes);
  while (!ui.KeyWaiting()) {
    PortSetLine(port, 1, kLineRts);
    PortSetLine(port, 1, kLineDtr);
    PortWrite(port, session.txFrame, kBurstBytes);
    // A key ends the burst early: what is still queued is dropped, and only
    // the character already shifting out finishes before the lines go off.
    if (WaitBurstQueued(context)) PortFlushTx(port);
    PortWaitTxEmpty(port);
    PortSetLine(port, 0, kLineRts);
    PortSetLine(port, 0, kLineDtr);
    for (int step = 0; step < kPauseSteps; ++step) {
      if (!ui.KeyWaiting()) ui.Delay(kPauseStepMs);
    }
  }
  // The lines as they stand between transactions. The key that ended the
  // flashing stays waiting: the main menu drops it.
  PortSetLine(port, 0, kLineRts);
  PortSetLine(port, 1, kLineDtr);
  ui.CloseWindow();
}

}  // namespace hart
