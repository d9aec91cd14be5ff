#include "hartctl/ports.h"

#include "link/ports/factory.h"
#include "platform/fiber_loop.h"
#include "simulated_line/line.h"

namespace hart::ctl {

OpenPort::~OpenPort() { Close(); }

void OpenPort::Close() {
  if (closed_) return;
  closed_ = true;
  if (transport_) transport_->Close();
}

PortOpener SystemPorts(Clock& clock, const Options& options, LineObserver* lineTrace,
                       MessageObserver* netTrace) {
  // Every port waits through one loop: the modem lines' and the sockets'
  // waits give way there, so that a watch of many ports runs them all as
  // flows of one thread. Outside a flow the same waits simply block.
  auto loop = std::make_shared<FiberLoop>(clock);
  PortWiring wiring;
  wiring.clock = &loop->Time();
  wiring.line = options.line;
  wiring.trace = lineTrace;
  wiring.netTrace = netTrace;
  // The trace names the device a by-id name leads to, with its driver.
  wiring.traceNamesTheDevice = true;
  wiring.waitFd = [loop](int fd, short events, uint64_t deadlineUs) {
    loop->WaitFd(fd, events, deadlineUs);
  };
  wiring.hartIp = options.secureSessions;
  wiring.hartIp.replyTimeoutMs = options.replyTimeoutMs;
  wiring.simulated = sim::DefaultSimulatedLoop(loop->Time());
  // One dialer for every HART-IP port.
  wiring.dialer = MakePosixDialer(loop->Time(), wiring.waitFd);
  return [wiring, loop](const PortName& port, std::string& whyNot) -> std::unique_ptr<OpenPort> {
    std::unique_ptr<Transport> transport = hart::OpenPort(port, wiring, whyNot);
    if (!transport) return nullptr;
    auto open = std::make_unique<OpenPort>(port.name, *wiring.clock, std::move(transport));
    open->RunOn(loop);
    return open;
  };
}

}  // namespace hart::ctl
