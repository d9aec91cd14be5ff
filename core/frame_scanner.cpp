/*
 * Keeps the characters heard so far in held_ and cuts them into frames as they complete. Hear
 * first lets Quiet flush a frame that a silence has ended, then appends the new character and runs
 * Scan, which looks for a delimiter and has Take build the frame from there. Scan leaves an
 * unfinished frame at the front of held_, starting with its preambles, and Quiet depends on that
 * layout. The silence is measured from the last held character, so the caller's times must come
 * from one clock.
 */
#include "core/frame_scanner.h"

#include <algorithm>
#include <cstdint>

namespace hart {
namespace {

bool IsDelimiter(uint8_t byte) {
  switch (byte) {
    case kShortRequestDelimiter:
    case kLongRequestDelimiter:
    case kShortReplyDelimiter:
    case kLongReplyDelimiter:
    case kShortBurstDelimiter:
    case kLongBurstDelimiter:
      return true;
    default:
      return false;
  }
}

// Short and long forms share their low three bits: 0x02 and 0x82 both give 2. Anything but 2 and 6
// counts as a burst, so callers pass only bytes that IsDelimiter accepted.
HeardFrame::Kind KindOf(uint8_t delimiter) {
  switch (delimiter & 0x07) {
    case 2:
      return HeardFrame::Kind::kRequest;
    case 6:
      return HeardFrame::Kind::kReply;
    default:
      return HeardFrame::Kind::kBurst;
  }
}

}  // namespace

bool FrameScanner::Take(size_t at, HeardFrame& frame) const {
  const uint8_t delimiter = held_[at].byte;
  const size_t addressSize = AddressSizeOf(delimiter);
  const size_t countAt = at + ByteCountOffset(delimiter);
  // The byte count has to be held before the frame's length can be worked out, so completeness is
  // tested twice, and frame stays untouched until both tests pass.
  if (countAt >= held_.size()) return false;
  const uint8_t byteCount = held_[countAt].byte;
  const size_t checkAt = at + FrameLengthFor(delimiter, byteCount) - 1;
  if (checkAt >= held_.size()) return false;

  frame = HeardFrame{};
  frame.kind = KindOf(delimiter);
  frame.delimiter = delimiter;
  size_t p = at;
  while (p > 0 && held_[p - 1].byte == kPreamble && (held_[p - 1].status & kLineErrorMask) == 0) {
    --p;
    ++frame.preambles;
  }
  frame.addressSize = addressSize;
  for (size_t i = 0; i < addressSize; ++i) frame.address[i] = held_[at + 1 + i].byte;
  frame.command = held_[at + 1 + addressSize].byte;
  frame.byteCount = byteCount;
  for (size_t i = countAt + 1; i < checkAt; ++i) frame.body.push_back(held_[i].byte);
  // The check byte is the XOR of everything before it from the delimiter on, so a sound frame XORs
  // to 0 with it included: 02 80 00 00 82 gives 82 after four bytes, then 0.
  uint8_t check = 0, errors = 0;
  for (size_t i = at; i <= checkAt; ++i) {
    check ^= held_[i].byte;
    errors |= held_[i].status & kLineErrorMask;
  }
  if (errors != 0) {
    frame.damage = HeardFrame::Damage::kLineError;
  } else if (check != 0) {
    frame.damage = HeardFrame::Damage::kCheckByte;
  }
  frame.startUs = held_[at].atUs;
  frame.endUs = held_[checkAt].atUs;
  return true;
}

void FrameScanner::Scan(std::vector<HeardFrame>& out) {
  for (;;) {
    // The first delimiter after two clean preambles.
    size_t at = 2;
    // Starting at 2 keeps at - 2 in range. The delimiter's own line status is not tested here;
    // Take reports it as a line error.
    for (; at < held_.size(); ++at) {
      const Heard& a = held_[at - 2];
      const Heard& b = held_[at - 1];
      if (a.byte == kPreamble && b.byte == kPreamble &&
          ((a.status | b.status) & kLineErrorMask) == 0 && IsDelimiter(held_[at].byte)) {
        break;
      }
    }
    if (at >= held_.size()) {
      // Nothing starts a frame: keep only the preambles at the end, which
      // may lead to one (as many as a frame may have).
      constexpr size_t kMostPreambles = 32;
      size_t keep = 0;
      while (keep < held_.size() && keep < kMostPreambles &&
             held_[held_.size() - 1 - keep].byte == kPreamble) {
        ++keep;
      }
      while (held_.size() > keep) held_.pop_front();
      return;
    }
    HeardFrame frame;
    if (!Take(at, frame)) {
      // Unfinished: what lies before its preambles can go.
      size_t first = at - 2;
      while (first > 0 && held_[first - 1].byte == kPreamble) --first;
      held_.erase(held_.begin(), held_.begin() + static_cast<long>(first));
      return;
    }
    const size_t end = at + FrameLengthFor(frame.delimiter, frame.byteCount);
    // A damaged frame may have swallowed the start of a real one: look
    // again from just after its delimiter. A sound one is used up whole.
    const size_t used = frame.damage == HeardFrame::Damage::kNone ? end : at + 1;
    out.push_back(std::move(frame));
    // At least three characters go on each pass, as `at` is 2 or more, so the loop comes to an
    // end.
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(used));
  }
}

std::vector<HeardFrame> FrameScanner::Hear(uint8_t byte, uint8_t lineStatus, uint64_t nowUs) {
  // This comes before the push, since the new character would become the last one held and hide
  // the silence before it.
  std::vector<HeardFrame> out = Quiet(nowUs);
  held_.push_back(Heard{byte, lineStatus, nowUs});
  Scan(out);
  return out;
}

uint64_t FrameScanner::NextQuietUs() const {
  // Only an unfinished frame waits for the silence to end it.
  if (held_.size() < 3) return UINT64_MAX;
  return held_.back().atUs + kGapUs;
}

std::vector<HeardFrame> FrameScanner::Quiet(uint64_t nowUs) {
  std::vector<HeardFrame> out;
  if (held_.size() < 3 || nowUs < held_.back().atUs + kGapUs) return out;
  // What is held begins with the preambles of an unfinished frame.
  size_t at = 0;
  while (at < held_.size() && !IsDelimiter(held_[at].byte)) ++at;
  if (at >= 2 && at < held_.size()) {
    HeardFrame frame;
    frame.kind = KindOf(held_[at].byte);
    frame.delimiter = held_[at].byte;
    frame.preambles = at;
    frame.addressSize = AddressSizeOf(frame.delimiter);
    // The frame may stop anywhere, so each index is checked; what did not arrive keeps its zero
    // default.
    for (size_t i = 0; i < frame.addressSize && at + 1 + i < held_.size(); ++i) {
      frame.address[i] = held_[at + 1 + i].byte;
    }
    const size_t commandAt = at + 1 + frame.addressSize;
    if (commandAt < held_.size()) frame.command = held_[commandAt].byte;
    if (commandAt + 1 < held_.size()) frame.byteCount = held_[commandAt + 1].byte;
    for (size_t i = commandAt + 2; i < held_.size(); ++i) frame.body.push_back(held_[i].byte);
    frame.damage = HeardFrame::Damage::kCutShort;
    frame.startUs = held_[at].atUs;
    frame.endUs = held_.back().atUs;
    out.push_back(std::move(frame));
  }
  held_.clear();
  return out;
}

}  // namespace hart
