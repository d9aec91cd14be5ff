#include "sim/line_server.h"

#include <algorithm>

#include "core/frame.h"

namespace hart::sim {

void LineServer::Receive(const uint8_t* bytes, size_t count, uint64_t nowUs) {
  std::vector<uint8_t> reply;
  for (size_t i = 0; i < count; ++i) {
    if (burstCount_ == 0 || nowUs >= lineEndUs_) {
      // The line was idle: a new burst starts now.
      if (observer_ && burstCount_ > 0) observer_->ReceiveEnded();
      burstStartUs_ = nowUs;
      burstCount_ = 0;
    }
    if (observer_) observer_->Received(bytes[i], 0, burstStartUs_ + WireTimeUs(burstCount_));
    // A device can deliver bytes far faster than 1200 baud. What would still
    // be on the line more than a receive buffer's worth of characters from
    // now is lost, as in a receiver overrun; otherwise a flood would put the
    // modelled line hours ahead of real time and leave the instruments deaf.
    if (lineEndUs_ > nowUs + WireTimeUs(kMaxCharactersAhead)) continue;
    const uint64_t endUs = burstStartUs_ + WireTimeUs(++burstCount_);
    lineEndUs_ = endUs;
    // The instruments' modems are half duplex: while one of them sends a
    // reply, nothing else on the line is heard.
    if (endUs <= replyEndUs_) continue;
    uint32_t turnaroundUs = 0;
    if (!loop_.HearByte(bytes[i], 0, endUs, reply, turnaroundUs)) continue;
    ++replies_;
    SpoilReply(reply, spoilCommand_);
    const uint64_t startUs = endUs + turnaroundUs;
    if (observer_) observer_->Sent(reply.data(), reply.size(), startUs);
    // Each character is written when its last bit would have left the
    // instrument, the moment it has wholly arrived on a real line.
    for (size_t k = 0; k < reply.size(); ++k) {
      pending_.push_back(Outgoing{reply[k], startUs + WireTimeUs(k + 1)});
    }
    replyEndUs_ = startUs + WireTimeUs(reply.size());
  }
}

void SpoilReply(std::vector<uint8_t>& reply, int command) {
  if (command < 0) return;
  size_t d = 0;
  while (d < reply.size() && reply[d] == kPreamble) ++d;
  if (d >= reply.size()) return;
  const size_t addressSize = (reply[d] & 0x80) != 0 ? kLongAddressSize : kShortAddressSize;
  const size_t commandAt = d + 1 + addressSize;
  if (commandAt >= reply.size() || reply[commandAt] != command) return;
  const size_t responseCodeAt = commandAt + 2;
  const size_t firstDataAt = responseCodeAt + 2;
  // The last byte is the check byte, which stays as it was.
  const size_t at = firstDataAt + 1 < reply.size() ? firstDataAt : responseCodeAt;
  if (at + 1 < reply.size()) reply[at] ^= 0x04;
}

uint64_t LineServer::NextDueUs() const {
  return pending_.empty() ? kNever : pending_.front().dueUs;
}

void LineServer::TakeDue(uint64_t nowUs, std::vector<uint8_t>& out) {
  while (!pending_.empty() && pending_.front().dueUs <= nowUs) {
    out.push_back(pending_.front().byte);
    pending_.pop_front();
  }
}

}  // namespace hart::sim
