// HART-IP version 2: the bodies it adds to version 1's messages, and the
// header rules of a peer that speaks both versions. Big-endian throughout;
// every length is checked against the bytes that arrived before it is used.
//
// Version 2 keeps the 8-byte header (core/hartip_message.h) with 2 in its
// version byte, and its messages may be longer: a Direct PDU holds several
// commands and an audit log many records. No version 2 message is longer
// than kMaxMessageSizeV2, one TLS record's worth, so over DTLS each still
// travels in one record.
//
// Direct PDU (message id 4), a native HART-IP instrument's commands without
// a HART frame around them:
//
//   request   +---------------+-----------------+--------------------------+
//             | device status | extended status | command ... (one or more)|
//             | 1             | 1               |                          |
//             +---------------+-----------------+--------------------------+
//   command   +----------------+------------+---------------+
//             | command number | byte count | data          |
//             | 2              | 1          | count         |
//             +----------------+------------+---------------+
//   response  the same layout; in each command the byte count covers the
//             response code, which comes first, and the data after it:
//             +----------------+------------+---------------+------+
//             | command number | byte count | response code | data |
//             | 2              | 1 (>= 1)   | 1             |      |
//             +----------------+------------+---------------+------+
// Numbers above 255 are the extended commands, carried as they are (no
// command 31 around them).
//
// Read Audit Log (message id 5). Request: the first record wanted (1) and
// how many (1). Response, the layout this system uses (the field list is
// the protocol's; the widths and order of the part before the records are
// this system's own where public sources leave them open):
//
//   offset  size  field
//   0       8     server start time, seconds since 1970-01-01 UTC
//   8       8     last change of the security settings, seconds (0: never)
//   16      2     server status flags (kServerStatus...)
//   18      4     sessions opened since the start
//   22      1     first record in this answer (as asked, or the first held)
//   23      1     records that follow
//   24      2     the size of each record (58; a larger size is read, the
//                 bytes past the 58 known ones are skipped)
//   26      ...   the records, oldest first
//
// One record per session, 58 bytes:
//
//   offset  size  field
//   0       4     client IPv4 address (0.0.0.0 for an IPv6 client)
//   4       16    client IPv6 address (all zero for an IPv4 client)
//   20      2     client port
//   22      2     server port
//   24      8     connect time, seconds since 1970-01-01 UTC
//   32      8     disconnect time, seconds (0: the session is still open)
//   40      2     session status flags (kSession...)
//   42      2     configuration change counter at the session's start
//   44      2     configuration change counter at its end (or now)
//   46      4     publish messages sent to the session
//   50      4     requests received
//   54      4     responses sent
//
// Subscriptions, commands 532 (Read Subscription) and 533 (Write
// Subscription), carried like any command. 533's request data: the
// device's 5-byte unique identifier (expanded device type, device id; all
// zero: every device the server reaches) and 2 bytes of flags (0: the
// subscription is removed); its reply data repeats them. 532's request data
// is the unique identifier; its reply data, the identifier and the flags.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/hartip_message.h"

namespace hart::hartip {

inline constexpr uint8_t kVersion2 = 2;
inline constexpr size_t kMaxMessageSizeV2 = 16384;

// The header of a message of version 1 or 2, each with its longest message:
// what a peer that speaks both reads with.
HeaderCheck ParseHeaderV2(const uint8_t* bytes, size_t count, Header& header);
// A whole version 2 message (the header's version set to 2, its byte count
// to 8 + bodyLength); empty when it would be longer than kMaxMessageSizeV2.
std::vector<uint8_t> EncodeMessageV2(Header header, const uint8_t* body, size_t bodyLength);

// Why a Session Initiate was refused, in words; for status 14 with the
// highest version the server speaks, which its answer's header carries:
// "HART-IP version not supported (the server speaks version 1 at most)".
std::string SessionRefusalText(uint8_t status, uint8_t serverVersion);

// --- Direct PDU -----------------------------------------------------------

struct DirectCommand {
  uint16_t number = 0;
  uint8_t responseCode = 0;   // responses only
  std::vector<uint8_t> data;  // request data; in a response, what follows the code
  friend bool operator==(const DirectCommand&, const DirectCommand&) = default;
};

struct DirectPdu {
  uint8_t deviceStatus = 0;
  uint8_t extendedStatus = 0;
  std::vector<DirectCommand> commands;
  friend bool operator==(const DirectPdu&, const DirectPdu&) = default;
};

// The body of a Direct PDU request or response. Empty when it cannot be
// written: no command, a command's data longer than its byte count can say
// (255 bytes in a request, 254 after a response code), or a body that
// would make the message longer than kMaxMessageSizeV2.
std::vector<uint8_t> EncodeDirectRequest(const DirectPdu& pdu);
std::vector<uint8_t> EncodeDirectResponse(const DirectPdu& pdu);

// What ParseDirect... made of a body, in the order it checks.
enum class DirectCheck {
  kOk,
  kShort,           // fewer than the 2 status bytes
  kNoCommand,       // the status bytes and nothing after them
  kCommandCut,      // a command's 3-byte head runs past the body's end
  kDataCut,         // a command's byte count runs past the body's end
  kNoResponseCode,  // a response command with byte count 0
};
const char* DirectCheckText(DirectCheck check);
// Reads a body into `out`; anything but kOk leaves `out` unusable.
DirectCheck ParseDirectRequest(const uint8_t* body, size_t length, DirectPdu& out);
DirectCheck ParseDirectResponse(const uint8_t* body, size_t length, DirectPdu& out);

// --- Read Audit Log ---------------------------------------------------------

inline constexpr size_t kAuditLogRequestSize = 2;
inline constexpr size_t kAuditLogHeadSize = 26;
inline constexpr size_t kAuditRecordSize = 58;
// The most records one answer holds: a byte counts them, and they must fit
// in one version 2 message.
inline constexpr size_t kMaxAuditRecords = 255;

struct AuditLogRequest {
  uint8_t firstRecord = 0;
  uint8_t count = 0;
};
void EncodeAuditLogRequest(const AuditLogRequest& request, uint8_t out[kAuditLogRequestSize]);
// False when fewer than 2 bytes arrived.
bool ParseAuditLogRequest(const uint8_t* body, size_t length, AuditLogRequest& out);

// Server status flags.
inline constexpr uint16_t kServerStatusInsecureAllowed = 0x0001;  // version 1 let in
inline constexpr uint16_t kServerStatusRecordsLost = 0x0002;      // oldest records dropped
// Session status flags.
inline constexpr uint16_t kSessionWritesMade = 0x0001;
inline constexpr uint16_t kSessionBadInitiate = 0x0002;
inline constexpr uint16_t kSessionAborted = 0x0004;
inline constexpr uint16_t kSessionTimedOut = 0x0008;
inline constexpr uint16_t kSessionInsecure = 0x0010;
// "writes made, timed out"; an unnamed bit as "bit 0x0400"; "" for none.
std::string SessionFlagNames(uint16_t flags);

struct AuditRecord {
  bool ipv6 = false;
  uint8_t clientAddress[16] = {};  // IPv4: the first 4 bytes
  uint16_t clientPort = 0;
  uint16_t serverPort = 0;
  uint64_t connectTime = 0;     // seconds since 1970 UTC
  uint64_t disconnectTime = 0;  // 0: still open
  uint16_t status = 0;          // kSession...
  uint16_t configChangesAtStart = 0;
  uint16_t configChangesAtEnd = 0;
  uint32_t publishCount = 0;
  uint32_t requestCount = 0;
  uint32_t responseCount = 0;
  friend bool operator==(const AuditRecord&, const AuditRecord&) = default;
};

struct AuditLog {
  uint64_t startTime = 0;
  uint64_t securityChangeTime = 0;
  uint16_t serverStatus = 0;  // kServerStatus...
  uint32_t sessionsSinceStart = 0;
  uint8_t firstRecord = 0;
  std::vector<AuditRecord> records;
  friend bool operator==(const AuditLog&, const AuditLog&) = default;
};

// The response body; empty when it holds more than kMaxAuditRecords.
std::vector<uint8_t> EncodeAuditLogResponse(const AuditLog& log);

enum class AuditCheck {
  kOk,
  kShort,           // under the 26 bytes before the records
  kRecordTooSmall,  // a record size under 58
  kRecordsCut,      // the records said run past the body's end
};
const char* AuditCheckText(AuditCheck check);
AuditCheck ParseAuditLogResponse(const uint8_t* body, size_t length, AuditLog& out);

// --- Subscriptions (commands 532, 533) --------------------------------------

inline constexpr uint16_t kCommandReadSubscription = 532;
inline constexpr uint16_t kCommandWriteSubscription = 533;
inline constexpr size_t kUniqueIdSize = 5;
inline constexpr size_t kSubscriptionSize = kUniqueIdSize + 2;

inline constexpr uint16_t kSubscribeProcessData = 0x0001;
inline constexpr uint16_t kSubscribeEventNotification = 0x0002;
inline constexpr uint16_t kSubscribeDeviceStatus = 0x0004;
inline constexpr uint16_t kSubscribeDeviceConfiguration = 0x0008;
inline constexpr uint16_t kSubscribeDeviceSpecific = 0x8000;

struct Subscription {
  uint8_t uniqueId[kUniqueIdSize] = {};  // all zero: every device
  uint16_t flags = 0;                    // 0: none (removed)
  bool EveryDevice() const;
  friend bool operator==(const Subscription&, const Subscription&) = default;
};
// "process data, device status"; an unnamed bit as "bit 0x0100"; "none".
std::string SubscriptionFlagNames(uint16_t flags);

// 533's request data and its reply's, 532's reply data: identifier, flags.
void EncodeSubscription(const Subscription& subscription, uint8_t out[kSubscriptionSize]);
// False when fewer than 7 bytes arrived.
bool ParseSubscription(const uint8_t* data, size_t length, Subscription& out);
// 532's request data: the identifier; false when fewer than 5 bytes.
bool ParseSubscriptionQuery(const uint8_t* data, size_t length, uint8_t out[kUniqueIdSize]);

}  // namespace hart::hartip
