#include "hartsim/line_server.h"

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
    Send(reply, endUs + turnaroundUs);
  }
}

void LineServer::Send(const std::vector<uint8_t>& frame, uint64_t startUs) {
  if (observer_) observer_->Sent(frame.data(), frame.size(), startUs);
  // Each character is written when its last bit would have left the
  // instrument, the moment it has wholly arrived on a real line.
  for (size_t k = 0; k < frame.size(); ++k) {
    pending_.push_back(Outgoing{frame[k], startUs + WireTimeUs(k + 1)});
  }
  replyEndUs_ = startUs + WireTimeUs(frame.size());
}

uint64_t LineServer::NextBurstStartUs() const {
  const uint64_t dueUs = loop_.NextBurstDueUs();
  if (dueUs == kNoBurst) return kNever;
  return BurstStartUs(dueUs, burstCount_ > 0 ? lineEndUs_ : 0, replyEndUs_);
}

void LineServer::QueueBursts(uint64_t nowUs) {
  std::vector<uint8_t> frame;
  for (;;) {
    const uint64_t startUs = NextBurstStartUs();
    if (startUs > nowUs) return;
    if (!loop_.TakeBurst(startUs, frame)) return;
    ++bursts_;
    Send(frame, startUs);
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
  if (!pending_.empty()) return pending_.front().dueUs;
  const uint64_t burstUs = NextBurstStartUs();
  // A burst's first character is written once it has wholly gone out.
  return burstUs == kNever ? kNever : burstUs + WireTimeUs(1);
}

void LineServer::TakeDue(uint64_t nowUs, std::vector<uint8_t>& out) {
  QueueBursts(nowUs);
  while (!pending_.empty() && pending_.front().dueUs <= nowUs) {
    out.push_back(pending_.front().byte);
    pending_.pop_front();
  }
}

}  // namespace hart::sim
