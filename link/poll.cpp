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

SearchFault JudgeSearchReply(MasterSession& session, uint8_t address, size_t characters) {
  const uint8_t* rx = session.rxData;
  const size_t n = std::min(characters, sizeof session.rxData);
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
  // Delimiter, address, command, byte count, the counted bytes, check byte:
  // nothing is read beyond what was received.
  const size_t frameLength = FrameLengthFor(kShortReplyDelimiter, byteCount);
  if (d + frameLength > n) return SearchFault::kTooShort;
  // Below 2 the status bytes are not even in the frame.
  if (byteCount < 2) return SearchFault::kByteCount;
  session.responseCode = rx[d + 4];
  session.deviceStatus = rx[d + 5];
  if (KindOf(session.responseCode) == ResponseKind::kCommunicationError) {
    return SearchFault::kCommunicationError;
  }
  // An error (busy, not implemented, access restricted...) means command 0
  // was not carried out: whatever data the reply holds are no identity.
  if (!ReplyCarriesData(session.responseCode)) return SearchFault::kCommandError;
  if (byteCount < kIdentityByteCount && byteCount != kShortIdentityByteCount) {
    return SearchFault::kByteCount;
  }
  const uint8_t* data = rx + d + 6;
  if (data[0] != kExpansionCode) return SearchFault::kNoExpansionCode;
  if (byteCount >= kIdentityByteCount) session.device = IdentityFromCommand0(data);
  if (data[kFlagsAt] & kFlagNeedsEeBurn) return SearchFault::kNeedsEeBurn;
  if (ComputeChecksum(rx + d, frameLength) != 0) return SearchFault::kChecksum;
  if (CollectLineErrors(session.rxStatus + d, frameLength) != 0) return SearchFault::kParity;
  // An intact reply of byte count 12 still carries no whole device
  // identification number, so there is nothing to address the instrument by.
  if (byteCount < kIdentityByteCount) return SearchFault::kByteCount;
  return SearchFault::kNone;
}

PollResult PollAddress(MasterSession& session, Transport& transport, TransactWatch& watch,
                       uint8_t preambles, uint8_t address, PollObserver& observer, int attempts) {
  PollResult result;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // A program asked to end polls no more, whatever carries the frames.
    if (Ending()) break;
    observer.Trying(address, attempt);
    const size_t frameLength = BuildShortRequest(session.txFrame, sizeof session.txFrame, preambles,
                                                 address, 0, nullptr, 0);
    const LinkResult r = transport.Transact(session, static_cast<uint8_t>(frameLength), watch);
    if (LinkNoUsableReply(r)) continue;
    const size_t characters = std::min<size_t>(LinkCharacters(r), kSearchReplyBytes);
    const SearchFault fault = JudgeSearchReply(session, address, characters);
    transport.ReplyJudged(session, SearchVerdict(fault));
    if (fault != SearchFault::kNone) {
      observer.Refused(address, fault);
      continue;
    }
    // The reply passed every test, so its frame lies whole in what came.
    const size_t d =
        static_cast<size_t>(FindReply(session.rxData, characters, kShortReplyDelimiter));
    result.found = true;
    result.link = r;
    result.characters = characters;
    result.dataOffset = d + 6;
    result.dataLength = size_t{session.rxData[d + 3]} - 2;
    return result;
  }
  return result;
}

}  // namespace hart
