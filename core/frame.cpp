#include "core/frame.h"

#include <cstring>

namespace hart {

// Reads up to data[11] without being told a length, so the caller must already know that 12 data
// bytes arrived. Bytes 0, 4 and 5 are not kept.
DeviceIdentity IdentityFromCommand0(const uint8_t* data) {
  DeviceIdentity id{};
  id.preambleCount = data[3];
  id.manufacturerId = data[1];
  id.deviceType = data[2];
  id.deviceId[0] = data[9];
  id.deviceId[1] = data[10];
  id.deviceId[2] = data[11];
  id.softwareRevision = data[6];
  id.hardwareRevision = data[7];
  id.flags = data[8];
  return id;
}

uint8_t ComputeChecksum(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum ^= bytes[i];
  return sum;
}

uint8_t CollectLineErrors(const uint8_t* flags, size_t count) {
  uint8_t all = 0;
  for (size_t i = 0; i < count; ++i) all |= flags[i];
  return all;
}

uint8_t ShortAddress(uint8_t pollingAddress) {
  // Nothing is masked here: a polling address of 64 would set the burst bit, which CheckReply
  // strips from the echo, so no reply could match.
  return static_cast<uint8_t>(kPrimaryMasterBit | pollingAddress);
}

void LongAddress(const DeviceIdentity& device, uint8_t address[kLongAddressSize]) {
  // Six bits of the manufacturer survive, because bits 7 and 6 are the master and burst bits: 0x4D
  // becomes 0x0D, then 0x8D.
  address[0] = static_cast<uint8_t>(kPrimaryMasterBit | (device.manufacturerId & 0x3F));
  address[1] = device.deviceType;
  address[2] = device.deviceId[0];
  address[3] = device.deviceId[1];
  address[4] = device.deviceId[2];
}

std::string LongAddressText(const DeviceIdentity& device) {
  uint8_t address[kLongAddressSize];
  LongAddress(device, address);
  address[0] &= static_cast<uint8_t>(~kPrimaryMasterBit);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : address) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

uint8_t RequestPreambles(uint8_t preambleCount) {
  return (preambleCount >= 5 && preambleCount <= 20) ? preambleCount : 20;
}

size_t BuildRequest(const RequestFrame& request, uint8_t* out, size_t capacity) {
  // The 3 stands for command, byte count and check byte: 20 preambles, a long address and no data
  // give 20 + 1 + 5 + 3 = 29.
  const size_t length =
      request.preambles + 1 + request.addressSize + 3 + size_t{request.dataLength};
  if (length > capacity) return 0;
  size_t i = 0;
  for (; i < request.preambles; ++i) out[i] = kPreamble;
  // The check byte covers the frame from here on, so the preambles stay out of it.
  const size_t start = i;
  out[i++] = request.delimiter;
  for (size_t a = 0; a < request.addressSize; ++a) out[i++] = request.address[a];
  out[i++] = request.command;
  out[i++] = request.dataLength;
  // The guard lets a request without data pass a null pointer, which memcpy must not be given even
  // for zero bytes.
  if (request.dataLength > 0) std::memcpy(out + i, request.data, request.dataLength);
  i += request.dataLength;
  out[i] = ComputeChecksum(out + start, i - start);
  return i + 1;
}

size_t BuildShortRequest(uint8_t* out, size_t capacity, uint8_t preambles, uint8_t pollingAddress,
                         uint8_t command, const uint8_t* data, uint8_t dataLength) {
  const uint8_t address = ShortAddress(pollingAddress);
  return BuildRequest(RequestFrame{preambles, kShortRequestDelimiter, &address, kShortAddressSize,
                                   command, data, dataLength},
                      out, capacity);
}

size_t BuildLongRequest(uint8_t* out, size_t capacity, uint8_t preambles,
                        const uint8_t address[kLongAddressSize], uint8_t command,
                        const uint8_t* data, uint8_t dataLength) {
  return BuildRequest(RequestFrame{preambles, kLongRequestDelimiter, address, kLongAddressSize,
                                   command, data, dataLength},
                      out, capacity);
}

long FindReply(const uint8_t* bytes, size_t count, uint8_t delimiter) {
  for (size_t d = 2; d < count; ++d) {
    if (bytes[d - 2] == kPreamble && bytes[d - 1] == kPreamble && bytes[d] == delimiter) {
      return static_cast<long>(d);
    }
  }
  return -1;
}

size_t FrameLengthByCount(const uint8_t* bytes, size_t count) {
  if (count == 0) return 0;
  const size_t byteCountAt = ByteCountOffset(bytes[0]);
  if (byteCountAt >= count) return 0;
  return FrameLengthFor(bytes[0], bytes[byteCountAt]);
}

LoneFrame CheckLoneFrame(const uint8_t* bytes, size_t count, uint8_t delimiter) {
  if (count == 0) return LoneFrame::kEmpty;
  if (bytes[0] != delimiter) return LoneFrame::kOtherDelimiter;
  const size_t length = FrameLengthByCount(bytes, count);
  if (length == 0 || length > count) return LoneFrame::kCutShort;
  if (length < count) return LoneFrame::kBytesAfter;
  return LoneFrame::kWhole;
}

namespace {

std::string HexByte(uint8_t byte) {
  static constexpr char kDigits[] = "0123456789abcdef";
  return std::string("0x") + kDigits[byte >> 4] + kDigits[byte & 0x0F];
}

// "a master's long frame", "a short reply", "a long burst frame"; "" when
// `byte` is no frame's delimiter.
std::string FrameKindWords(uint8_t byte) {
  const char* size = (byte & 0x80) != 0 ? "long" : "short";
  switch (byte) {
    case kShortRequestDelimiter:
    case kLongRequestDelimiter:
      return std::string("a master's ") + size + " frame";
    case kShortReplyDelimiter:
    case kLongReplyDelimiter:
      return std::string("a ") + size + " reply";
    case kShortBurstDelimiter:
    case kLongBurstDelimiter:
      return std::string("a ") + size + " burst frame";
    default:
      return "";
  }
}

}  // namespace

std::string LoneFrameText(LoneFrame verdict, const uint8_t* bytes, size_t count,
                          uint8_t delimiter) {
  const std::string awaited = " where " + HexByte(delimiter) + " is awaited";
  switch (verdict) {
    case LoneFrame::kWhole:
      return "";
    case LoneFrame::kEmpty:
      return "no frame at all" + awaited;
    case LoneFrame::kOtherDelimiter: {
      const std::string kind = FrameKindWords(bytes[0]);
      if (kind.empty()) return HexByte(bytes[0]) + " first, no frame's delimiter," + awaited;
      return kind + " (delimiter " + HexByte(bytes[0]) + ")" + awaited;
    }
    case LoneFrame::kCutShort:
    case LoneFrame::kBytesAfter: {
      const size_t length = FrameLengthByCount(bytes, count);
      std::string text = std::to_string(count) + " bytes whose frame's byte count ";
      if (length == 0) return text + "is not in them";
      text += "makes " + std::to_string(length);
      return text +
             (verdict == LoneFrame::kCutShort ? ": cut short" : ": more after its check byte");
    }
  }
  return "";
}

ReplyCheck CheckReply(const uint8_t* bytes, const uint8_t* flags, size_t count, size_t delimiter,
                      const uint8_t* requestAddress, size_t addressSize, uint8_t command,
                      size_t capacity, ResponseFrame* layout) {
  ResponseFrame l;
  l.delimiter = delimiter;
  l.addressSize = addressSize;
  // A -1 from FindReply, converted to size_t, becomes the largest value and ends here too.
  if (delimiter >= count) return ReplyCheck::kNotFound;
  // Address and command must follow the delimiter.
  const size_t commandAt = delimiter + addressSize + 1;
  if (commandAt >= count) return ReplyCheck::kTooShort;
  if ((bytes[delimiter + 1] & static_cast<uint8_t>(~kBurstModeBit)) != requestAddress[0]) {
    return ReplyCheck::kAddressMismatch;
  }
  for (size_t a = 1; a < addressSize; ++a) {
    if (bytes[delimiter + 1 + a] != requestAddress[a]) return ReplyCheck::kAddressMismatch;
  }
  if (bytes[commandAt] != command) return ReplyCheck::kCommandMismatch;
  const size_t byteCountAt = commandAt + 1;
  if (byteCountAt >= count) return ReplyCheck::kBadByteCount;
  l.byteCount = bytes[byteCountAt];
  // The count includes response code and device status, so 10 means 8 data bytes to hold against
  // `capacity`.
  if (l.byteCount < 2 || size_t{l.byteCount} - 2 > capacity) {
    if (layout) *layout = l;
    return ReplyCheck::kBadByteCount;
  }
  l.dataOffset = byteCountAt + 3;
  l.dataLength = size_t{l.byteCount} - 2;
  // With a long address, the delimiter at 2 and a byte count of 4, the count lies at 9, the data
  // at 12 and the check byte at 14, for a frame length of 13.
  const size_t checkAt = byteCountAt + 1 + l.byteCount;
  l.frameLength = checkAt - delimiter + 1;
  if (checkAt >= count) {
    if (layout) *layout = l;
    return ReplyCheck::kCutShort;
  }
  l.responseCode = bytes[byteCountAt + 1];
  l.deviceStatus = bytes[byteCountAt + 2];
  if (layout) *layout = l;
  // The layout is already written, so a caller can still inspect a damaged frame. One that fails
  // both this and the line check reports kBadChecksum.
  if (ComputeChecksum(bytes + delimiter, l.frameLength) != 0) return ReplyCheck::kBadChecksum;
  if (flags && (CollectLineErrors(flags + delimiter, l.frameLength) & kLineErrorMask) != 0) {
    return ReplyCheck::kLineError;
  }
  return ReplyCheck::kOk;
}

}  // namespace hart
