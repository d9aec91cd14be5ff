#include "hartctl/ports.h"

#include "link/port_factory.h"
#include "platform/fiber_loop.h"
#include "simline/simulated_line.h"

namespace hart::ctl {

OpenPort::~OpenPort() { Close(); }

void OpenPort::Close() {
  if (closed_) return;
  closed_ = true;
  if (transport_) transport_->Close();
}

PortOpener SystemPorts(Clock& clock, const Options& options, LineObserver* lineTrace,
                       MessageObserver* netTrace) {
  PortWiring lines;
  lines.clock = &clock;
  lines.line = options.line;
  lines.trace = lineTrace;
  lines.simulated = sim::DefaultSimulatedLoop(clock);
  // Every HART-IP port waits through one loop: many of them, watched
  // together, then share one thread.
  auto loop = std::make_shared<FiberLoop>(clock);
  PortWiring network = lines;
  network.clock = &loop->Time();
  network.netTrace = netTrace;
  network.hartIp.replyTimeoutMs = options.replyTimeoutMs;
  network.dialer = MakePosixDialer(loop->Time(), [loop](int fd, short events, uint64_t deadlineUs) {
    loop->WaitFd(fd, events, deadlineUs);
  });
  return [lines, network, loop](const PortName& port,
                                std::string& whyNot) -> std::unique_ptr<OpenPort> {
    const bool onLoop = port.kind == PortName::Kind::kHartIp;
    const PortWiring& wiring = onLoop ? network : lines;
    std::unique_ptr<Transport> transport = hart::OpenPort(port, wiring, whyNot);
    if (!transport) return nullptr;
    auto open = std::make_unique<OpenPort>(port.name, *wiring.clock, std::move(transport));
    if (onLoop) open->RunOn(loop.get());
    return open;
  };
}

}  // namespace hart::ctl
