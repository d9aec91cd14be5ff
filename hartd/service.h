// hartd as a service: its log lines, and what it tells systemd.
//
// Log lines go to standard error. Under systemd, whose journal takes
// standard error, each line starts with its syslog priority, "<3>" for an
// error to "<6>" for news (SyslogLevelPrefix=, on by default), and the
// journal adds the program's name and the time; elsewhere a line reads
// "hartd: what", as every program of the project says things. Writing to
// standard error keeps one way of logging for a terminal, a container and
// the journal, and needs nothing of the journal's library.
//
// Readiness, reloads, the end and the watchdog go to systemd through
// sd_notify (libsystemd); without systemd they are nothing.
#pragma once

#include <cstdint>
#include <string>

namespace hart::hartd {

enum class Priority { kError = 3, kWarning = 4, kNotice = 5, kInfo = 6 };

class Log {
 public:
  // `journal`: lines for the journal, with their priority.
  explicit Log(bool journal) : journal_(journal) {}
  // One line, escaped (no control characters), written whole.
  void Say(Priority priority, const std::string& what) const;
  // True when standard error is the journal's stream (JOURNAL_STREAM names it).
  static bool StandardErrorIsJournal();

 private:
  bool journal_;
};

namespace service {

void Ready(const std::string& status);
void Reloading();
void Stopping();
void Status(const std::string& status);
// How often the watchdog wants to hear from the service, in microseconds
// (half its WatchdogSec=), or 0 when there is no watchdog.
uint64_t WatchdogPingUs();
void WatchdogPing();

}  // namespace service

}  // namespace hart::hartd
