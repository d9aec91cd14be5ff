// What a test needs beyond the build: tmux or tshark on the PATH, or
// pseudo-terminals. A test program names its needs in CMake (hart_test
// NEEDS, see tests/support/needs.cpp); a single test in a program that does
// not need the tool otherwise starts with HART_SKIP_WITHOUT("tshark").
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace hart::test {

inline bool OnPath(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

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

// Why a test needing `needs` ("tmux pty") cannot run here; "" when it can.
inline std::string Missing(const std::string& needs) {
  std::istringstream words(needs);
  std::string need;
  while (words >> need) {
    if (need == "pty") {
      if (!PseudoTerminals()) return "no pseudo-terminal can be opened here";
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
