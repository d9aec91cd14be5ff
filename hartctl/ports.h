// The ways to the instruments that --port names, opened through the link's
// port factory: each a transport that carries the frames and owns its line.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/line_observer.h"
#include "core/message_observer.h"
#include "hartctl/options.h"
#include "link/transport.h"

namespace hart {
class Clock;
class FiberLoop;
}  // namespace hart

namespace hart::ctl {

class OpenPort {
 public:
  // `transport` reaches the instruments of the port named `name`; its waits
  // are measured on `clock`.
  OpenPort(std::string name, Clock& clock, std::unique_ptr<Transport> transport)
      : name_(std::move(name)), clock_(clock), transport_(std::move(transport)) {}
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

  // The loop this port's waits go through, when they do (its clock is then
  // the loop's): a watch runs the ports as flows of that loop, together in
  // one thread. Null: the port waits on a clock of its own.
  void RunOn(FiberLoop* loop) { loop_ = loop; }
  // The same, for a loop the port keeps alive: its clock is the port's.
  void RunOn(std::shared_ptr<FiberLoop> loop) {
    loop_ = loop.get();
    keptLoop_ = std::move(loop);
  }
  FiberLoop* Loop() const { return loop_; }
  // Gives the port back (the modem lines go off); also done on destruction.
  void Close();

 private:
  // Destroyed last: the transport waits on its clock until it is closed.
  std::shared_ptr<FiberLoop> keptLoop_;
  std::string name_;
  Clock& clock_;
  std::unique_ptr<Transport> transport_;
  FiberLoop* loop_ = nullptr;
  bool closed_ = false;
};

// Opens what a --port names.
using PortOpener =
    std::function<std::unique_ptr<OpenPort>(const PortName& port, std::string& whyNot)>;

// The program's ports: serial devices, the built-in simulated loop and
// HART-IP servers, all waiting through one fiber loop on `clock`; the
// frames of the modem lines and the HART-IP messages are shown to the trace
// when there is one.
PortOpener SystemPorts(Clock& clock, const Options& options, LineObserver* lineTrace,
                       MessageObserver* netTrace);

}  // namespace hart::ctl
