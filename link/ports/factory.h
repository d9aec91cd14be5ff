// From a port name to the transport that reaches its instruments: one
// factory for every program (the masters, hartctl, tagprobe over HART-IP,
// the benchmarks). A serial device and the simulated loop become a modem
// line at 1200 baud 8O1 with the build's timing; a HART-IP server the
// HART-IP client; a channel of an I/O system command 77 around that
// client. What varies from one program to another comes in a PortWiring.
//
// The simulated loop lives above the link (simulated_line/): a program that
// offers it puts its opener in the wiring (simulated_line/'s DefaultSimulatedLoop
// builds the default one).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/line_observer.h"
#include "core/message_observer.h"
#include "link/hartip/net_socket.h"
#include "link/hartip/transport.h"
#include "link/io_channel.h"
#include "link/line/behaviour.h"
#include "link/line/modem_port.h"
#include "link/line/serial_ports.h"
#include "link/ports/name.h"
#include "link/transport.h"

namespace hart {

class Clock;

// What the name "sim" opens in a program that has a simulated loop.
struct SimulatedLoop {
  PortMap::Opener opener;  // null: no simulated loop here
  std::string label;       // "simulated loop (2 instruments)"
};

// What the ports of one program are wired to.
struct PortWiring {
  // Every wait of the ports opened; it must outlive them.
  Clock* clock = nullptr;
  // How a modem line's transactions are timed.
  const LineBehaviour* line = &kBuildALine;
  // Every modem line opened shows its traffic to this observer (the --trace
  // file), every HART-IP message to the other; null: none.
  LineObserver* trace = nullptr;
  MessageObserver* netTrace = nullptr;
  // How HART-IP ports reach the network (null: the system's sockets, their
  // waits on `clock`, and `waitFd` where it is given).
  std::shared_ptr<NetDialer> dialer;
  // How a port waits for its descriptor (a socket, a serial device) when
  // it should not wait on its own (a flow of a fiber loop); empty: it polls.
  NetWaitHook waitFd;
  HartIpOptions hartIp;
  IoChannelOptions ioChannel;
  SimulatedLoop simulated;
  // Where sysfs names the driver behind each USB adapter, for the labels.
  std::string sysTtyRoot = kSysClassTty;
  // How the trace names a serial line: by its path as written, or (true)
  // by the device a by-id name leads to, with its driver.
  bool traceNamesTheDevice = false;
};

// What the port is, for the user: "/dev/ttyUSB0 (ftdi_sio)", "simulated
// loop (2 instruments)", "hartip://10.0.0.5:5094/0/3 (TCP)".
std::string PortLabel(const PortName& port, const PortWiring& wiring);

// The opener of a modem line's port (a serial device, the simulated loop),
// its traffic shown to the trace where there is one. Null for a HART-IP
// name, and for "sim" where the program has no simulated loop.
PortMap::Opener LineOpener(const PortName& port, const PortWiring& wiring);

// Makes `row` of `map` lead to `port`, labelled as PortLabel says; a
// HART-IP row makes its transport when it is chosen.
void SetPortRow(PortMap& map, int row, const PortName& port, const PortWiring& wiring);
// Makes ports[0] COM1, ports[1] COM2 ... of `map`, at most four. Returns
// the rows filled.
int FillPorts(PortMap& map, const std::vector<PortName>& ports, const PortWiring& wiring);

// A modem line through `opener`, at 1200 baud 8O1, started (DTR on, RTS
// off), its transactions timed by `timing`. Null, with the reason, when it
// cannot be opened (`name` names it in the words).
std::unique_ptr<ModemLineTransport> OpenModemLine(const PortMap::Opener& opener,
                                                  const std::string& name,
                                                  const TransactTiming& timing, Clock& clock,
                                                  std::string& whyNot);

// What `port` names, opened: a modem line, or the HART-IP client (nothing
// is sent until it connects). Null, with the reason, when it cannot be.
std::unique_ptr<Transport> OpenPort(const PortName& port, const PortWiring& wiring,
                                    std::string& whyNot);

// A HART-IP port: the client for `address`'s server, and, where the name
// gives /CARD/CHANNEL, the channel of the I/O system around it. Nothing is
// sent until it connects. `dialer`, `clock` and `observer` must outlive it
// (the shared dialer is kept by the transport).
std::unique_ptr<Transport> OpenHartIp(const HartIpAddress& address, NetDialer& dialer, Clock& clock,
                                      const HartIpOptions& options = {},
                                      MessageObserver* observer = nullptr,
                                      const IoChannelOptions& channel = {});
std::unique_ptr<Transport> OpenHartIp(const HartIpAddress& address,
                                      std::shared_ptr<NetDialer> dialer, Clock& clock,
                                      const HartIpOptions& options = {},
                                      MessageObserver* observer = nullptr,
                                      const IoChannelOptions& channel = {});
// The same, wired as `wiring` says.
std::unique_ptr<Transport> OpenHartIp(const HartIpAddress& address, const PortWiring& wiring);

}  // namespace hart
