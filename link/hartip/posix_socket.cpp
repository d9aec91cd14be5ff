// Sockets of the operating system for the HART-IP client: non-blocking,
// closed on exec, waits on poll() measured on the program's Clock.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/hartip/net_socket.h"
#include "platform/clock.h"
#include "platform/net_address.h"
#include "platform/signals.h"

namespace hart {

namespace {

// The words a user reads in the status row for what the system said.
std::string ErrnoWords(int error) {
  switch (error) {
    case ECONNREFUSED:
      return "connection refused";
    case ENETUNREACH:
    case EHOSTUNREACH:
      return "no route to host";
    case ETIMEDOUT:
      return "no answer from the server (time-out)";
    case ECONNRESET:
    case EPIPE:
      return "the server dropped the connection";
    case ENETDOWN:
      return "the network is down";
    case EADDRNOTAVAIL:
      return "address not available";
    default:
      return std::strerror(error);
  }
}

NetEndpoint EndpointOf(const SocketAddress& address) {
  NetEndpoint e;
  if (!address.Valid()) return e;
  e.ipv6 = address.Ipv6();
  std::memcpy(e.address, address.Bytes(), address.ByteCount());
  e.port = address.Port();
  return e;
}

SocketAddress AddressOf(const NetEndpoint& e) {
  return SocketAddress::FromBytes(e.ipv6, e.address, e.port);
}

NetEndpoint LocalOf(int fd) { return EndpointOf(SocketAddress::LocalOf(fd)); }

// Polls `fd` with the time left until `deadlineUs` on the clock; an end
// request cuts it short. The sockets' wait unless the caller gives one.
void PollUntil(Clock& clock, int fd, short events, uint64_t deadlineUs) {
  const uint64_t nowUs = clock.NowUs();
  if (nowUs >= deadlineUs) return;
  const uint64_t leftUs = std::min<uint64_t>(deadlineUs - nowUs, 60'000'000);
  const timespec left{static_cast<time_t>(leftUs / 1'000'000),
                      static_cast<long>(leftUs % 1'000'000) * 1000};
  pollfd p{fd, events, 0};
  PollUnlessEnding(&p, 1, &left);
}

class PosixSocket final : public NetSocket {
 public:
  PosixSocket(int fd, bool udp, const NetEndpoint& peer, Clock& clock, NetWaitHook wait)
      : fd_(fd),
        udp_(udp),
        peer_(peer),
        local_(LocalOf(fd)),
        clock_(clock),
        wait_(std::move(wait)) {}
  ~PosixSocket() override { close(fd_); }
  PosixSocket(const PosixSocket&) = delete;
  PosixSocket& operator=(const PosixSocket&) = delete;

  bool Udp() const override { return udp_; }
  NetEndpoint Local() const override { return local_; }
  NetEndpoint Peer() const override { return peer_; }

  bool Redirect(const NetEndpoint& peer, std::string& whyNot) override {
    const SocketAddress address = AddressOf(peer);
    // A connected datagram socket takes datagrams from its peer only, and
    // hears of it when nobody listens there any more.
    if (connect(fd_, address.Raw(), address.Length()) != 0) {
      whyNot = ErrnoWords(errno);
      return false;
    }
    peer_ = peer;
    local_ = LocalOf(fd_);
    connected_ = true;
    return true;
  }

  bool Send(const uint8_t* bytes, size_t count, std::string& whyNot) override {
    size_t sent = 0;
    // A full send buffer on a message of a few hundred bytes means the
    // server stopped reading: room is waited for a second, then given up.
    const uint64_t giveUpUs = clock_.NowUs() + 1'000'000;
    while (sent < count) {
      ssize_t n = 0;
      if (udp_ && !connected_) {
        const SocketAddress address = AddressOf(peer_);
        n = sendto(fd_, bytes, count, MSG_NOSIGNAL, address.Raw(), address.Length());
      } else {
        n = send(fd_, bytes + sent, count - sent, MSG_NOSIGNAL);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !udp_) {
        if (clock_.NowUs() >= giveUpUs || Ending()) break;
        wait_(fd_, POLLOUT, giveUpUs);
        continue;
      }
      if (n < 0) {
        whyNot = ErrnoWords(errno);
        return false;
      }
      if (udp_) return static_cast<size_t>(n) == count;
      sent += static_cast<size_t>(n);
    }
    if (sent < count) whyNot = "the server does not take what is sent";
    return sent == count;
  }

  Got Receive(std::vector<uint8_t>& out, size_t max, NetEndpoint& from,
              std::string& whyNot) override {
    out.resize(max);
    SocketAddress address;
    ssize_t n = 0;
    do {
      n = recvfrom(fd_, out.data(), max, MSG_DONTWAIT, address.Fill(), address.FillLength());
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      out.clear();
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Got::kNothing;
      whyNot = ErrnoWords(errno);
      return Got::kFailed;
    }
    out.resize(static_cast<size_t>(n));
    if (!udp_ && n == 0) return Got::kClosed;
    from = udp_ ? EndpointOf(address) : peer_;
    return Got::kData;
  }

  void WaitReadable(uint64_t deadlineUs) override { wait_(fd_, POLLIN, deadlineUs); }
  int Fd() const override { return fd_; }

 private:
  int fd_;
  bool udp_;
  bool connected_ = false;
  NetEndpoint peer_;
  NetEndpoint local_;
  Clock& clock_;
  NetWaitHook wait_;  // never empty: MakePosixDialer sees to it
};

// Binds the datagram socket `fd` to the local address a socket connected
// to `a` would use, and a free port.
bool BindLikeConnected(int fd, const SocketAddress& a, std::string& whyNot) {
  const int probe = socket(a.Family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    whyNot = ErrnoWords(errno);
    return false;
  }
  SocketAddress local;
  const bool found = connect(probe, a.Raw(), a.Length()) == 0 &&
                     getsockname(probe, local.Fill(), local.FillLength()) == 0;
  if (!found) whyNot = ErrnoWords(errno);
  close(probe);
  if (!found) return false;
  local.SetPort(0);
  if (bind(fd, local.Raw(), local.Length()) != 0) {
    whyNot = ErrnoWords(errno);
    return false;
  }
  return true;
}

class PosixDialer final : public NetDialer {
 public:
  PosixDialer(Clock& clock, NetWaitHook wait) : clock_(clock), wait_(std::move(wait)) {}

  NetWaitHook Wait() const override { return wait_; }

  std::unique_ptr<NetSocket> Open(const std::string& host, uint16_t port, bool udp,
                                  uint64_t deadlineUs, std::string& whyNot) override {
    std::vector<SocketAddress> found;
    ResolveFailure failure = ResolveFailure::kOther;
    std::string words;
    if (!ResolveHost(host, port, udp ? SOCK_DGRAM : SOCK_STREAM, false, found, failure, words)) {
      switch (failure) {
        case ResolveFailure::kUnknownHost:
          whyNot = "unknown host " + host;
          break;
        case ResolveFailure::kNoAnswer:
          whyNot = "the name server does not answer for " + host;
          break;
        case ResolveFailure::kNoIpAddress:
          whyNot = "no IPv4 or IPv6 address for " + host;
          break;
        case ResolveFailure::kOther:
          whyNot = words;
          break;
      }
      return nullptr;
    }
    std::unique_ptr<NetSocket> opened;
    // Each address the name gives, in the resolver's order, until one
    // connects; the reason kept is the last one's.
    for (const SocketAddress& a : found) {
      opened = OpenOne(a, udp, deadlineUs, whyNot);
      if (opened || (!udp && clock_.NowUs() >= deadlineUs)) break;
    }
    return opened;
  }

 private:
  std::unique_ptr<NetSocket> OpenOne(const SocketAddress& a, bool udp, uint64_t deadlineUs,
                                     std::string& whyNot) {
    const int fd =
        socket(a.Family(), (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      whyNot = ErrnoWords(errno);
      return nullptr;
    }
    const NetEndpoint peer = EndpointOf(a);
    if (udp) {
      // The datagram socket stays unconnected until the server has said
      // from which port it serves the session; it is bound now to the
      // address the system would send from, so that it has its own
      // address and port from the first datagram on.
      if (!BindLikeConnected(fd, a, whyNot)) {
        close(fd);
        return nullptr;
      }
      // A server that is not there answers with an ICMP error; an
      // unconnected socket hears of it only when asked to.
      const int on = 1;
      if (a.Ipv6()) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
      } else {
        setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
      }
      return std::make_unique<PosixSocket>(fd, true, peer, clock_, wait_);
    }

    // Requests and replies are small and each waits for the other.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = connect(fd, a.Raw(), a.Length());
    if (rc != 0 && errno == EINPROGRESS) {
      for (;;) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 0) > 0) break;
        if (clock_.NowUs() >= deadlineUs || Ending()) {
          close(fd);
          whyNot = Ending() ? "the program is ending" : "no answer from the server (time-out)";
          return nullptr;
        }
        wait_(fd, POLLOUT, deadlineUs);
      }
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      rc = error == 0 ? 0 : -1;
      errno = error;
    }
    if (rc != 0) {
      whyNot = ErrnoWords(errno);
      close(fd);
      return nullptr;
    }
    return std::make_unique<PosixSocket>(fd, false, peer, clock_, wait_);
  }

  Clock& clock_;
  NetWaitHook wait_;
};

}  // namespace

std::unique_ptr<NetDialer> MakePosixDialer(Clock& clock, NetWaitHook wait) {
  if (!wait) {
    wait = [&clock](int fd, short events, uint64_t deadlineUs) {
      PollUntil(clock, fd, events, deadlineUs);
    };
  }
  return std::make_unique<PosixDialer>(clock, std::move(wait));
}

}  // namespace hart
