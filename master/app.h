// The interactive master as a program: options, the ports of this machine or
// of the options, the terminal, and the shell.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/line_observer.h"
#include "core/message_observer.h"
#include "link/modem_port.h"
#include "link/net_socket.h"
#include "link/serial_ports.h"
#include "master/build_variant.h"
#include "master/options.h"
#include "program/program_trace.h"

namespace hart {

class Clock;

// What the ports are wired to besides the clock.
struct PortWiring {
  // Every port opened shows its traffic to this observer (the --trace file).
  LineObserver* trace = nullptr;
  // Every HART-IP message sent and received goes to this one (the same
  // file).
  MessageObserver* netTrace = nullptr;
  // How HART-IP ports reach the network (null: the system's sockets).
  std::shared_ptr<NetDialer> dialer;
  // Where sysfs names the driver behind each USB adapter.
  std::string sysTtyRoot = kSysClassTty;
};

// Fills `ports` as the options say: the simulated loop as COM1, the devices
// named with --port, or those this machine `reported`; serial devices open
// through the serial backend and are labelled with their USB driver,
// HART-IP servers open a HART-IP transport and are labelled with their full
// name and protocol ("hartip://10.0.0.5:5094/0/3 (TCP)"). Returns
// how many ports the machine (or the options) offer; 0 when there is none.
int SetUpPorts(const MasterOptions& options, const std::vector<std::string>& reported,
               PortMap& ports, Clock& clock, const PortWiring& wiring = {});

// Lists the serial ports of this machine (ListSerialPorts; tests put a fixed
// list in its place).
using PortLister = std::vector<std::string> (*)();

// The whole program; returns its exit status.
int MasterMain(const MasterBuild& build, int argc, char** argv);
int MasterMain(const MasterBuild& build, int argc, char** argv, PortLister listPorts);

}  // namespace hart
