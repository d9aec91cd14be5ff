// The ways to the instruments that --port names, opened: each a transport
// that carries the frames, and owns its line.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/line_observer.h"
#include "core/message_observer.h"
#include "hartctl/options.h"
#include "link/modem_port.h"
#include "link/net_socket.h"
#include "link/transport.h"

namespace hart {
class Clock;
class FiberLoop;
}  // namespace hart

namespace hart::ctl {

class OpenPort {
 public:
  OpenPort(std::string name, Clock& clock) : name_(std::move(name)), clock_(clock) {}
  ~OpenPort();
  OpenPort(const OpenPort&) = delete;
  OpenPort& operator=(const OpenPort&) = delete;

  // The port as the user named it ("/dev/ttyUSB0", "sim").
  const std::string& Name() const { return name_; }
  Clock& TimeOf() { return clock_; }
  Transport& Carrier() { return *transport_; }
  // The modem lines when the frames go over a modem line (serial or the
  // simulated loop), for a listener; null otherwise.
  ModemLines* Line() { return transport_ ? transport_->Lines() : nullptr; }

  void Carry(std::unique_ptr<Transport> transport) { transport_ = std::move(transport); }
  // The loop this port's waits go through, when they do (its clock is then
  // the loop's): a watch runs such ports as flows of that loop, together in
  // one thread. Null: the port waits on its own, in a thread of its own.
  void RunOn(FiberLoop* loop) { loop_ = loop; }
  FiberLoop* Loop() const { return loop_; }
  // Gives the port back (the modem lines go off); also done on destruction.
  void Close();

 private:
  std::string name_;
  Clock& clock_;
  std::unique_ptr<Transport> transport_;
  FiberLoop* loop_ = nullptr;
  bool closed_ = false;
};

// Opens a modem line through `opener` (a serial device, a simulated loop)
// at 1200 baud 8O1 with DTR on and RTS off, its transactions timed by
// `timing`. Null, with the reason, when it cannot be opened.
std::unique_ptr<OpenPort> OpenModemLine(const std::string& name, PortMap::Opener opener,
                                        Clock& clock, const TransactTiming& timing,
                                        std::string& whyNot);

// Opens what a --port names.
using PortOpener =
    std::function<std::unique_ptr<OpenPort>(const PortName& port, std::string& whyNot)>;

// The program's ports: serial devices, the built-in simulated loop and
// HART-IP servers, all on `clock`; the frames of the modem lines and the
// HART-IP messages are shown to the trace when there is one.
PortOpener SystemPorts(Clock& clock, const Options& options, LineObserver* lineTrace,
                       MessageObserver* netTrace);

// A HART-IP server as a port, through `dialer` (which must outlive it);
// its messages shown to `observer` when there is one.
std::unique_ptr<OpenPort> OpenHartIp(const PortName& port, NetDialer& dialer, Clock& clock,
                                     const HartIpOptions& options,
                                     MessageObserver* observer = nullptr);

}  // namespace hart::ctl
