#include "hartsim/frame_responder.h"

#include <algorithm>

#include "core/frame.h"
#include "hartsim/line_server.h"

namespace hart::sim {
namespace {

// Preambles put before a frame from the network: what a gateway's modem
// sends, and more than the two an instrument's receiver needs.
constexpr size_t kPduPreambles = 5;

}  // namespace

bool IsWholeRequestFrame(const uint8_t* frame, size_t length) {
  if (length == 0) return false;
  if (frame[0] != kShortRequestDelimiter && frame[0] != kLongRequestDelimiter) return false;
  return FrameLengthByCount(frame, length) == length;
}

bool LoopResponder::Answer(const uint8_t* frame, size_t length, uint64_t nowUs,
                           std::vector<uint8_t>& reply, uint32_t& turnaroundUs) {
  // Every instrument hears every character of the frame, preambles first,
  // so each stays in step whether or not it is the one addressed.
  bool answered = false;
  std::vector<uint8_t> heard;
  for (size_t i = 0; i < kPduPreambles + length; ++i) {
    const uint8_t byte = i < kPduPreambles ? kPreamble : frame[i - kPduPreambles];
    if (observer_) observer_->Received(byte, 0, nowUs);
    uint32_t pauseUs = 0;
    if (loop_->HearByte(byte, 0, nowUs, heard, pauseUs) && !answered) {
      answered = true;
      turnaroundUs = pauseUs;
      reply = heard;
    }
  }
  if (observer_) observer_->ReceiveEnded();
  if (!answered) return false;
  SpoilReply(reply, spoilCommand_);
  if (observer_) observer_->Sent(reply.data(), reply.size(), nowUs + turnaroundUs);
  size_t delimiter = 0;
  while (delimiter < reply.size() && reply[delimiter] == kPreamble) ++delimiter;
  reply.erase(reply.begin(), reply.begin() + static_cast<long>(delimiter));
  return !reply.empty();
}

// A reply frame, delimiter to check byte, echoing the request's address and
// command.
std::vector<uint8_t> ReplyFrame(const uint8_t* request, size_t addressSize, uint8_t rc,
                                uint8_t status, const std::vector<uint8_t>& data) {
  // Sized first and filled in place: the frame's layout is fixed by the
  // address and the data.
  std::vector<uint8_t> reply(1 + addressSize + 4 + data.size() + 1);
  reply[0] = request[0] == kLongRequestDelimiter ? kLongReplyDelimiter : kShortReplyDelimiter;
  std::copy(request + 1, request + 1 + addressSize, reply.begin() + 1);
  size_t at = 1 + addressSize;
  reply[at++] = request[1 + addressSize];
  reply[at++] = static_cast<uint8_t>(2 + data.size());
  reply[at++] = rc;
  reply[at++] = status;
  std::copy(data.begin(), data.end(), reply.begin() + static_cast<long>(at));
  reply.back() = ComputeChecksum(reply.data(), reply.size() - 1);
  return reply;
}

}  // namespace hart::sim
