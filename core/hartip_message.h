// HART-IP version 1 messages: the 8-byte header, the Session Initiate body
// and the framing of a TCP stream into messages.
//
//   +---------+------+----+--------+----------+------------+--------------+
//   | version | type | id | status | sequence | byte count | body         |
//   | 1       | 1    | 1  | 1      | 2        | 2          | count - 8    |
//   +---------+------+----+--------+----------+------------+--------------+
//
// Big-endian throughout. The byte count covers the whole message, header
// included. A Token-Passing PDU's body is one HART frame from its delimiter to
// its check byte, without preambles, so no message this system exchanges is
// longer than the header and the longest HART frame.
//
// Over TCP the messages follow each other in one stream, each framed by its
// own byte count; over UDP each datagram is one message.
//
// Statuses: those of the protocol (0, 2, 5, 8, 14, 15, 16 on Session
// Initiate) and the ones this system's server answers with where a request
// cannot be served; the server's choices are marked as such below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/frame.h"

namespace hart::hartip {

inline constexpr uint8_t kVersion = 1;
inline constexpr uint16_t kDefaultPort = 5094;
inline constexpr size_t kHeaderSize = 8;

// The longest HART frame: delimiter, long address, command, byte count, 255
// data bytes, check byte.
inline constexpr size_t kMaxFrameSize = 1 + kLongAddressSize + 2 + 255 + 1;
// No message of version 1 that this system sends or accepts is longer.
inline constexpr size_t kMaxMessageSize = kHeaderSize + kMaxFrameSize;

enum class MessageType : uint8_t {
  kRequest = 0,
  kResponse = 1,
  kPublish = 2,  // burst or event data the server sends unasked
  kError = 3,
  kNak = 15,
};

enum class MessageId : uint8_t {
  kSessionInitiate = 0,
  kSessionClose = 1,
  kKeepAlive = 2,
  kTokenPassingPdu = 3,
  kDirectPdu = 4,
  kReadAuditLog = 5,
};

// Statuses of the protocol.
inline constexpr uint8_t kStatusSuccess = 0;
inline constexpr uint8_t kStatusMasterTypeNotSupported = 2;
inline constexpr uint8_t kStatusTooFewDataBytes = 5;
// The Session Initiate response carries the inactivity timer the server
// will use, which differs from the one asked for.
inline constexpr uint8_t kStatusTimerAdjusted = 8;
// Version 2: the server has no keys yet, so it can open no secure session.
inline constexpr uint8_t kStatusSecurityNotInitialised = 9;
// The answer's header carries the highest version the server speaks.
inline constexpr uint8_t kStatusVersionNotSupported = 14;
inline constexpr uint8_t kStatusAllSessionsInUse = 15;
inline constexpr uint8_t kStatusSessionAlreadyOpen = 16;
// Version 2: a session in the clear is open already where a secure one was
// asked for.
inline constexpr uint8_t kStatusInsecureSessionExists = 30;

// Statuses of this system's server (hartsim/hartip_server.h):
// An error message: the request needs a session and none is open on this
// connection (or from this UDP peer).
inline constexpr uint8_t kStatusNoSession = 1;
// A NAK: a UDP datagram longer than any HART frame makes a message. (Over
// TCP such a message loses the stream's framing, and the connection is
// closed.)
inline constexpr uint8_t kStatusMessageTooLong = 3;
// An error message on a Token-Passing PDU: no instrument answered the frame.
// Sent as soon as the loop has heard the frame, where a line would stay
// silent until the master's wait ran out.
inline constexpr uint8_t kStatusNoDeviceReply = 35;
// A NAK: the message id (or, for a request, the type) is not one the server
// serves.
inline constexpr uint8_t kStatusNotImplemented = 64;

// Session Initiate's master types.
inline constexpr uint8_t kSecondaryMaster = 0;
inline constexpr uint8_t kPrimaryMaster = 1;

struct Header {
  uint8_t version = kVersion;
  MessageType type = MessageType::kRequest;
  MessageId id = MessageId::kKeepAlive;
  uint8_t status = kStatusSuccess;
  uint16_t sequence = 0;
  uint16_t byteCount = kHeaderSize;  // the whole message, header included
};

// Writes the header's 8 bytes.
void EncodeHeader(const Header& header, uint8_t out[kHeaderSize]);

// A whole message: the header with its byte count set to 8 + bodyLength,
// then the body. Returns an empty vector when the message would be longer
// than kMaxMessageSize.
std::vector<uint8_t> EncodeMessage(Header header, const uint8_t* body, size_t bodyLength);

// What ParseHeader made of the bytes, in the order it checks them.
enum class HeaderCheck {
  kOk,
  kShort,             // fewer than 8 bytes
  kCountUnderHeader,  // byte count below 8
  kTooLong,           // byte count above kMaxMessageSize
  kCutShort,          // byte count past the bytes that arrived
  kBadVersion,        // not version 1 (the header is read all the same)
  kBadType,           // reserved bits set, or a type not listed above
  kBadId,             // an id not listed above
};

// Reads the header at the start of `count` bytes into `header` (as far as
// the bytes go: the fields are filled whenever 8 bytes arrived) and checks
// it. Every index is checked against `count`; the bytes past the message's
// byte count are not looked at.
HeaderCheck ParseHeader(const uint8_t* bytes, size_t count, Header& header);
// The same checks for a peer that speaks versions 1 to `highestVersion`,
// with messages of up to `maxMessageSize` bytes (core/hartip_v2.h reads
// both versions this way).
HeaderCheck ParseHeader(const uint8_t* bytes, size_t count, Header& header, uint8_t highestVersion,
                        size_t maxMessageSize);

// Plain words for a check result ("byte count below the header's 8 bytes"),
// for traces and diagnostics.
const char* HeaderCheckText(HeaderCheck check);
// The same for a peer that speaks versions 1 to `highestVersion`
// ("HART-IP version other than 1 or 2").
const char* HeaderCheckText(HeaderCheck check, uint8_t highestVersion);
// Words for a Session Initiate status ("all sessions in use"), or nullptr
// for a status without its own words.
const char* SessionStatusText(uint8_t status);

// Session Initiate, request and response: master type, inactivity close
// timer in milliseconds.
inline constexpr size_t kSessionInitiateBodySize = 5;
struct SessionInitiate {
  uint8_t masterType = kPrimaryMaster;
  uint32_t inactivityTimerMs = 0;
};
void EncodeSessionInitiate(const SessionInitiate& body, uint8_t out[kSessionInitiateBodySize]);
// False when fewer than 5 bytes arrived; bytes after the fifth are ignored.
bool ParseSessionInitiate(const uint8_t* body, size_t length, SessionInitiate& out);

// Cuts a TCP stream into messages by their byte counts. The owner feeds it
// what it read and takes whole messages out after every feed; it holds at
// most one unfinished message besides the bytes of the last feed. A header
// whose byte count is below 8 or above its longest message (kMaxMessageSize
// unless told; a version 2 session's are longer) means the stream's
// framing is lost: nothing after it can be trusted, so the framer stops and
// the owner closes the connection. Version, type and id are not its
// business (ParseHeader on each message is).
class StreamFramer {
 public:
  enum class Result { kMessage, kNeedMore, kFramingLost };

  explicit StreamFramer(size_t maxMessageSize = kMaxMessageSize)
      : maxMessageSize_(maxMessageSize) {}

  void Feed(const uint8_t* bytes, size_t count);
  // The next whole message into `message` (kMessage), or why there is none.
  Result Next(std::vector<uint8_t>& message);
  bool FramingLost() const { return lost_; }
  // Bytes held: an unfinished message, or messages not yet taken.
  size_t Pending() const { return buffer_.size() - start_; }
  void Reset();

 private:
  size_t maxMessageSize_;
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
  bool lost_ = false;
};

}  // namespace hart::hartip
