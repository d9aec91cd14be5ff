#include "link/poll.h"

#include <algorithm>

#include "core/frame.h"
#include "core/response_codes.h"
#include "core/status_codes.h"
#include "platform/signals.h"

namespace hart {
namespace {

// Bit 1 of the command 0 flags: the instrument needs its EEPROM burnt.
constexpr uint8_t kFlagNeedsEeBurn = 0x02;
constexpr uint8_t kExpansionCode = 254;
// Command 0 data as a revision 5 instrument gives them (byte count 14);
// later revisions append data and keep bytes 0-11 where they are. Byte
// count 12 is allowed too, but its ten data bytes stop short of the device
// identification number.
constexpr uint8_t kIdentityByteCount = 2 + kCommand0DataLength;
constexpr uint8_t kShortIdentityByteCount = 12;
// Data byte 8 of the command 0 reply: the flags.
constexpr size_t kFlagsAt = 8;

}  // namespace

FrameVerdict SearchVerdict(SearchFault fault) {
  switch (fault) {
    case SearchFault::kNone:
      return {true, ""};
    case SearchFault::kNoStartDelimiter:
      return {false, "no or bad start delimiter"};
    case SearchFault::kTooShort:
      return {false, "received message too short"};
    case SearchFault::kAddressEcho:
      return {false, "echoed address does not match"};
    case SearchFault::kCommandEcho:
      return {false, "echoed command does not match"};
    case SearchFault::kCommunicationError:
      return {false, "the instrument reports a communication error"};
    case SearchFault::kCommandError:
      return {false, "the instrument reports a command error"};
    case SearchFault::kByteCount:
      return {false, "byte count wrong"};
    case SearchFault::kNoExpansionCode:
      return {false, "continuation byte (254) missing"};
    case SearchFault::kNeedsEeBurn:
      return {false, "the instrument requires EE burn"};
    case SearchFault::kChecksum:
      return {false, "check byte wrong"};
    case SearchFault::kParity:
      return {false, "line error on a character of the frame"};
  }
  return {false, ""};
}

SearchFault JudgeSearchReply(const Received& received, uint8_t address, SearchReply& taken) {
  const uint8_t* rx = received.data;
  // As much as a search keeps of a reply (a transaction takes no more).
  const size_t n = std::min(received.Characters(), kFrameBufferBytes);
  const long found = FindReply(rx, n, kShortReplyDelimiter);
  if (found < 0) return SearchFault::kNoStartDelimiter;
  const size_t d = static_cast<size_t>(found);
  if (d + 2 >= n) return SearchFault::kTooShort;
  if ((rx[d + 1] & static_cast<uint8_t>(~kBurstModeBit)) != ShortAddress(address)) {
    return SearchFault::kAddressEcho;
  }
  if (rx[d + 2] != 0) return SearchFault::kCommandEcho;
  if (d + 3 >= n) return SearchFault::kTooShort;
  const uint8_t byteCount = rx[d + 3];
  // Nothing is read beyond what was received.
  const size_t frameLength = FrameLengthFor(kShortReplyDelimiter, byteCount);
  if (d + frameLength > n) return SearchFault::kTooShort;
  // Below 2 the status bytes are not even in the frame.
  if (byteCount < 2) return SearchFault::kByteCount;
  taken.responseCode = rx[d + 4];
  taken.deviceStatus = rx[d + 5];
  if (KindOf(taken.responseCode) == ResponseKind::kCommunicationError) {
    return SearchFault::kCommunicationError;
  }
  // An error (busy, not implemented, access restricted...) means command 0
  // was not carried out: whatever data the reply holds are no identity.
  if (!ReplyCarriesData(taken.responseCode)) return SearchFault::kCommandError;
  if (byteCount < kIdentityByteCount && byteCount != kShortIdentityByteCount) {
    return SearchFault::kByteCount;
  }
  const uint8_t* data = rx + d + 6;
  if (data[0] != kExpansionCode) return SearchFault::kNoExpansionCode;
  if (byteCount >= kIdentityByteCount) {
    taken.device = IdentityFromCommand0(data);
    taken.hasIdentity = true;
  }
  if (data[kFlagsAt] & kFlagNeedsEeBurn) return SearchFault::kNeedsEeBurn;
  if (ComputeChecksum(rx + d, frameLength) != 0) return SearchFault::kChecksum;
  if (CollectLineErrors(received.status + d, frameLength) != 0) return SearchFault::kParity;
  // An intact reply of byte count 12 still carries no whole device
  // identification number, so there is nothing to address the instrument by.
  if (byteCount < kIdentityByteCount) return SearchFault::kByteCount;
  return SearchFault::kNone;
}

PollResult PollAddress(Transport& transport, TransactWatch& watch, uint8_t preambles,
                       uint8_t address, PollObserver& observer, int attempts) {
  PollResult result;
  uint8_t request[kFrameBufferBytes];
  const size_t frameLength =
      BuildShortRequest(request, sizeof request, preambles, address, 0, nullptr, 0);
  // Where nobody is, nobody answers: the transport waits for a probe's
  // reply as long as its far end takes, and repeats it as it needs to.
  const int tries = std::min(attempts, transport.ProbeAttempts(attempts));
  for (int attempt = 1; attempt <= tries; ++attempt) {
    // A program asked to end polls no more, whatever carries the frames.
    if (Ending()) break;
    observer.Trying(address, attempt);
    const Received got = transport.Probe(request, static_cast<uint8_t>(frameLength), watch);
    if (LinkPortFailed(got.link)) {
      result.portFailed = true;
      break;
    }
    if (LinkNoUsableReply(got.link)) continue;
    SearchReply taken;
    const SearchFault fault = JudgeSearchReply(got, address, taken);
    transport.ReplyJudged(SearchVerdict(fault));
    if (fault != SearchFault::kNone) {
      observer.Refused(address, fault);
      continue;
    }
    // The reply passed every test, so its frame lies whole in what came.
    const size_t characters = std::min(got.Characters(), kFrameBufferBytes);
    const size_t d = static_cast<size_t>(FindReply(got.data, characters, kShortReplyDelimiter));
    result.found = true;
    result.link = got.link;
    result.characters = characters;
    std::copy(got.data, got.data + characters, result.reply.begin());
    result.dataOffset = d + 6;
    result.dataLength = size_t{got.data[d + 3]} - 2;
    result.responseCode = taken.responseCode;
    result.deviceStatus = taken.deviceStatus;
    result.device = taken.device;
    return result;
  }
  return result;
}

}  // namespace hart
