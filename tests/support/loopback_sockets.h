// Two sockets on 127.0.0.1 connected to each other, both non-blocking: a
// TCP connection (Nagle off, as the HART-IP client and server have it, so
// a small message goes at once), or two UDP sockets each connected to the
// other. For tests and the programs they start; no GoogleTest here.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace hart::test {

// False (and nothing left open) when the loopback will not have them.
inline bool ConnectLoopback(bool udp, int& near, int& far) {
  near = far = -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in b = a;
  socklen_t la = sizeof a, lb = sizeof b;
  auto* at = reinterpret_cast<sockaddr*>(&a);
  auto* bt = reinterpret_cast<sockaddr*>(&b);
  bool ok = false;
  if (udp) {
    near = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    far = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ok = near >= 0 && far >= 0 && bind(near, at, la) == 0 && bind(far, bt, lb) == 0 &&
         getsockname(near, at, &la) == 0 && getsockname(far, bt, &lb) == 0 &&
         connect(near, bt, lb) == 0 && connect(far, at, la) == 0;
  } else {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    near = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok = listener >= 0 && near >= 0 && bind(listener, at, la) == 0 && listen(listener, 1) == 0 &&
         getsockname(listener, at, &la) == 0 && connect(near, at, la) == 0;
    if (ok) far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (listener >= 0) close(listener);
    const int on = 1;
    ok = ok && far >= 0 && setsockopt(near, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0 &&
         setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
  }
  ok = ok && fcntl(near, F_SETFL, fcntl(near, F_GETFL) | O_NONBLOCK) == 0 &&
       fcntl(far, F_SETFL, fcntl(far, F_GETFL) | O_NONBLOCK) == 0;
  if (!ok) {
    if (near >= 0) close(near);
    if (far >= 0) close(far);
    near = far = -1;
  }
  return ok;
}

// A listening TCP socket on a free loopback port, its port in `port`
// (-1 when there is none).
inline int ListenLoopback(uint16_t& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), length) != 0 || listen(fd, 1) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A TCP (or UDP) port of the loopback that nobody uses now, for a peer the
// test starts to listen on.
inline uint16_t FreeLoopbackPort(bool udp = false) {
  const int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), length);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  close(fd);
  return ntohs(a.sin_port);
}

// A blocking TCP connection to `port` on the loopback; -1 when refused.
inline int ConnectLoopbackPort(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

}  // namespace hart::test
