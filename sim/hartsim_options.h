// Command line of the `hartsim` program.
#pragma once

#include <string>
#include <vector>

#include "sim/instrument.h"

namespace hart::sim {

struct HartsimOptions {
  bool help = false;
  bool version = false;
  std::string devicePath;  // empty: serve a new pseudo-terminal
  std::string tracePath;   // --trace: every frame heard and sent goes here
  std::vector<InstrumentConfig> instruments;
  int spoilCommand = -1;       // damage the replies to this command (LineServer)
  bool keepExclusive = false;  // leave a client's exclusive-use mark alone
};

// Parses argv[1..argc-1]. Returns false with `error` set on a bad option.
bool ParseHartsimOptions(int argc, const char* const* argv, HartsimOptions& options,
                         std::string& error);

// The text of `hartsim --help`.
const char* HartsimUsage();

}  // namespace hart::sim
