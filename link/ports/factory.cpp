/*
 * Turns a port name into a way to reach instruments: a modem line, serial or simulated, or a
 * HART-IP client. SetPortRow and FillPorts put openers into a PortMap for later use, while
 * OpenPort opens one port directly and gives the reason when a line fails. Both routes share
 * LineOpener and OpenHartIp, so the same wiring yields the same kind of port. The wiring's clock
 * is dereferenced without a test and must be set.
 */
#include "link/ports/factory.h"

#include "link/line/observed_backend.h"
#include "link/line/serial_backend.h"

namespace hart {

namespace {

std::unique_ptr<Transport> OnChannel(std::unique_ptr<HartIpTransport> client,
                                     const HartIpAddress& address, Clock& clock,
                                     const IoChannelOptions& channel) {
  if (!address.subDevices) return client;
  return std::make_unique<IoChannelTransport>(std::move(client), address.card, address.channel,
                                              clock, channel);
}

// The name the trace gives a modem line: the device's path, or what the
// simulated loop is.
std::string TraceName(const PortName& port, const PortWiring& wiring) {
  if (port.kind == PortName::Kind::kSimulated) return wiring.simulated.label;
  if (!wiring.traceNamesTheDevice) return port.name;
  // Links are followed first, so a port given as a /dev/serial/by-id name is traced as the device
  // itself, such as /dev/ttyUSB0 (ftdi_sio).
  return DeviceLabel(DescribeSerialPort(port.name, wiring.sysTtyRoot).device, wiring.sysTtyRoot);
}

std::shared_ptr<NetDialer> DialerOf(const PortWiring& wiring) {
  // A dialer in the wiring is shared; without one, each call makes a new one.
  if (wiring.dialer) return wiring.dialer;
  return MakePosixDialer(*wiring.clock, wiring.waitFd);
}

}  // namespace

std::string PortLabel(const PortName& port, const PortWiring& wiring) {
  switch (port.kind) {
    case PortName::Kind::kSerial:
      return DeviceLabel(port.name, wiring.sysTtyRoot);
    case PortName::Kind::kSimulated:
      // Without an opener there is no loop to label, so the port's own name is shown.
      return wiring.simulated.opener ? wiring.simulated.label : port.name;
    case PortName::Kind::kHartIp:
      return DescribeHartIp(port.hartIp);
  }
  return port.name;
}

// The result is empty for HART-IP and for a simulated port whose wiring has no opener, so callers
// must allow for that.
PortMap::Opener LineOpener(const PortName& port, const PortWiring& wiring) {
  PortMap::Opener opener;
  switch (port.kind) {
    case PortName::Kind::kSerial:
      opener = SerialOpener(port.name, *wiring.clock, wiring.waitFd);
      break;
    case PortName::Kind::kSimulated:
      opener = wiring.simulated.opener;
      break;
    case PortName::Kind::kHartIp:
      break;
  }
  // An empty opener goes back unwrapped, so OpenPort can still recognise it.
  if (!opener || wiring.trace == nullptr) return opener;
  return ObservedOpener(std::move(opener), TraceName(port, wiring), *wiring.clock, *wiring.trace);
}

void SetPortRow(PortMap& map, int row, const PortName& port, const PortWiring& wiring) {
  const std::string label = PortLabel(port, wiring);
  if (port.kind != PortName::Kind::kHartIp) {
    map.SetOpener(row, LineOpener(port, wiring), label);
    return;
  }
  // The row's opener can run after this call has returned, so it captures copies of the address
  // and wiring instead of references. With the dialer filled in here, DialerOf finds it again at
  // each opening.
  PortWiring kept = wiring;
  kept.dialer = DialerOf(wiring);  // one dialer for every session the row opens
  const HartIpAddress address = port.hartIp;
  map.SetTransportOpener(
      row, [address, kept]() -> std::unique_ptr<Transport> { return OpenHartIp(address, kept); },
      label);
}

// Returns how many rows were filled. Names beyond the map's last row are left out: five names for
// rows 0 to 3 give 4.
int FillPorts(PortMap& map, const std::vector<PortName>& ports, const PortWiring& wiring) {
  int rows = 0;
  for (const PortName& port : ports) {
    if (!map.HasRow(rows)) break;
    SetPortRow(map, rows, port, wiring);
    ++rows;
  }
  return rows;
}

std::unique_ptr<ModemLineTransport> OpenModemLine(const PortMap::Opener& opener,
                                                  const std::string& name,
                                                  const TransactTiming& timing, Clock& clock,
                                                  std::string& whyNot) {
  // A temporary map with one row takes a single line through the same PortOpen as mapped ports;
  // row 0 goes with the first entry of kPortTable.
  PortMap map;
  map.SetOpener(0, opener, name);
  ModemPort line = PortOpen(map, kPortTable[0].portCode, kDivisor1200, kLineControl8O1,
                            kRxBufferBytes, kTxBufferBytes);
  if (!line.IsOpen()) {
    // The map's own error is preferred; the general text keeps the reason from being empty.
    whyNot = map.LastError().empty() ? name + ": cannot be opened" : map.LastError();
    return nullptr;
  }
  return StartModemLine(std::move(line), timing, clock);
}

std::unique_ptr<Transport> OpenPort(const PortName& port, const PortWiring& wiring,
                                    std::string& whyNot) {
  // HART-IP leaves before wiring.line is read, so only modem lines need it set. whyNot stays
  // untouched here.
  if (port.kind == PortName::Kind::kHartIp) return OpenHartIp(port.hartIp, wiring);
  const PortMap::Opener opener = LineOpener(port, wiring);
  if (!opener) {
    whyNot = port.name + ": no simulated loop in this program";
    return nullptr;
  }
  return OpenModemLine(opener, port.name, wiring.line->timing, *wiring.clock, whyNot);
}

std::unique_ptr<Transport> OpenHartIp(const HartIpAddress& address, NetDialer& dialer, Clock& clock,
                                      const HartIpOptions& options, MessageObserver* observer,
                                      const IoChannelOptions& channel) {
  return OnChannel(std::make_unique<HartIpTransport>(address, dialer, clock, options, observer),
                   address, clock, channel);
}

std::unique_ptr<Transport> OpenHartIp(const HartIpAddress& address,
                                      std::shared_ptr<NetDialer> dialer, Clock& clock,
                                      const HartIpOptions& options, MessageObserver* observer,
                                      const IoChannelOptions& channel) {
  return OnChannel(
      std::make_unique<HartIpTransport>(address, std::move(dialer), clock, options, observer),
      address, clock, channel);
}

std::unique_ptr<Transport> OpenHartIp(const HartIpAddress& address, const PortWiring& wiring) {
  return OpenHartIp(address, DialerOf(wiring), *wiring.clock, wiring.hartIp, wiring.netTrace,
                    wiring.ioChannel);
}

}  // namespace hart
