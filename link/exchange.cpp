#include "link/exchange.h"

#include <algorithm>
#include <cstring>

namespace hart {

namespace {

constexpr uint32_t kReceivedBytesPauseMs = 1000;

bool NoUsableReply(LinkResult r) {
  const uint8_t outcome = static_cast<uint8_t>(r & 0xFF);
  return outcome == kLinkNoReply || outcome == kLinkBusy;
}

}  // namespace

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
                         uint8_t replyCapacity, const DeviceIdentity& device, uint8_t command) {
  session.responseCode = 0;
  session.deviceStatus = 0;

  uint8_t address[kLongAddressSize];
  LongAddress(device, address);
  const size_t frameLength = BuildLongRequest(session.txFrame, sizeof session.txFrame,
                                              RequestPreambles(device.preambleCount), address,
                                              command, requestData, requestLength);
  // A request that does not fit the transmit buffer cannot be sent at all.
  if (frameLength == 0) return kExchangeFailed;

  for (int attempt = 1; attempt <= kExchangeAttempts; ++attempt) {
    if (link.display.KeyWaiting()) return kExchangeKeyWaiting;
    link.display.ShowAttempt(attempt);

    const LinkResult r =
        Transact(session, link.timing, link.clock, static_cast<uint8_t>(frameLength));
    if (NoUsableReply(r)) continue;
    const size_t n = std::min<size_t>(r / 256, sizeof session.rxData);

    if (session.showReceivedBytes == 1) {
      char line[3 * kFrameBufferBytes + 1];
      FormatReceivedBytes(session.rxData, n, line);
      link.display.ShowReceivedBytes(line);
      link.display.Pause(kReceivedBytesPauseMs);
    }

    const long delimiter = FindReply(session.rxData, n, kLongReplyDelimiter);
    if (delimiter < 0) {
      PortReplyJudged(session.port, VerdictOf(ReplyCheck::kNotFound));
      continue;
    }
    ResponseFrame layout;
    const ReplyCheck check =
        CheckReply(session.rxData, session.rxStatus, n, static_cast<size_t>(delimiter), address,
                   kLongAddressSize, command, replyCapacity, &layout);
    PortReplyJudged(session.port, VerdictOf(check));
    // The status bytes and the data are taken once the frame lies wholly
    // within what was received; the check byte and the line errors decide
    // afterwards whether they count.
    if (check != ReplyCheck::kOk && check != ReplyCheck::kBadChecksum &&
        check != ReplyCheck::kLineError) {
      continue;
    }
    session.responseCode = layout.responseCode;
    session.deviceStatus = layout.deviceStatus;
    if (layout.dataLength > 0) {
      std::memcpy(reply, session.rxData + layout.dataOffset, layout.dataLength);
    }
    if (check == ReplyCheck::kOk) return static_cast<uint16_t>(layout.dataLength * 256);
  }
  return kExchangeFailed;
}

}  // namespace hart
