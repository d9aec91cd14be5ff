// HART message frames and the check byte.
//
// A request, master to instrument, as it goes out on the line:
//
//   +-----------+-----+---------+-----+-----+-----------+-------+
//   | FF .. FF  | DEL | ADDRESS | CMD | BC  | DATA      | CHECK |
//   | preambles | 02  | 1 byte  |     |     | BC bytes  |       |
//   |           | 82  | 5 bytes |     |     |           |       |
//   +-----------+-----+---------+-----+-----+-----------+-------+
//
// A reply, instrument to master:
//
//   +-----------+-----+---------+-----+-----+----+----+-----------+-------+
//   | FF .. FF  | DEL | ADDRESS | CMD | BC  | RC | DS | DATA      | CHECK |
//   | >= 2      | 06  | echoed  |echo |2+n  |    |    | n bytes   |       |
//   |           | 86  |         |     |     |    |    |           |       |
//   +-----------+-----+---------+-----+-----+----+----+-----------+-------+
//
// RC is the response code, DS the field device status. The check byte is the
// exclusive OR of every byte from the delimiter through the last data byte,
// so a receiver that runs it over delimiter .. check byte gets 0.
//
// Short (polling) address: 0x80 | polling address. Long address: 0x80 |
// (manufacturer & 0x3F), device type, three bytes of device id. In replies
// bit 6 of the first address byte (burst mode) is ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hart {

inline constexpr uint8_t kPreamble = 0xFF;
inline constexpr uint8_t kShortRequestDelimiter = 0x02;
inline constexpr uint8_t kLongRequestDelimiter = 0x82;
inline constexpr uint8_t kShortReplyDelimiter = 0x06;
inline constexpr uint8_t kLongReplyDelimiter = 0x86;
// A burst frame: the reply to a command that a bursting instrument sends
// unasked, laid out as a reply.
inline constexpr uint8_t kShortBurstDelimiter = 0x01;
inline constexpr uint8_t kLongBurstDelimiter = 0x81;
inline constexpr uint8_t kPrimaryMasterBit = 0x80;
inline constexpr uint8_t kBurstModeBit = 0x40;
inline constexpr size_t kShortAddressSize = 1;
inline constexpr size_t kLongAddressSize = 5;

// Per-character error flags a receiver keeps (the UART's line status bits).
inline constexpr uint8_t kOverrunError = 0x02;
inline constexpr uint8_t kParityError = 0x04;
inline constexpr uint8_t kFramingError = 0x08;
inline constexpr uint8_t kBreakDetected = 0x10;
inline constexpr uint8_t kLineErrorMask = 0x0E;

// The line: 1200 baud, start bit, 8 data bits, odd parity, stop bit.
inline constexpr uint32_t kBaudRate = 1200;
inline constexpr uint32_t kBitsPerCharacter = 11;

// Wire time of `characters` characters in microseconds, rounded down.
constexpr uint64_t WireTimeUs(uint64_t characters) {
  return characters * kBitsPerCharacter * 1'000'000 / kBaudRate;
}

// The identity an instrument gives in its command 0 reply. Its first six
// bytes (preamble count and the five-byte sequence manufacturer, device type,
// device id) address every later command.
struct DeviceIdentity {
  uint8_t preambleCount;   // preambles the instrument needs in requests
  uint8_t manufacturerId;  // as received, not masked
  uint8_t deviceType;
  uint8_t deviceId[3];
  uint8_t softwareRevision;
  uint8_t hardwareRevision;  // the whole byte
  uint8_t flags;
};
static_assert(sizeof(DeviceIdentity) == 9);

// Command 0 reply data (12 bytes): 254, manufacturer, device type, preambles,
// universal revision, device revision, software revision, hardware revision,
// flags, device id (3).
inline constexpr size_t kCommand0DataLength = 12;
DeviceIdentity IdentityFromCommand0(const uint8_t* data);

// Exclusive OR of `count` bytes (0 for count 0).
uint8_t ComputeChecksum(const uint8_t* bytes, size_t count);
// Inclusive OR of `count` per-character error-flag bytes.
uint8_t CollectLineErrors(const uint8_t* flags, size_t count);

// Polling addresses: 0 to 15 up to universal revision 5, 0 to 63 from
// revision 6 on (the six low bits of a short address).
inline constexpr uint8_t kMaxPollingAddressRevision5 = 15;
inline constexpr uint8_t kMaxPollingAddress = 63;

uint8_t ShortAddress(uint8_t pollingAddress);
void LongAddress(const DeviceIdentity& device, uint8_t address[kLongAddressSize]);
// The long address as the programs name an instrument by it: ten
// hexadecimal digits, the master bit clear ("2605010203").
std::string LongAddressText(const DeviceIdentity& device);

// Preambles for an addressed request: the instrument's own count when it lies
// from 5 to 20, otherwise 20.
uint8_t RequestPreambles(uint8_t preambleCount);

// A request as it is to go out: `preambles` x 0xFF, the delimiter, the
// address (1 or 5 bytes), the command, the byte count, the data and the check
// byte.
struct RequestFrame {
  uint8_t preambles;
  uint8_t delimiter;  // kShortRequestDelimiter or kLongRequestDelimiter
  const uint8_t* address;
  size_t addressSize;
  uint8_t command;
  const uint8_t* data;
  uint8_t dataLength;
};

// Builds a request into `out`. Returns the frame length, or 0 when the frame
// would not fit `capacity` bytes (nothing is promised about `out` then).
size_t BuildRequest(const RequestFrame& request, uint8_t* out, size_t capacity);
size_t BuildShortRequest(uint8_t* out, size_t capacity, uint8_t preambles, uint8_t pollingAddress,
                         uint8_t command, const uint8_t* data, uint8_t dataLength);
size_t BuildLongRequest(uint8_t* out, size_t capacity, uint8_t preambles,
                        const uint8_t address[kLongAddressSize], uint8_t command,
                        const uint8_t* data, uint8_t dataLength);

// First delimiter index d (d = p + 2) such that bytes p, p+1, p+2 are FF, FF,
// `delimiter` and d < count. Returns -1 when there is none.
long FindReply(const uint8_t* bytes, size_t count, uint8_t delimiter);

// The delimiter of the reply to a request sent with `requestDelimiter`:
// 0x06 to a short frame, 0x86 to a long one.
constexpr uint8_t ReplyDelimiterFor(uint8_t requestDelimiter) {
  return (requestDelimiter & 0x80) != 0 ? kLongReplyDelimiter : kShortReplyDelimiter;
}

// The address that follows `delimiter`: five bytes when its bit 7 is set (a
// long frame), else one.
constexpr size_t AddressSizeOf(uint8_t delimiter) {
  return (delimiter & 0x80) != 0 ? kLongAddressSize : kShortAddressSize;
}
// Where the byte count stands in a frame that begins with `delimiter`:
// after the delimiter, the address and the command.
constexpr size_t ByteCountOffset(uint8_t delimiter) { return 1 + AddressSizeOf(delimiter) + 1; }
// The whole length of a frame that begins with `delimiter` and whose byte
// count is `byteCount`: delimiter, address, command, byte count, the bytes it
// counts and the check byte. Every reader of a frame finds its end here.
constexpr size_t FrameLengthFor(uint8_t delimiter, uint8_t byteCount) {
  return ByteCountOffset(delimiter) + 1 + size_t{byteCount} + 1;
}

// The length of the frame whose delimiter is bytes[0], by its own byte
// count (FrameLengthFor). 0 when the bytes stop before the byte count.
size_t FrameLengthByCount(const uint8_t* bytes, size_t count);

// Bytes that come as one frame on their own, with no line around them (a
// HART-IP message's body, the reply an I/O system hands back inside command
// 77), are exactly one frame: the delimiter awaited first, and its byte
// count ending at the last byte. Nothing is searched for inside them: a
// frame that lies in another's data is data. The echoes and the check byte
// are left to the reply checks.
enum class LoneFrame {
  kWhole,
  kEmpty,
  kOtherDelimiter,  // the first byte is not the delimiter awaited
  kCutShort,        // the byte count reaches past the last byte
  kBytesAfter,      // bytes follow the check byte the byte count places
};
LoneFrame CheckLoneFrame(const uint8_t* bytes, size_t count, uint8_t delimiter);
// What is wrong, in words for the trace: "a master's long frame (delimiter
// 0x82) where 0x86 is awaited", "30 bytes whose frame's byte count makes
// 24: more after its check byte"; "" for kWhole.
std::string LoneFrameText(LoneFrame verdict, const uint8_t* bytes, size_t count, uint8_t delimiter);

// Outcome of the reply checks, in the order they are made.
enum class ReplyCheck {
  kOk,
  kNotFound,         // no FF FF delimiter
  kTooShort,         // address and command do not follow the delimiter
  kAddressMismatch,  // address echo differs (burst bit ignored)
  kCommandMismatch,  // command echo differs
  kBadByteCount,     // byte count missing, below 2, or data above capacity
  kCutShort,         // data or check byte beyond the bytes received
  kBadChecksum,
  kLineError,  // a character of the frame carries a line error flag
};

// A reply as received: where its parts lie in the received bytes, and its
// status bytes (filled as far as the checks got).
struct ResponseFrame {
  size_t delimiter = 0;
  size_t addressSize = 0;
  uint8_t byteCount = 0;
  uint8_t responseCode = 0;  // valid once the byte-count checks passed
  uint8_t deviceStatus = 0;
  size_t dataOffset = 0;
  size_t dataLength = 0;
  size_t frameLength = 0;  // delimiter through check byte
};

// Checks the reply whose delimiter lies at `delimiter` in `bytes` (and whose
// per-character flags are in `flags`, same indexes) against the request's
// address (1 or 5 bytes) and command. Data longer than `capacity` is refused.
// Every index is checked against `count`.
ReplyCheck CheckReply(const uint8_t* bytes, const uint8_t* flags, size_t count, size_t delimiter,
                      const uint8_t* requestAddress, size_t addressSize, uint8_t command,
                      size_t capacity, ResponseFrame* layout);

}  // namespace hart
