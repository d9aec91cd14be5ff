#include "link/exchange.h"

#include <algorithm>
#include <cstring>

#include "platform/signals.h"

namespace hart {

namespace {

constexpr uint32_t kReceivedBytesPauseMs = 1000;
constexpr const char* kLongerReplyVerdict = "longer than can be taken; not asked again";
// The most data a byte count can announce.
constexpr size_t kMaxReplyData = 255 - 2;

// Whether a reply that failed the checks is the instrument's answer all the
// same, only longer than can be taken: its frame begins as the answer to
// this request (address and command echoed, no character flagged) and
// either its byte count reaches past what the receive room held while more
// was still waiting, or it is a whole, sound frame with more data than a
// caller who wants the reply whole has room for. Asking again would bring
// the same reply, and have the instrument carry out the command again.
bool LongerThanCanBeTaken(const MasterSession& session, size_t n, LinkResult r, size_t delimiter,
                          const uint8_t* address, uint8_t command, ReplyCheck check) {
  if (check == ReplyCheck::kBadByteCount) {
    // Refused for the caller's room: judged again as a frame of any length.
    check = CheckReply(session.rxData, session.rxStatus, n, delimiter, address, kLongAddressSize,
                       command, kMaxReplyData, nullptr);
    if (check == ReplyCheck::kOk) return true;
  }
  return check == ReplyCheck::kCutShort && LinkOutcome(r) == kLinkCapped &&
         (CollectLineErrors(session.rxStatus + delimiter, n - delimiter) & kLineErrorMask) == 0;
}

}  // namespace

bool UnattendedDisplay::KeyWaiting() { return Ending(); }

void FormatReceivedBytes(const uint8_t* bytes, size_t count, char* out) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t at = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    if (b >= 0x10) out[at++] = kHex[b >> 4];
    out[at++] = kHex[b & 0x0F];
    out[at++] = ' ';
  }
  out[at] = '\0';
}

uint16_t ExchangeCommand(MasterSession& session, const LinkContext& link,
                         const uint8_t* requestData, uint8_t requestLength, uint8_t* reply,
                         uint8_t replyCapacity, const DeviceIdentity& device, uint8_t command,
                         LongerReply longer) {
  session.responseCode = 0;
  session.deviceStatus = 0;

  uint8_t address[kLongAddressSize];
  LongAddress(device, address);
  const size_t frameLength = BuildLongRequest(session.txFrame, sizeof session.txFrame,
                                              RequestPreambles(device.preambleCount), address,
                                              command, requestData, requestLength);
  // A request that does not fit the transmit buffer cannot be sent at all.
  if (frameLength == 0) return kExchangeFailed;

  for (int attempt = 1; attempt <= link.attempts; ++attempt) {
    // A program asked to end sends nothing more (unless the end is held for
    // this exchange).
    if (Ending()) return kExchangeFailed;
    if (link.display.KeyWaiting()) return kExchangeKeyWaiting;
    link.display.ShowAttempt(attempt);

    const LinkResult r =
        link.transport.Transact(session, static_cast<uint8_t>(frameLength), link.display);
    if (LinkNoUsableReply(r)) continue;
    const size_t n = std::min<size_t>(LinkCharacters(r), sizeof session.rxData);

    if (session.showReceivedBytes == 1) {
      char line[3 * kFrameBufferBytes + 1];
      FormatReceivedBytes(session.rxData, n, line);
      link.display.ShowReceivedBytes(line);
      link.display.Pause(kReceivedBytesPauseMs);
    }

    const long delimiter = FindReply(session.rxData, n, kLongReplyDelimiter);
    if (delimiter < 0) {
      link.transport.ReplyJudged(session, VerdictOf(ReplyCheck::kNotFound));
      continue;
    }
    // The whole frame is checked, however long; what the caller has no room
    // for is cut afterwards, unless it wants the reply whole.
    const size_t acceptedLength = longer == LongerReply::kRefuse ? replyCapacity : kMaxReplyData;
    ResponseFrame layout;
    const ReplyCheck check =
        CheckReply(session.rxData, session.rxStatus, n, static_cast<size_t>(delimiter), address,
                   kLongAddressSize, command, acceptedLength, &layout);
    if (check != ReplyCheck::kOk &&
        LongerThanCanBeTaken(session, n, r, static_cast<size_t>(delimiter), address, command,
                             check)) {
      link.transport.ReplyJudged(session, FrameVerdict{false, kLongerReplyVerdict});
      return kExchangeReplyTooLong;
    }
    link.transport.ReplyJudged(session, VerdictOf(check));
    if (check != ReplyCheck::kOk) continue;
    // Only a frame that passed every check gives status bytes and data.
    session.responseCode = layout.responseCode;
    session.deviceStatus = layout.deviceStatus;
    const size_t taken = std::min<size_t>(layout.dataLength, replyCapacity);
    if (taken > 0) std::memcpy(reply, session.rxData + layout.dataOffset, taken);
    return static_cast<uint16_t>(taken * 256);
  }
  return kExchangeFailed;
}

}  // namespace hart
