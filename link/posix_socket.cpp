// Sockets of the operating system for the HART-IP client: non-blocking,
// closed on exec, waits on poll() measured on the program's Clock.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "link/net_socket.h"
#include "platform/clock.h"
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

NetEndpoint EndpointOf(const sockaddr_storage& address) {
  NetEndpoint e;
  if (address.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(address);
    e.ipv6 = true;
    std::memcpy(e.address, &a6.sin6_addr, 16);
    e.port = ntohs(a6.sin6_port);
  } else if (address.ss_family == AF_INET) {
    const auto& a4 = reinterpret_cast<const sockaddr_in&>(address);
    std::memcpy(e.address, &a4.sin_addr, 4);
    e.port = ntohs(a4.sin_port);
  }
  return e;
}

socklen_t AddressOf(const NetEndpoint& e, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof out);
  if (e.ipv6) {
    auto& a6 = reinterpret_cast<sockaddr_in6&>(out);
    a6.sin6_family = AF_INET6;
    std::memcpy(&a6.sin6_addr, e.address, 16);
    a6.sin6_port = htons(e.port);
    return sizeof a6;
  }
  auto& a4 = reinterpret_cast<sockaddr_in&>(out);
  a4.sin_family = AF_INET;
  std::memcpy(&a4.sin_addr, e.address, 4);
  a4.sin_port = htons(e.port);
  return sizeof a4;
}

NetEndpoint LocalOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  return EndpointOf(address);
}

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
    sockaddr_storage address{};
    const socklen_t length = AddressOf(peer, address);
    // A connected datagram socket takes datagrams from its peer only, and
    // hears of it when nobody listens there any more.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0) {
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
        sockaddr_storage address{};
        const socklen_t length = AddressOf(peer_, address);
        n = sendto(fd_, bytes, count, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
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
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ssize_t n = 0;
    do {
      length = sizeof address;
      n = recvfrom(fd_, out.data(), max, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                   &length);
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
bool BindLikeConnected(int fd, const addrinfo& a, std::string& whyNot) {
  const int probe = socket(a.ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (probe < 0) {
    whyNot = ErrnoWords(errno);
    return false;
  }
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  const bool found = connect(probe, a.ai_addr, a.ai_addrlen) == 0 &&
                     getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length) == 0;
  if (!found) whyNot = ErrnoWords(errno);
  close(probe);
  if (!found) return false;
  if (local.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6&>(local).sin6_port = 0;
  } else {
    reinterpret_cast<sockaddr_in&>(local).sin_port = 0;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), length) != 0) {
    whyNot = ErrnoWords(errno);
    return false;
  }
  return true;
}

class PosixDialer final : public NetDialer {
 public:
  PosixDialer(Clock& clock, NetWaitHook wait) : clock_(clock), wait_(std::move(wait)) {}

  std::unique_ptr<NetSocket> Open(const std::string& host, uint16_t port, bool udp,
                                  uint64_t deadlineUs, std::string& whyNot) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0) {
      whyNot = rc == EAI_NONAME || rc == EAI_NODATA
                   ? "unknown host " + host
                   : (rc == EAI_AGAIN ? "the name server does not answer for " + host
                                      : std::string(gai_strerror(rc)));
      return nullptr;
    }
    std::unique_ptr<NetSocket> opened;
    // Each address the name gives, in the resolver's order, until one
    // connects; the reason kept is the last one's.
    for (addrinfo* a = found; a != nullptr && !opened; a = a->ai_next) {
      if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
      opened = OpenOne(*a, udp, deadlineUs, whyNot);
      if (!udp && clock_.NowUs() >= deadlineUs) break;
    }
    freeaddrinfo(found);
    if (!opened && whyNot.empty()) whyNot = "no IPv4 or IPv6 address for " + host;
    return opened;
  }

 private:
  std::unique_ptr<NetSocket> OpenOne(const addrinfo& a, bool udp, uint64_t deadlineUs,
                                     std::string& whyNot) {
    const int fd = socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      whyNot = ErrnoWords(errno);
      return nullptr;
    }
    sockaddr_storage address{};
    std::memcpy(&address, a.ai_addr, std::min<size_t>(a.ai_addrlen, sizeof address));
    const NetEndpoint peer = EndpointOf(address);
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
      if (a.ai_family == AF_INET6) {
        setsockopt(fd, IPPROTO_IPV6, IPV6_RECVERR, &on, sizeof on);
      } else {
        setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
      }
      return std::make_unique<PosixSocket>(fd, true, peer, clock_, wait_);
    }

    // Requests and replies are small and each waits for the other.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int rc = connect(fd, a.ai_addr, a.ai_addrlen);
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
