// What a test needs beyond the build: a tool on the PATH (tmux, tshark,
// gcore, openssl, gnutls-serv, gnutls-cli, mosquitto_sub, chromium,
// promtool; mosquitto, a daemon, in sbin too), pseudo-terminals, or a
// loopback interface that is up (a build without a network, unshare -n, has
// it down). A test program names its needs in CMake (hart_test NEEDS, see
// tests/support/needs.cpp); a single test or fixture in a program that does
// not need it otherwise starts with HART_SKIP_WITHOUT("loopback") (in the
// fixture's SetUp).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace hart::test {

// Where `tool` is: on the PATH or, for a daemon such as mosquitto, in the
// system's sbin folders (not on a user's PATH); "" when it is nowhere.
inline std::string ToolPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(std::string(path != nullptr ? path : "") + ":/usr/sbin:/sbin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return dir + "/" + tool;
  }
  return "";
}

inline bool OnPath(const std::string& tool) { return !ToolPath(tool).empty(); }

// A pseudo-terminal pair can be made and its far end opened.
inline bool PseudoTerminals() {
  const int near = posix_openpt(O_RDWR | O_NOCTTY);
  if (near < 0) return false;
  bool ok = grantpt(near) == 0 && unlockpt(near) == 0 && ptsname(near) != nullptr;
  if (ok) {
    const int far = open(ptsname(near), O_RDWR | O_NOCTTY);
    ok = far >= 0;
    if (far >= 0) close(far);
  }
  close(near);
  return ok;
}

// A TCP connection to 127.0.0.1 can be made: the loopback interface is up.
inline bool Loopback() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  const bool ok = listener >= 0 && client >= 0 && bind(listener, generic, length) == 0 &&
                  listen(listener, 1) == 0 && getsockname(listener, generic, &length) == 0 &&
                  connect(client, generic, length) == 0;
  if (client >= 0) close(client);
  if (listener >= 0) close(listener);
  return ok;
}

// Why a test needing `needs` ("tmux pty") cannot run here; "" when it can.
inline std::string Missing(const std::string& needs) {
  std::istringstream words(needs);
  std::string need;
  while (words >> need) {
    if (need == "pty") {
      if (!PseudoTerminals()) return "no pseudo-terminal can be opened here";
    } else if (need == "loopback") {
      if (!Loopback()) return "no connection to 127.0.0.1 can be made here (loopback down)";
    } else if (!OnPath(need)) {
      return need + " is not on the PATH";
    }
  }
  return "";
}

}  // namespace hart::test

// Skips the test, with the reason, when what it needs is missing here.
#define HART_SKIP_WITHOUT(needs)                                  \
  do {                                                            \
    const std::string hartMissing = ::hart::test::Missing(needs); \
    if (!hartMissing.empty()) GTEST_SKIP() << hartMissing;        \
  } while (false)
