/*
 * Builds and reads HART-IP version 2 messages along with Direct PDU, audit log and subscription
 * bodies, reusing the version 1 header code with a longer size limit. Variable-length bodies are
 * written with Put and read through Reader, which holds reads within the body; the short fixed
 * ones are indexed after a length check. Requests and responses of a Direct PDU share one encoder
 * and one parser, told apart by a flag. Encoders that return a vector give an empty one for
 * content they cannot encode.
 */
#include "core/hartip_v2.h"

#include <cstdio>

namespace hart::hartip {
namespace {

// Big-endian readers and writers over a bounded body: a read past the end
// marks the cursor failed and gives 0, so a parser checks once, at the end
// of what it read.
class Reader {
 public:
  Reader(const uint8_t* at, size_t length) : at_(at), length_(length) {}
  size_t Left() const { return length_ - used_; }
  bool Failed() const { return failed_; }
  // A failure sticks: later reads fail too, even ones that would fit. Comparing with Left()
  // instead of adding to used_ avoids overflow, and used_ never passes length_, so Left() cannot
  // wrap.
  const uint8_t* Take(size_t count) {
    if (failed_ || count > Left()) {
      failed_ = true;
      return nullptr;
    }
    const uint8_t* taken = at_ + used_;
    used_ += count;
    return taken;
  }
  // Takes up to 8 bytes, first byte highest: 01 2C gives 300. A failed Take skips the loop and
  // leaves 0, which looks like a real zero until Failed() is asked.
  uint64_t Number(size_t bytes) {
    const uint8_t* b = Take(bytes);
    uint64_t value = 0;
    for (size_t i = 0; b != nullptr && i < bytes; ++i) value = value << 8 | b[i];
    return value;
  }
  uint8_t U8() { return static_cast<uint8_t>(Number(1)); }
  uint16_t U16() { return static_cast<uint16_t>(Number(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Number(4)); }
  uint64_t U64() { return Number(8); }

 private:
  const uint8_t* at_;
  size_t length_;
  size_t used_ = 0;
  bool failed_ = false;
};

// Writes the low `bytes` bytes of value, highest first: 300 in 2 bytes becomes 01 2C. Higher bits
// are dropped silently.
void Put(std::vector<uint8_t>& out, uint64_t value, size_t bytes) {
  for (size_t i = bytes; i > 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * (i - 1))));
}

constexpr size_t kMaxBodyV2 = kMaxMessageSizeV2 - kHeaderSize;

std::vector<uint8_t> EncodeDirect(const DirectPdu& pdu, bool response) {
  if (pdu.commands.empty()) return {};
  std::vector<uint8_t> body = {pdu.deviceStatus, pdu.extendedStatus};
  for (const DirectCommand& c : pdu.commands) {
    // In a response the count includes the response code, so 4 data bytes give a count of 5, and
    // the one-byte count leaves room for 254 data bytes against 255 in a request.
    const size_t count = c.data.size() + (response ? 1 : 0);
    if (count > 255) return {};
    Put(body, c.number, 2);
    body.push_back(static_cast<uint8_t>(count));
    if (response) body.push_back(c.responseCode);
    body.insert(body.end(), c.data.begin(), c.data.end());
    if (body.size() > kMaxBodyV2) return {};
  }
  return body;
}

// For a response, 00 00 00 03 02 00 7F reads as two status bytes of 0, command 3, count 2,
// response code 0 and one data byte 7F. On an error, out keeps the commands read before it, so the
// caller must look at the result first.
DirectCheck ParseDirect(const uint8_t* body, size_t length, DirectPdu& out, bool response) {
  out = DirectPdu{};
  Reader r(body, length);
  out.deviceStatus = r.U8();
  out.extendedStatus = r.U8();
  if (r.Failed()) return DirectCheck::kShort;
  if (r.Left() == 0) return DirectCheck::kNoCommand;
  while (r.Left() > 0) {
    // Number and count take 3 bytes, so one or two stray bytes at the end also fail the parse.
    if (r.Left() < 3) return DirectCheck::kCommandCut;
    DirectCommand c;
    c.number = r.U16();
    const size_t count = r.U8();
    if (count > r.Left()) return DirectCheck::kDataCut;
    // Without this, data[0] below would read a byte that belongs to the next command or lies past
    // the body.
    if (response && count == 0) return DirectCheck::kNoResponseCode;
    const uint8_t* data = r.Take(count);
    size_t skip = 0;
    if (response) {
      c.responseCode = data[0];
      skip = 1;
    }
    c.data.assign(data + skip, data + count);
    out.commands.push_back(std::move(c));
  }
  return DirectCheck::kOk;
}

std::string FlagNames(uint16_t flags, const std::pair<uint16_t, const char*>* names, size_t count,
                      const char* none) {
  std::string text;
  uint16_t named = 0;
  for (size_t i = 0; i < count; ++i) {
    if ((flags & names[i].first) == 0) continue;
    named = static_cast<uint16_t>(named | names[i].first);
    if (!text.empty()) text += ", ";
    text += names[i].second;
  }
  // A second pass gives the bits the table did not name: 0x0011 with a table naming only 0x0001 as
  // "x" becomes "x, bit 0x0010".
  for (unsigned bit = 0; bit < 16; ++bit) {
    const auto mask = static_cast<uint16_t>(1u << bit);
    if ((flags & mask) == 0 || (named & mask) != 0) continue;
    char word[16];
    std::snprintf(word, sizeof word, "bit 0x%04x", static_cast<unsigned>(mask));
    if (!text.empty()) text += ", ";
    text += word;
  }
  return text.empty() ? none : text;
}

}  // namespace

HeaderCheck ParseHeaderV2(const uint8_t* bytes, size_t count, Header& header) {
  // The size limit depends on the version, so the first byte is read ahead of the parse, if there
  // is one. Other versions get the version 1 limit, so a long message of version 3 is reported as
  // too long before its version is looked at.
  const bool version2 = count > 0 && bytes[0] == kVersion2;
  return ParseHeader(bytes, count, header, kVersion2,
                     version2 ? kMaxMessageSizeV2 : kMaxMessageSize);
}

std::vector<uint8_t> EncodeMessageV2(Header header, const uint8_t* body, size_t bodyLength) {
  if (bodyLength > kMaxBodyV2) return {};
  header.version = kVersion2;
  header.byteCount = static_cast<uint16_t>(kHeaderSize + bodyLength);
  std::vector<uint8_t> message(kHeaderSize);
  EncodeHeader(header, message.data());
  message.insert(message.end(), body, body + bodyLength);
  return message;
}

std::string SessionRefusalText(uint8_t status, uint8_t serverVersion) {
  const char* words = SessionStatusText(status);
  std::string text = words != nullptr ? words : "status " + std::to_string(status);
  // A serverVersion of 0 leaves out the addition. Status 14 with version 1 gives "HART-IP version
  // not supported (the server speaks version 1 at most)".
  if (status == kStatusVersionNotSupported && serverVersion > 0) {
    text += " (the server speaks version " + std::to_string(serverVersion) + " at most)";
  }
  return text;
}

std::vector<uint8_t> EncodeDirectRequest(const DirectPdu& pdu) { return EncodeDirect(pdu, false); }
std::vector<uint8_t> EncodeDirectResponse(const DirectPdu& pdu) { return EncodeDirect(pdu, true); }

DirectCheck ParseDirectRequest(const uint8_t* body, size_t length, DirectPdu& out) {
  return ParseDirect(body, length, out, false);
}
DirectCheck ParseDirectResponse(const uint8_t* body, size_t length, DirectPdu& out) {
  return ParseDirect(body, length, out, true);
}

const char* DirectCheckText(DirectCheck check) {
  switch (check) {
    case DirectCheck::kOk:
      return "Direct PDU intact";
    case DirectCheck::kShort:
      return "Direct PDU shorter than its 2 status bytes";
    case DirectCheck::kNoCommand:
      return "Direct PDU without a command";
    case DirectCheck::kCommandCut:
      return "a command's number and byte count cut short";
    case DirectCheck::kDataCut:
      return "a command's byte count past the body's end";
    case DirectCheck::kNoResponseCode:
      return "a reply command without its response code";
  }
  return "unknown check";
}

void EncodeAuditLogRequest(const AuditLogRequest& request, uint8_t out[kAuditLogRequestSize]) {
  out[0] = request.firstRecord;
  out[1] = request.count;
}

bool ParseAuditLogRequest(const uint8_t* body, size_t length, AuditLogRequest& out) {
  if (length < kAuditLogRequestSize) return false;
  out.firstRecord = body[0];
  out.count = body[1];
  return true;
}

std::string SessionFlagNames(uint16_t flags) {
  static const std::pair<uint16_t, const char*> kNames[] = {
      {kSessionWritesMade, "writes made"}, {kSessionBadInitiate, "bad Session Initiate"},
      {kSessionAborted, "aborted"},        {kSessionTimedOut, "timed out"},
      {kSessionInsecure, "insecure"},
  };
  return FlagNames(flags, kNames, std::size(kNames), "");
}

std::vector<uint8_t> EncodeAuditLogResponse(const AuditLog& log) {
  if (log.records.size() > kMaxAuditRecords) return {};
  std::vector<uint8_t> body;
  body.reserve(kAuditLogHeadSize + log.records.size() * kAuditRecordSize);
  Put(body, log.startTime, 8);
  Put(body, log.securityChangeTime, 8);
  Put(body, log.serverStatus, 2);
  Put(body, log.sessionsSinceStart, 4);
  body.push_back(log.firstRecord);
  body.push_back(static_cast<uint8_t>(log.records.size()));
  // The record size travels with the log and the reader steps by it, so it has to match what the
  // loop below writes: 20 bytes of addresses, 4 of ports, 16 of times, 6 of status and change
  // counters and 12 of message counters, 58 in all.
  Put(body, kAuditRecordSize, 2);
  for (const AuditRecord& r : log.records) {
    const uint8_t none[16] = {};
    const uint8_t* v4 = r.ipv6 ? none : r.clientAddress;
    const uint8_t* v6 = r.ipv6 ? r.clientAddress : none;
    // Both address slots are written, the unused one as zeros, so records keep one length.
    body.insert(body.end(), v4, v4 + 4);
    body.insert(body.end(), v6, v6 + 16);
    Put(body, r.clientPort, 2);
    Put(body, r.serverPort, 2);
    Put(body, r.connectTime, 8);
    Put(body, r.disconnectTime, 8);
    Put(body, r.status, 2);
    Put(body, r.configChangesAtStart, 2);
    Put(body, r.configChangesAtEnd, 2);
    Put(body, r.publishCount, 4);
    Put(body, r.requestCount, 4);
    Put(body, r.responseCount, 4);
  }
  return body;
}

const char* AuditCheckText(AuditCheck check) {
  switch (check) {
    case AuditCheck::kOk:
      return "audit log intact";
    case AuditCheck::kShort:
      return "audit log shorter than its 26 bytes before the records";
    case AuditCheck::kRecordTooSmall:
      return "audit log record size under 58 bytes";
    case AuditCheck::kRecordsCut:
      return "audit log records past the body's end";
  }
  return "unknown check";
}

AuditCheck ParseAuditLogResponse(const uint8_t* body, size_t length, AuditLog& out) {
  out = AuditLog{};
  Reader r(body, length);
  out.startTime = r.U64();
  out.securityChangeTime = r.U64();
  out.serverStatus = r.U16();
  out.sessionsSinceStart = r.U32();
  out.firstRecord = r.U8();
  const size_t count = r.U8();
  const size_t recordSize = r.U16();
  // One test covers all the reads above, because a failed Reader stays failed.
  if (r.Failed()) return AuditCheck::kShort;
  // A larger record is accepted and its extra bytes skipped: at size 60 the last 2 of each record
  // go unread.
  if (recordSize < kAuditRecordSize) return AuditCheck::kRecordTooSmall;
  // This bound means no Take in the loop can fail, so the pointers used without a null test are
  // valid.
  if (count * recordSize > r.Left()) return AuditCheck::kRecordsCut;
  for (size_t i = 0; i < count; ++i) {
    Reader record(r.Take(recordSize), recordSize);
    AuditRecord a;
    const uint8_t* v4 = record.Take(4);
    const uint8_t* v6 = record.Take(16);
    // The record has no family field: a nonzero byte in the 16-byte slot makes it IPv6, otherwise
    // the 4-byte slot is used.
    bool anyV6 = false;
    for (size_t b = 0; b < 16; ++b) anyV6 = anyV6 || v6[b] != 0;
    a.ipv6 = anyV6;
    for (size_t b = 0; b < (anyV6 ? 16u : 4u); ++b) a.clientAddress[b] = anyV6 ? v6[b] : v4[b];
    a.clientPort = record.U16();
    a.serverPort = record.U16();
    a.connectTime = record.U64();
    a.disconnectTime = record.U64();
    a.status = record.U16();
    a.configChangesAtStart = record.U16();
    a.configChangesAtEnd = record.U16();
    a.publishCount = record.U32();
    a.requestCount = record.U32();
    a.responseCount = record.U32();
    out.records.push_back(a);
  }
  return AuditCheck::kOk;
}

bool Subscription::EveryDevice() const {
  for (uint8_t b : uniqueId) {
    if (b != 0) return false;
  }
  return true;
}

std::string SubscriptionFlagNames(uint16_t flags) {
  static const std::pair<uint16_t, const char*> kNames[] = {
      {kSubscribeProcessData, "process data"},
      {kSubscribeEventNotification, "event notification"},
      {kSubscribeDeviceStatus, "device status"},
      {kSubscribeDeviceConfiguration, "device configuration"},
      {kSubscribeDeviceSpecific, "device-specific"},
  };
  return FlagNames(flags, kNames, std::size(kNames), "none");
}

void EncodeSubscription(const Subscription& subscription, uint8_t out[kSubscriptionSize]) {
  for (size_t i = 0; i < kUniqueIdSize; ++i) out[i] = subscription.uniqueId[i];
  out[kUniqueIdSize] = static_cast<uint8_t>(subscription.flags >> 8);
  out[kUniqueIdSize + 1] = static_cast<uint8_t>(subscription.flags);
}

bool ParseSubscription(const uint8_t* data, size_t length, Subscription& out) {
  // Bytes past the subscription are ignored, and out stays as it was when too few arrived.
  if (length < kSubscriptionSize) return false;
  for (size_t i = 0; i < kUniqueIdSize; ++i) out.uniqueId[i] = data[i];
  out.flags = static_cast<uint16_t>(data[kUniqueIdSize] << 8 | data[kUniqueIdSize + 1]);
  return true;
}

bool ParseSubscriptionQuery(const uint8_t* data, size_t length, uint8_t out[kUniqueIdSize]) {
  // Only the id is read, so a body that also carries flags passes too.
  if (length < kUniqueIdSize) return false;
  for (size_t i = 0; i < kUniqueIdSize; ++i) out[i] = data[i];
  return true;
}

}  // namespace hart::hartip
