// Command-line options of the interactive master and the ports they offer.
//
//   --port PATH   a serial device, or a HART-IP server (hartip://HOST...,
//                 link/hartip/url.h), as the next COM port (up to four
//                 times; COM1, COM2 ... in the order given)
//   --simulate    COM1 is the built-in simulated loop of instruments
//   --reply-timeout MS  the wait for a HART-IP answer
//   --psk-file FILE, --allow-insecure  the key of secure HART-IP sessions
//                 (options/link/options.h)
//   --trace FILE  every frame sent and received goes into FILE (pcapng)
//   --help        usage on standard output
//   --version     program name and version
//
// Without --port or --simulate the ports this machine reports become COM1 to
// COM4, in the order they are found.
#pragma once

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "link/hartip/transport.h"
#include "link/line/modem_port.h"
#include "link/ports/name.h"
#include "master/build_variant.h"
#include "options/link/options.h"
#include "options/option_table.h"

namespace hart {

// COM1, COM2 ...: one for each row of the port table.
inline constexpr int kMaxComPorts = static_cast<int>(std::size(kPortTable));

struct MasterOptions {
  std::vector<PortName> ports;  // from --port, in order, each read once
  bool simulate = false;
  std::string tracePath;  // from --trace; empty: no trace
  // The longest wait for the answer to one request over HART-IP.
  uint32_t replyTimeoutMs = HartIpOptions{}.replyTimeoutMs;
  cli::SecureSessionOptions secure;
  std::string portError;  // what is wrong with a HART-IP port name
};

using OptionsAction = cli::ParseOutcome;

struct ParsedOptions {
  OptionsAction action = OptionsAction::kRun;
  MasterOptions options;
  std::string error;  // what was wrong, for kUsageError
};

// The master's option table; its handlers fill `options`, which must outlive
// it. A new option is one more row here.
cli::OptionTable MasterOptionTable(const MasterBuild& build, MasterOptions& options);

// Parses with the table, then checks what the options say together.
ParsedOptions ParseOptions(const MasterBuild& build, int argc, const char* const* argv);
// For a run: nothing. Otherwise says what --help, --version or the mistake
// asks for, as every program does, and gives the exit status.
std::optional<int> AnswerOptions(const MasterBuild& build, const ParsedOptions& parsed);

std::string UsageText(const MasterBuild& build);
// "hartmenu-a 4.3", the version the build sets
std::string VersionText(const MasterBuild& build);
// The message for a machine without any serial port.
inline constexpr const char* kNoPortMessage =
    "No serial port found. Connect a HART modem, or name one with --port PATH, or try --simulate.";

// The message when standard input or output is not a terminal.
inline constexpr const char* kNoTerminalMessage =
    "needs a terminal of at least 80x25 on standard input and output.";

// The ports that become COM1, COM2 ...: those named with --port, else the
// first four serial devices this machine reports.
std::vector<PortName> DevicesToOffer(const MasterOptions& options,
                                     const std::vector<std::string>& reported);

// Exit statuses of the programs besides Quit's 0.
inline constexpr int kExitUsage = cli::kExitUsage;
inline constexpr int kExitNoPort = 1;
inline constexpr int kExitNoTerminal = 1;

}  // namespace hart
