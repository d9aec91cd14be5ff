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

void MasterDisplay::LinkProblem(const std::string& problem) {
  if (session_.statusWindow <= 0 || session_.portNumber < 1 || session_.portNumber > 4) return;
  const std::string label = security_.empty() ? portLabel_ : portLabel_ + ", " + security_;
  const std::string note =
      PortNote(kPortTable[session_.portNumber - 1].name, label, problem.empty(), problem);
  ui_.PrintAt(session_.statusWindow, 1, 1, kStatusAttr, "%-*.*s", kPortNoteWidth, kPortNoteWidth,
              note.c_str());
  ui_.Refresh();
}

void MasterDisplay::LinkSecurity(const std::string& security) {
  security_ = security;
  LinkProblem("");
}

void MasterDisplay::LinkWarning(const std::string& warning) { LinkProblem(warning); }

std::string PortNote(const std::string& comName, const std::string& label, bool open,
                     const std::string& why) {
  constexpr size_t kRowWidth = kPortNoteWidth;
  const std::string note = comName + " = ";
  std::string after;  // what follows the device's name: nothing while it is open
  if (!open) {
    if (label.empty()) return note + (why.empty() ? "no device" : why);
    // Openers usually name the device in their reason already.
    if (why.compare(0, label.size(), label) == 0) {
      after = why.substr(label.size());
    } else {
      after = ": " + (why.empty() ? std::string("cannot open") : why);
    }
  }
  const size_t length = note.size() + label.size() + after.size();
  constexpr size_t kGap = 3;          // "..."
  constexpr size_t kKeptAtLeast = 8;  // of the path, however long the reason
  if (length <= kRowWidth || label.size() <= kKeptAtLeast + kGap) return note + label + after;
  const size_t over = length - kRowWidth;
  const size_t kept =
      label.size() >= over + kGap + kKeptAtLeast ? label.size() - over - kGap : kKeptAtLeast;
  const size_t head = (kept + 1) / 2;
  return note + label.substr(0, head) + "..." + label.substr(label.size() - (kept - head)) + after;
}

}  // namespace hart
