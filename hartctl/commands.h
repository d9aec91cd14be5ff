// The commands that read once: scan, info, read, cmd and io.
#pragma once

#include <string>

#include "hartctl/app.h"
#include "hartctl/vocabulary.h"

namespace hart::ctl {

// "PT-101 on /dev/ttyUSB0"
std::string Where(const Target& target, const OpenPort& port);

// Finds `target`; where it is not there, says why on the error stream.
std::optional<Found> FindOrSay(PortTalk& talk, const Target& target, Environment& env);

int Scan(const Options& options, OpenPort& port, Environment& env);
int Info(const Options& options, OpenPort& port, Environment& env);
int Read(const Options& options, OpenPort& port, Environment& env);
int Cmd(const Options& options, OpenPort& port, Environment& env);
int Io(const Options& options, OpenPort& port, Environment& env);

}  // namespace hart::ctl
