// The interactive master as a program: options, the ports of this machine or
// of the options, the terminal, and the shell.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/line_observer.h"
#include "core/message_observer.h"
#include "link/line/modem_port.h"
#include "link/ports/factory.h"
#include "master/build_variant.h"
#include "master/options.h"
#include "trace/file/program_trace.h"

namespace hart {

class Clock;

// Fills `ports` as the options say, through the port factory: the
// simulated loop as COM1, the ports named with --port, or the serial
// devices this machine `reported`; serial devices are labelled with their
// USB driver, HART-IP servers with their full name and protocol
// ("hartip://10.0.0.5:5094/0/3 (TCP)"). `wiring` says what the ports are
// wired to besides `clock` and the options (the trace, the network, sysfs).
// Returns how many ports the machine (or the options) offer; 0 when there
// is none.
int SetUpPorts(const MasterOptions& options, const std::vector<std::string>& reported,
               PortMap& ports, Clock& clock, const PortWiring& wiring = {});

// Lists the serial ports of this machine (ListSerialPorts; tests put a fixed
// list in its place).
using PortLister = std::vector<std::string> (*)();

// The whole program; returns its exit status.
int MasterMain(const MasterBuild& build, int argc, char** argv);
int MasterMain(const MasterBuild& build, int argc, char** argv, PortLister listPorts);

}  // namespace hart
