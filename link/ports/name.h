// The names of the ways to the instruments, as a user writes them after
// --port: a serial device ("/dev/ttyUSB0"), the built-in simulated loop
// ("sim"), or a HART-IP server (hartip://HOST[:PORT][/CARD/CHANNEL],
// hartip+udp://..., link/hartip/url.h). A name is read once, here, with
// every check; what it names is opened by the port factory
// (link/ports/factory.h).
#pragma once

#include <string>

#include "link/hartip/url.h"

namespace hart {

// The name of the built-in simulated loop.
inline constexpr const char* kSimulatedLoopName = "sim";

struct PortName {
  enum class Kind { kSerial, kSimulated, kHartIp };
  Kind kind = Kind::kSerial;
  std::string name;      // as the user wrote it
  HartIpAddress hartIp;  // kHartIp
};

// Reads a port name. False, with what is wrong in `whyNot`, for a HART-IP
// name that is not well formed; any other name is a serial device path.
bool ReadPortName(const std::string& text, PortName& port, std::string& whyNot);

// A serial device, by its path (a port this machine reports).
PortName SerialPortName(const std::string& path);

}  // namespace hart
