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
bool LongerThanCanBeTaken(const Received& got, size_t n, size_t delimiter, const uint8_t* address,
                          uint8_t command, ReplyCheck check) {
  if (check == ReplyCheck::kBadByteCount) {
    // Refused for the caller's room: judged again as a frame of any length.
    check = CheckReply(got.data, got.status, n, delimiter, address, kLongAddressSize, command,
                       kMaxReplyData, nullptr);
    if (check == ReplyCheck::kOk) return true;
  }
  return check == ReplyCheck::kCutShort && LinkOutcome(got.link) == kLinkCapped &&
         (CollectLineErrors(got.status + delimiter, n - delimiter) & kLineErrorMask) == 0;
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

ExchangeResult ExchangeCommand(const LinkContext& link, const uint8_t* requestData,
                               uint8_t requestLength, uint8_t* reply, uint8_t replyCapacity,
                               const DeviceIdentity& device, uint8_t command, LongerReply longer) {
  uint8_t address[kLongAddressSize];
  LongAddress(device, address);
  uint8_t txFrame[kFrameBufferBytes];
  const size_t frameLength =
      BuildLongRequest(txFrame, sizeof txFrame, RequestPreambles(device.preambleCount), address,
                       command, requestData, requestLength);
  // A request that does not fit the transmit buffer cannot be sent at all.
  if (frameLength == 0) return ExchangeResult(kExchangeFailed);

  const int attempts = link.probe
                           ? std::min(link.attempts, link.transport.ProbeAttempts(link.attempts))
                           : link.attempts;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // A program asked to end sends nothing more (unless the end is held for
    // this exchange).
    if (Ending()) return ExchangeResult(kExchangeFailed);
    if (link.display.KeyWaiting()) return ExchangeResult(kExchangeKeyWaiting);
    link.display.ShowAttempt(attempt);

    const uint8_t length = static_cast<uint8_t>(frameLength);
    const Received got = link.probe ? link.transport.Probe(txFrame, length, link.display)
                                    : link.transport.Transact(txFrame, length, link.display);
    if (LinkPortFailed(got.link)) break;
    if (LinkNoUsableReply(got.link)) continue;
    const size_t n = got.Characters();

    if (link.display.ShowsReceivedBytes()) {
      char line[3 * 255 + 1];
      FormatReceivedBytes(got.data, n, line);
      link.display.ShowReceivedBytes(line);
      link.display.Pause(kReceivedBytesPauseMs);
    }

    const long delimiter = FindReply(got.data, n, kLongReplyDelimiter);
    if (delimiter < 0) {
      link.transport.ReplyJudged(VerdictOf(ReplyCheck::kNotFound));
      continue;
    }
    // The whole frame is checked, however long; what the caller has no room
    // for is cut afterwards, unless it wants the reply whole.
    const size_t acceptedLength = longer == LongerReply::kRefuse ? replyCapacity : kMaxReplyData;
    ResponseFrame layout;
    const ReplyCheck check =
        CheckReply(got.data, got.status, n, static_cast<size_t>(delimiter), address,
                   kLongAddressSize, command, acceptedLength, &layout);
    if (check != ReplyCheck::kOk &&
        LongerThanCanBeTaken(got, n, static_cast<size_t>(delimiter), address, command, check)) {
      link.transport.ReplyJudged(FrameVerdict{false, kLongerReplyVerdict});
      return ExchangeResult(kExchangeReplyTooLong);
    }
    link.transport.ReplyJudged(VerdictOf(check));
    if (check != ReplyCheck::kOk) continue;
    // Only a frame that passed every check gives status bytes and data.
    const size_t taken = std::min<size_t>(layout.dataLength, replyCapacity);
    if (taken > 0) std::memcpy(reply, got.data + layout.dataOffset, taken);
    return ExchangeResult(static_cast<uint16_t>(taken * 256), layout.responseCode,
                          layout.deviceStatus);
  }
  return ExchangeResult(kExchangeFailed);
}

}  // namespace hart
