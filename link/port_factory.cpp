/*
 * Builds the transport for a HART-IP address: a client for the server, put inside an I/O channel
 * when the address names one. Both public overloads end in the same helper and differ only in
 * whether the transport shares ownership of the dialer or merely refers to it.
 */
#include "link/port_factory.h"

namespace hart {

namespace {

std::unique_ptr<Transport> OnChannel(std::unique_ptr<HartIpTransport> client,
                                     const HartIpAddress& address, Clock& clock,
                                     const IoChannelOptions& channel) {
  // Card and channel are read only when the address has sub-devices. Either way ownership passes
  // on, so the caller holds a single transport.
  if (!address.subDevices) return client;
  return std::make_unique<IoChannelTransport>(std::move(client), address.card, address.channel,
                                              clock, channel);
}

}  // namespace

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

}  // namespace hart
