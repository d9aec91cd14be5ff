/*
 * Turns a request-and-answer transport into a port that is read like a serial line. Write runs one
 * whole transaction and queues the answer's characters with their line error bits; Read then hands
 * them out in order without touching the transport. Open must succeed first.
 */
#include "tagprobe/link/transport_port.h"

#include <algorithm>
#include <cstdio>

#include "core/frame.h"
#include "platform/signals.h"

namespace hart {

bool TransportProbePort::Watch::KeyWaiting() { return Ending(); }

void TransportProbePort::Watch::LinkWarning(const std::string& warning) {
  std::fprintf(stderr, "tagprobe: %s\n", warning.c_str());
}

TransportProbePort::~TransportProbePort() { Close(); }

bool TransportProbePort::Open(const std::string& /*name*/) {
  open_ = transport_->Connect(watch_);
  // Close does nothing while open_ is false, so a failed connect is cleaned up here.
  if (!open_) transport_->Close();
  return open_;
}

size_t TransportProbePort::Read(uint8_t* buffer, uint8_t* lineErrors, size_t count) {
  // With 10 characters queued and a count of 4, 4 are taken and 6 stay for the next call.
  const size_t n = std::min(count, queued_.size());
  for (size_t i = 0; i < n; ++i) {
    buffer[i] = queued_.front().data;
    lineErrors[i] = queued_.front().lineErrors;
    queued_.pop_front();
  }
  return n;
}

void TransportProbePort::Write(const uint8_t* bytes, size_t count) {
  // The requests are 10 and 14 bytes; a frame longer than a transaction
  // takes is not sent.
  if (count > kFrameBufferBytes) return;
  const Received got = transport_->Transact(bytes, static_cast<uint8_t>(count), watch_);
  for (size_t i = 0; i < got.Characters(); ++i) {
    queued_.push_back(Character{got.data[i], static_cast<uint8_t>(got.status[i] & kLineErrorMask)});
  }
}

void TransportProbePort::Close() {
  if (!open_) return;
  open_ = false;
  transport_->Close();
}

}  // namespace hart
