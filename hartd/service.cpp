#include "hartd/service.h"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "reading/text.h"

namespace hart::hartd {

void Log::Say(Priority priority, const std::string& what) const {
  // Appended piece by piece: GCC 12 takes "<" + text + ">" at -O3 for an
  // overlapping copy (-Wrestrict) where there is none.
  std::string line;
  if (journal_) {
    line += '<';
    line += std::to_string(static_cast<int>(priority));
    line += '>';
  } else {
    line += "hartd: ";
  }
  line += reading::EscapeText(what);
  line += '\n';
  // One write, so that lines of several threads never mix.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

bool Log::StandardErrorIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  struct stat about {};
  return fstat(STDERR_FILENO, &about) == 0 && about.st_dev == device && about.st_ino == inode;
}

namespace service {

void Ready(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + reading::EscapeText(status)).c_str());
}

void Reloading() { sd_notify(0, "RELOADING=1"); }

void Stopping() { sd_notify(0, "STOPPING=1"); }

void Status(const std::string& status) {
  sd_notify(0, ("STATUS=" + reading::EscapeText(status)).c_str());
}

uint64_t WatchdogPingUs() {
  uint64_t us = 0;
  if (sd_watchdog_enabled(0, &us) <= 0) return 0;
  return us / 2;
}

void WatchdogPing() { sd_notify(0, "WATCHDOG=1"); }

}  // namespace service

}  // namespace hart::hartd
