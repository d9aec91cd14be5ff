#include "hartctl/ports.h"

#include "link/hartip_transport.h"
#include "link/observed_backend.h"
#include "link/serial_backend.h"
#include "link/serial_ports.h"
#include "platform/fiber_loop.h"
#include "sim/instrument.h"
#include "simline/simulated_line.h"

namespace hart::ctl {

OpenPort::~OpenPort() { Close(); }

void OpenPort::Close() {
  if (closed_) return;
  closed_ = true;
  if (transport_) transport_->Close(session_);
}

std::unique_ptr<OpenPort> OpenModemLine(const std::string& name, PortMap::Opener opener,
                                        Clock& clock, const TransactTiming& timing,
                                        std::string& whyNot) {
  PortMap map;
  map.SetOpener(0, std::move(opener), name);
  auto port = std::make_unique<OpenPort>(name, clock);
  MasterSession& session = port->Session();
  session.port = PortOpen(map, kPortTable[0].portCode, kDivisor1200, kLineControl8O1,
                          kRxBufferBytes, kTxBufferBytes);
  if (!session.port.IsOpen()) {
    whyNot = map.LastError().empty() ? name + ": cannot be opened" : map.LastError();
    return nullptr;
  }
  // The modem listens while RTS is off; DTR powers it.
  PortSetLine(session.port, 1, kLineDtr);
  PortSetLine(session.port, 0, kLineRts);
  port->Carry(std::make_unique<ModemLineTransport>(timing, clock));
  return port;
}

std::unique_ptr<OpenPort> OpenHartIp(const PortName& port, NetDialer& dialer, Clock& clock,
                                     const HartIpOptions& options, MessageObserver* observer) {
  auto open = std::make_unique<OpenPort>(port.name, clock);
  open->Carry(std::make_unique<HartIpTransport>(port.hartIp, dialer, clock, options, observer));
  return open;
}

PortOpener SystemPorts(Clock& clock, const Options& options, LineObserver* observer,
                       MessageObserver* netTrace) {
  // Every HART-IP port waits through one loop: many of them, watched
  // together, then share one thread.
  auto loop = std::make_shared<FiberLoop>(clock);
  std::shared_ptr<NetDialer> dialer = MakePosixDialer(
      loop->Time(),
      [loop](int fd, short events, uint64_t deadlineUs) { loop->WaitFd(fd, events, deadlineUs); });
  HartIpOptions hartIp;
  hartIp.replyTimeoutMs = options.replyTimeoutMs;
  const TransactTiming* timing = options.timing;
  return [&clock, timing, observer, netTrace, loop, dialer, hartIp](
             const PortName& port, std::string& whyNot) -> std::unique_ptr<OpenPort> {
    PortMap::Opener opener;
    std::string label = port.name;
    switch (port.kind) {
      case PortName::Kind::kSerial:
        opener = SerialOpener(port.name, clock);
        // The trace names the device a by-id name leads to, with its driver.
        label = DeviceLabel(DescribeSerialPort(port.name).device);
        break;
      case PortName::Kind::kSimulated: {
        auto instruments = std::make_shared<sim::InstrumentLoop>();
        for (const sim::InstrumentConfig& config : sim::DefaultLoop()) instruments->Add(config);
        label = "simulated loop (" + std::to_string(instruments->Size()) + " instruments)";
        opener = sim::MakeSimulatedOpener(instruments, clock);
        break;
      }
      case PortName::Kind::kHartIp: {
        std::unique_ptr<OpenPort> open = OpenHartIp(port, *dialer, loop->Time(), hartIp, netTrace);
        open->RunOn(loop.get());
        return open;
      }
    }
    if (observer != nullptr) opener = ObservedOpener(std::move(opener), label, clock, *observer);
    return OpenModemLine(port.name, std::move(opener), clock, *timing, whyNot);
  };
}

}  // namespace hart::ctl
