/*
 * Sorts a name by exact match, then by URL form; the rest keeps PortName's default kind, serial,
 * with its path unchecked.
 */
#include "link/ports/name.h"

namespace hart {

bool ReadPortName(const std::string& text, PortName& port, std::string& whyNot) {
  port = PortName{};
  port.name = text;
  if (text == kSimulatedLoopName) {
    port.kind = PortName::Kind::kSimulated;
  } else if (IsHartIpUrl(text)) {
    port.kind = PortName::Kind::kHartIp;
    // On failure `port` already holds the name and the kind.
    return ParseHartIpUrl(text, port.hartIp, whyNot);
  }
  return true;
}

PortName SerialPortName(const std::string& path) {
  PortName port;
  port.name = path;
  return port;
}

}  // namespace hart
