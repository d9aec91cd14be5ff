// hartctl's commands, run on the ports the options name, with everything
// they touch outside the process handed in, so tests put the simulated
// loop, a virtual clock and buffers in their place.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hartctl/machine_ports.h"
#include "hartctl/options.h"
#include "hartctl/ports.h"
#include "hartctl/vocabulary.h"

namespace hart::ctl {

// The table's width where standard output is no terminal.
inline constexpr size_t kNoTerminalColumns = 80;

struct Environment {
  Output& out;  // records
  Output& err;  // messages and, on a terminal, progress
  bool errIsTerminal = false;
  PortOpener openPort;
  // The time of day (microseconds since 1970) at the moment `clock` reads
  // now, for the records' time stamps.
  std::function<uint64_t(Clock& clock)> wallClockUs;
  // How wide the table for people may be: the terminal's columns.
  size_t tableColumns = kNoTerminalColumns;
  // Where the machine's serial ports are found (a test's tree in its place).
  MachinePorts machinePorts = {};
};

// How the records of `options` are laid out here: the format, and the
// table as wide as the terminal, or with every column (--wide).
Layout LayoutOf(const Options& options, const Environment& env);

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;

// Runs the command of `options`; returns the exit status. When an end was
// requested (platform/signals.h) it returns once every port is given back.
// Output that could not be written ends the command too: it is said, naming
// the output, and the status is kExitFailed.
int RunHartctl(const Options& options, Environment& env);

// "hartctl: " + message (escaped) + newline, on the error stream.
void Say(Environment& env, const std::string& message);

}  // namespace hart::ctl
