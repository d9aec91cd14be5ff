// Ports read from names, as --port reads them, for tests that set options
// up by hand.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/ports/name.h"

namespace hart::testing {

inline std::vector<PortName> Named(const std::vector<std::string>& names) {
  std::vector<PortName> ports;
  for (const std::string& name : names) {
    std::string why;
    ports.emplace_back();
    EXPECT_TRUE(ReadPortName(name, ports.back(), why)) << why;
  }
  return ports;
}

}  // namespace hart::testing
