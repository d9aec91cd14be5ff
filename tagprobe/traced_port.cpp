#include "tagprobe/traced_port.h"

namespace hart {

bool TracedProbePort::Open(const std::string& name) {
  if (!inner_.Open(name)) return false;
  observer_.LineOpened(name);
  return true;
}

void TracedProbePort::Purge() {
  inner_.Purge();
  observer_.ReceiveEnded();
}

size_t TracedProbePort::Read(uint8_t* buffer, size_t count) {
  const size_t got = inner_.Read(buffer, count);
  if (got == 0) return 0;
  const uint64_t nowUs = nowUs_();
  // The port layer has no per-character line status: every byte is clean.
  for (size_t i = 0; i < got && i < count; ++i) observer_.Received(buffer[i], 0, nowUs);
  return got;
}

void TracedProbePort::Write(const uint8_t* bytes, size_t count) {
  observer_.Sent(bytes, count, nowUs_());
  inner_.Write(bytes, count);
}

void TracedProbePort::Close() {
  observer_.ReceiveEnded();
  inner_.Close();
}

}  // namespace hart
