/*
 * Converts HART-IP headers, whole messages and Session Initiate bodies to and from their wire
 * bytes, and cuts a received stream into messages. For a stream, the owner passes each read to
 * StreamFramer::Feed and calls Next until it stops returning kMessage; Next looks at the byte
 * count alone, so each message then goes through ParseHeader. Once Next finds an impossible byte
 * count, the framer ignores input until Reset.
 */
#include "core/hartip_message.h"

namespace hart::hartip {
namespace {

uint16_t Get16(const uint8_t* at) { return static_cast<uint16_t>(at[0] << 8 | at[1]); }

void Put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

// The cast may hold a value that no enumerator names, such as 4 or 0x81; it matches no case and
// falls through to false.
bool KnownType(uint8_t type) {
  switch (static_cast<MessageType>(type)) {
    case MessageType::kRequest:
    case MessageType::kResponse:
    case MessageType::kPublish:
    case MessageType::kError:
    case MessageType::kNak:
      return true;
  }
  return false;
}

}  // namespace

void EncodeHeader(const Header& header, uint8_t out[kHeaderSize]) {
  out[0] = header.version;
  out[1] = static_cast<uint8_t>(header.type);
  out[2] = static_cast<uint8_t>(header.id);
  out[3] = header.status;
  Put16(out + 4, header.sequence);
  Put16(out + 6, header.byteCount);
}

std::vector<uint8_t> EncodeMessage(Header header, const uint8_t* body, size_t bodyLength) {
  // The limit also keeps the sum within the 16-bit byte count. A 5-byte body gives 13, whatever
  // byteCount the caller had set.
  if (bodyLength > kMaxMessageSize - kHeaderSize) return {};
  header.byteCount = static_cast<uint16_t>(kHeaderSize + bodyLength);
  std::vector<uint8_t> message(kHeaderSize + bodyLength);
  EncodeHeader(header, message.data());
  for (size_t i = 0; i < bodyLength; ++i) message[kHeaderSize + i] = body[i];
  return message;
}

HeaderCheck ParseHeader(const uint8_t* bytes, size_t count, Header& header) {
  return ParseHeader(bytes, count, header, kVersion, kMaxMessageSize);
}

HeaderCheck ParseHeader(const uint8_t* bytes, size_t count, Header& header, uint8_t highestVersion,
                        size_t maxMessageSize) {
  if (count < kHeaderSize) return HeaderCheck::kShort;
  // The fields are filled before their values are checked, so a caller refusing a message can
  // still answer with its sequence number.
  header.version = bytes[0];
  header.type = static_cast<MessageType>(bytes[1]);
  header.id = static_cast<MessageId>(bytes[2]);
  header.status = bytes[3];
  header.sequence = Get16(bytes + 4);
  header.byteCount = Get16(bytes + 6);
  if (header.byteCount < kHeaderSize) return HeaderCheck::kCountUnderHeader;
  if (header.byteCount > maxMessageSize) return HeaderCheck::kTooLong;
  // Only a count past the received bytes fails: with 20 bytes in hand, a byte count of 13 passes
  // and 24 is cut short.
  if (header.byteCount > count) return HeaderCheck::kCutShort;
  if (header.version < kVersion || header.version > highestVersion) return HeaderCheck::kBadVersion;
  if (!KnownType(bytes[1])) return HeaderCheck::kBadType;
  // The ids run from 0 to 5 without a gap, so one upper bound is enough.
  if (bytes[2] > static_cast<uint8_t>(MessageId::kReadAuditLog)) return HeaderCheck::kBadId;
  return HeaderCheck::kOk;
}

const char* HeaderCheckText(HeaderCheck check) {
  switch (check) {
    case HeaderCheck::kOk:
      return "message intact";
    case HeaderCheck::kShort:
      return "message shorter than its 8-byte header";
    case HeaderCheck::kCountUnderHeader:
      return "byte count below the header's 8 bytes";
    case HeaderCheck::kTooLong:
      return "byte count longer than any HART frame makes a message";
    case HeaderCheck::kCutShort:
      return "byte count past the bytes received";
    case HeaderCheck::kBadVersion:
      return "HART-IP version other than 1";
    case HeaderCheck::kBadType:
      return "unknown message type";
    case HeaderCheck::kBadId:
      return "unknown message id";
  }
  return "unknown check";
}

const char* HeaderCheckText(HeaderCheck check, uint8_t highestVersion) {
  // Only two texts depend on the version; the rest come from the one-argument overload.
  if (highestVersion < 2) return HeaderCheckText(check);
  switch (check) {
    case HeaderCheck::kBadVersion:
      return "HART-IP version other than 1 or 2";
    case HeaderCheck::kTooLong:
      return "byte count longer than any message of its version";
    default:
      return HeaderCheckText(check);
  }
}

const char* SessionStatusText(uint8_t status) {
  switch (status) {
    case kStatusSuccess:
      return "session opened";
    case kStatusMasterTypeNotSupported:
      return "master type not supported";
    case kStatusTooFewDataBytes:
      return "too few data bytes";
    case kStatusTimerAdjusted:
      return "inactivity timer set to the server's value";
    case kStatusSecurityNotInitialised:
      return "security not initialised (the server has no keys)";
    case kStatusVersionNotSupported:
      return "HART-IP version not supported";
    case kStatusAllSessionsInUse:
      return "all sessions in use";
    case kStatusSessionAlreadyOpen:
      return "session already open";
    case kStatusInsecureSessionExists:
      return "an insecure session already exists";
    // SessionRefusalText prints the bare number when it gets this null.
    default:
      return nullptr;
  }
}

void EncodeSessionInitiate(const SessionInitiate& body, uint8_t out[kSessionInitiateBodySize]) {
  out[0] = body.masterType;
  out[1] = static_cast<uint8_t>(body.inactivityTimerMs >> 24);
  out[2] = static_cast<uint8_t>(body.inactivityTimerMs >> 16);
  out[3] = static_cast<uint8_t>(body.inactivityTimerMs >> 8);
  out[4] = static_cast<uint8_t>(body.inactivityTimerMs);
}

bool ParseSessionInitiate(const uint8_t* body, size_t length, SessionInitiate& out) {
  if (length < kSessionInitiateBodySize) return false;
  out.masterType = body[0];
  // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 would
  // overflow an int. 00 00 75 30 gives 30000 ms.
  out.inactivityTimerMs = uint32_t{body[1]} << 24 | uint32_t{body[2]} << 16 |
                          uint32_t{body[3]} << 8 | uint32_t{body[4]};
  return true;
}

void StreamFramer::Feed(const uint8_t* bytes, size_t count) {
  if (lost_ || count == 0) return;
  // Taken messages are dropped from the front before the buffer grows.
  if (start_ > 0) {
    // Dropping them here, not in Next, moves the remaining bytes once per feed however many
    // messages were taken.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(start_));
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes, bytes + count);
}

StreamFramer::Result StreamFramer::Next(std::vector<uint8_t>& message) {
  if (lost_) return Result::kFramingLost;
  const size_t pending = Pending();
  if (pending < kHeaderSize) return Result::kNeedMore;
  const uint8_t* at = buffer_.data() + start_;
  const size_t byteCount = Get16(at + 6);
  // Tested before waiting for more bytes: a count of 0 would yield empty messages without end, and
  // after a wrong count the start of the next message is unknown.
  if (byteCount < kHeaderSize || byteCount > maxMessageSize_) {
    lost_ = true;
    buffer_.clear();
    start_ = 0;
    return Result::kFramingLost;
  }
  if (byteCount > pending) return Result::kNeedMore;
  message.assign(at, at + byteCount);
  // Two messages of 13 and 8 bytes in one feed move start_ to 13, then to 21, where it meets the
  // buffer's end and both are reset.
  start_ += byteCount;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  return Result::kMessage;
}

void StreamFramer::Reset() {
  buffer_.clear();
  start_ = 0;
  lost_ = false;
}

}  // namespace hart::hartip
