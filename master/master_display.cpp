#include "master/master_display.h"

#include "master/screen_layout.h"

namespace hart {

bool MasterDisplay::KeyWaiting() { return ui_.KeyWaiting(); }

void MasterDisplay::ShowAttempt(int attempt) {
  // The trailing blank wipes the second digit an earlier "10" left behind.
  ui_.PrintAt(session_.statusWindow, 0, kComTryColumn, kStatusAttr, "%d ", attempt);
  // The transaction's waits do not go through the kit, so show it now.
  ui_.Refresh();
}

void MasterDisplay::ShowReceivedBytes(const char* line) {
  // Handle 0 would mean the active window; without the received-bytes
  // window there is nowhere to show them.
  if (session_.receivedBytesWindow <= 0) return;
  ui_.ClearWindow(session_.receivedBytesWindow);
  ui_.WriteTo(session_.receivedBytesWindow, line);
}

void MasterDisplay::Pause(uint32_t pauseMs) { ui_.Delay(pauseMs); }

}  // namespace hart
