// Command line of the `hartsim` program.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "hartsim/hartip_server.h"
#include "options/option_table.h"
#include "simulated_instruments/instrument.h"

namespace hart::sim {

struct HartsimOptions {
  std::string devicePath;  // empty: serve a new pseudo-terminal
  std::string tracePath;   // --trace: every frame heard and sent goes here
  std::vector<InstrumentConfig> instruments;
  int spoilCommand = -1;       // damage the replies to this command (LineServer)
  bool keepExclusive = false;  // leave a client's exclusive-use mark alone
  // --hartip: the loop served over HART-IP (TCP and UDP) in place of a line;
  // its address, port and bounds (spoilCommand is copied in at parse time).
  bool hartip = false;
  HartIpServerOptions hartipServer;
  // --psk-file: the key of version 2 sessions (the server's TLS and DTLS
  // settings are made from it at start); --allow-insecure goes into
  // hartipServer.
  std::string pskFile;
};

// "[ADDR:]PORT" of --hartip: a port alone (on loopback), an IPv4 address or
// host name before it, or an IPv6 address in brackets ("[::1]:5094").
bool ParseHartIpEndpoint(const std::string& text, std::string& address, uint16_t& port);

// Parses argv[1..argc-1] into `options`: kRun, or what the command line
// asks for instead (--help, --version, or a mistake with its message).
cli::ParseResult ParseHartsimOptions(int argc, const char* const* argv, HartsimOptions& options);
// For a run: nothing. Otherwise says what --help, --version or the mistake
// asks for, as every program does, and gives the exit status.
std::optional<int> AnswerHartsimOptions(const cli::ParseResult& result);

// The text of `hartsim --help`.
std::string HartsimUsage();

}  // namespace hart::sim
