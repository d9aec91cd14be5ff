// The network at the edge: what the HART-IP client needs of a socket, and
// how it gets one. The POSIX implementation (link/hartip/posix_socket.cpp) resolves
// host names with getaddrinfo and connects without blocking past a deadline;
// tests put their own waits (or a scripted peer) in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/message_observer.h"
#include "platform/fiber_loop.h"

namespace hart {

class Clock;

class NetSocket {
 public:
  virtual ~NetSocket() = default;

  virtual bool Udp() const = 0;
  virtual NetEndpoint Local() const = 0;
  // TCP: the server connected to. UDP: where datagrams are sent.
  virtual NetEndpoint Peer() const = 0;
  // UDP: from now on datagrams go to `peer` (the port a server answered a
  // Session Initiate from), and the kernel reports it when nobody listens
  // there any more.
  virtual bool Redirect(const NetEndpoint& peer, std::string& whyNot) = 0;

  // TCP: appends the bytes to the stream. UDP: sends them as one datagram
  // to Peer(). False with the reason when the connection is gone.
  virtual bool Send(const uint8_t* bytes, size_t count, std::string& whyNot) = 0;

  enum class Got {
    kNothing,  // nothing has arrived
    kData,     // `out` holds what arrived (UDP: one datagram, its sender in `from`)
    kClosed,   // TCP: the server closed the connection
    kFailed,   // the connection broke (reset, unreachable); `whyNot` says how
  };
  // Takes what has arrived, without blocking; at most `max` bytes.
  virtual Got Receive(std::vector<uint8_t>& out, size_t max, NetEndpoint& from,
                      std::string& whyNot) = 0;
  // Sleeps until something may have arrived, or the Clock reaches
  // `deadlineUs`.
  virtual void WaitReadable(uint64_t deadlineUs) = 0;
  // The operating system's descriptor under the socket, for a secure
  // channel to run on; -1 where there is none (a scripted peer).
  virtual int Fd() const { return -1; }
};

// How a POSIX socket waits: until `fd` is ready for `events` (poll's
// POLLIN, POLLOUT) or the Clock reaches `deadlineUs`. The default polls with
// the time left on the Clock; a test on virtual time puts its own in place
// (one that services an in-process server and moves the clock).
using NetWaitHook = FdWait;

class NetDialer {
 public:
  virtual ~NetDialer() = default;
  // Resolves `host` and connects to `port` (TCP), or opens a socket for
  // datagrams to it (UDP), by `deadlineUs` on the Clock. Null with the
  // reason in words ("connection refused", "no route to host", "unknown
  // host plant-gw") when it cannot.
  virtual std::unique_ptr<NetSocket> Open(const std::string& host, uint16_t port, bool udp,
                                          uint64_t deadlineUs, std::string& whyNot) = 0;
  // How its sockets wait for their descriptors (the fiber loop's wait in
  // a flow of one); a secure session's handshake waits the same way.
  // Empty where the sockets have no descriptors.
  virtual NetWaitHook Wait() const { return {}; }
};

// Sockets of the operating system, waits measured on `clock`.
std::unique_ptr<NetDialer> MakePosixDialer(Clock& clock, NetWaitHook wait = {});

}  // namespace hart
