// From a port name to the transport that reaches its instruments: one
// factory for every program.
#pragma once

#include <memory>

#include "core/message_observer.h"
#include "link/hartip_transport.h"
#include "link/hartip_url.h"
#include "link/io_channel.h"
#include "link/net_socket.h"
#include "link/transport.h"

namespace hart {

class Clock;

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

}  // namespace hart
