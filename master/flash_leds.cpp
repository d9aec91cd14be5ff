// "Flash LEDs": the modem keyed with bursts of 0xFF until a key is pressed,
// so that its lamps show the port and the modem are alive. It needs no
// instrument and sends no HART command: it drives the modem's lines itself,
// through the transport's modem lines. A port that reaches the instruments
// over the network has no modem and no lamps; the function says so instead.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/frame.h"
#include "link/line/modem_port.h"
#include "link/transport.h"
#include "master/actions.h"
#include "platform/clock.h"

namespace hart {
namespace {

constexpr size_t kBurstBytes = 100;  // about 0.92 s on the line at 1200 baud
constexpr int kPauseSteps = 4;
constexpr uint32_t kPauseStepMs = 500;

// Waits until the port has handed every byte of the burst to the UART, or a
// key is waiting (true). The port drains one character per character time on
// its own, so the wait sleeps that long per queued character between looks,
// but never past the next tick, so a key is seen within a tick.
bool WaitBurstQueued(MasterContext& context, ModemPort& port) {
  Clock& clock = context.clock;
  for (size_t pending = PortTxPending(port); pending != 0; pending = PortTxPending(port)) {
    if (context.ui.KeyWaiting()) return true;
    const uint64_t nowUs = clock.NowUs();
    const uint64_t nextTickUs = clock.TickDeadlineUs(clock.Ticks(), 1);
    clock.SleepUntilUs(std::min(nowUs + WireTimeUs(pending), nextTickUs));
  }
  return false;
}

// Said in place of the flashing when the port is no modem (HART-IP).
void SayNoModemLamps(ui::TextUi& ui) {
  ui.OpenWindow(0, 0, 9, 52, ui::kBorderDouble | ui::kCentreHorizontally | ui::kCentreVertically,
                0x3F, 0x3F);
  ui.WriteCentred("\nNo LEDs to Flash");
  ui.WriteCentred("\n\nThis port reaches the instruments over");
  ui.WriteCentred("\nthe network (HART-IP): there is no modem");
  ui.WriteCentred("\nwhose lamps could be flashed.");
  ui.WriteCentred("\n\nHit any key to Continue");
  ui.WaitKey(ui::kWaitForever);
  ui.CloseWindow();
}

}  // namespace

void FlashLeds(MasterContext& context) {
  ui::TextUi& ui = context.ui;
  ModemLines* modem = context.transport.Lines();
  if (modem == nullptr) {
    SayNoModemLamps(ui);
    return;
  }
  ModemPort& port = modem->Port();
  ui.OpenWindow(0, 0, 6, 44, ui::kBorderDouble | ui::kCentreHorizontally | ui::kCentreVertically,
                0x3F, 0x3F);
  ui.WriteCentred("\nFlashing LEDs");
  ui.WriteCentred("\n\nHit any key to Continue");
  // The bursts' waits do not go through the kit: show the window now.
  ui.Refresh();

  uint8_t burst[kBurstBytes];
  std::memset(burst, 0xFF, sizeof burst);
  while (!ui.KeyWaiting()) {
    PortSetLine(port, 1, kLineRts);
    PortSetLine(port, 1, kLineDtr);
    PortWrite(port, burst, sizeof burst);
    // A key ends the burst early: what is still queued is dropped, and only
    // the character already shifting out finishes before the lines go off.
    if (WaitBurstQueued(context, port)) PortFlushTx(port);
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
