/*
 * Each operation goes to the wrapped port, and the observer hears of an opening only once it has
 * succeeded. Bytes are reported as received inside Read, which PurgeInput also uses for its
 * draining. Both purges and Close end the observer's current receive.
 */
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

void TracedProbePort::PurgeInput() {
  // What is about to be discarded came over the line too: it is taken and
  // recorded first.
  uint8_t bytes[256];
  uint8_t errors[256];
  for (size_t queued = inner_.QueuedBytes(); queued > 0; queued = inner_.QueuedBytes()) {
    // An empty read ends the draining; a queue that reports bytes but delivers none would
    // otherwise keep it looping.
    if (Read(bytes, errors, queued < sizeof bytes ? queued : sizeof bytes) == 0) break;
  }
  inner_.PurgeInput();
  observer_.ReceiveEnded();
}

size_t TracedProbePort::Read(uint8_t* buffer, uint8_t* lineErrors, size_t count) {
  const size_t got = inner_.Read(buffer, lineErrors, count);
  if (got == 0) return 0;
  // One clock reading stamps the whole batch.
  const uint64_t nowUs = nowUs_();
  for (size_t i = 0; i < got && i < count; ++i) observer_.Received(buffer[i], lineErrors[i], nowUs);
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
