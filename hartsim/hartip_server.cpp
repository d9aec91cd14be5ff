#include "hartsim/hartip_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>

#include "core/hartip_message.h"
#include "core/hartip_v2.h"
#include "hartsim/audit_trail.h"
#include "hartsim/direct_pdu.h"
#include "hartsim/frame_responder.h"
#include "hartsim/io_system.h"
#include "hartsim/subscriptions.h"
#include "platform/calendar.h"
#include "platform/net_address.h"

namespace hart::sim {
namespace {

using hartip::Header;
using hartip::HeaderCheck;
using hartip::MessageId;
using hartip::MessageType;

// What one read takes from a connection: a few messages at most, so one
// Service() serves every connection a little before any of them again.
constexpr size_t kReadChunk = 512;
constexpr size_t kMaxDatagramsPerService = 64;
constexpr size_t kMaxAcceptsPerService = 64;
// Bytes a TCP peer may leave unread before its connection is dropped, and
// the fewer at which its requests stop being read.
constexpr size_t kMaxUnsentBytes = 8 * 1024;
constexpr size_t kPauseReadingBytes = 4 * hartip::kMaxMessageSize;
constexpr int kListenBacklog = 64;
constexpr uint64_t kAcceptPauseUs = 100'000;
constexpr int kPortAttempts = 32;

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// A socket bound to `at` (its port as given; 0 for any), non-blocking.
int BoundSocket(const SocketAddress& at, int type, bool reuseAddress, std::string& whyNot) {
  const int fd = socket(at.Family(), type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    whyNot = Errno("socket");
    return -1;
  }
  const int on = 1;
  if (reuseAddress) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, at.Raw(), at.Length()) != 0) {
    whyNot = Errno("bind");
    close(fd);
    return -1;
  }
  return fd;
}

// An answer waiting for its moment.
struct Queued {
  uint64_t dueUs;
  std::vector<uint8_t> message;
};

// One TCP connection (with or without a session), or one UDP session on a
// socket of its own.
struct Session {
  bool udp = false;
  int fd = -1;
  SocketAddress peer;
  hartip::StreamFramer framer;  // TCP
  bool open = false;            // a Session Initiate was accepted
  hartip::SessionInitiate terms;
  uint64_t acceptedUs = 0;
  uint64_t lastActivityUs = 0;
  std::deque<Queued> answers;
  std::vector<uint8_t> unsent;  // TCP: bytes the socket has not taken yet
  // The session has ended: once its answers and bytes have gone out (or at
  // once, with `dropNow`) the socket is closed; a peer that does not take
  // them loses the connection a handshake time after the end.
  bool ending = false;
  uint64_t endingUs = 0;
  bool dropNow = false;
  std::vector<uint8_t> initiateAnswer;  // UDP: given again to a repeated initiate
  // The HART-IP version of the session: 2 runs inside a secure channel,
  // opened once the plain answer admitting it has gone out (securePending
  // until then), its handshake bounded from handshakeStartUs on.
  uint8_t version = hartip::kVersion;
  bool securePending = false;
  std::unique_ptr<secure::Channel> channel;
  uint64_t handshakeStartUs = 0;

  bool Handshaking() const { return channel != nullptr && !channel->Established(); }
  bool Buffered() const { return channel != nullptr && channel->Buffered(); }
  // The session's record in the audit log, and how it ended (kSession...).
  uint64_t auditId = 0;
  uint16_t auditFlags = 0;
  // What the session subscribed to, and the sequence numbers of the
  // messages published to it (a count of their own).
  Subscriptions subscriptions;
  uint16_t publishSequence = 0;
};

Header AnswerTo(const Header& request, MessageType type, uint8_t status) {
  Header h;
  h.version = request.version == hartip::kVersion2 ? hartip::kVersion2 : hartip::kVersion;
  h.type = type;
  h.id = request.id;
  h.status = status;
  h.sequence = request.sequence;
  return h;
}

std::vector<uint8_t> Message(const Header& h, const uint8_t* body = nullptr, size_t length = 0) {
  return h.version == hartip::kVersion2 ? hartip::EncodeMessageV2(h, body, length)
                                        : hartip::EncodeMessage(h, body, length);
}

// The header of a message that came whole in `length` bytes (one the TCP
// framer cut out, or a datagram): a byte count other than that length
// leaves it cut short, or with bytes after it. A datagram is read into room
// for one byte more than the longest message, so one that did not fit the
// room is never taken for whole.
HeaderCheck ParseWholeMessage(const uint8_t* message, size_t length, Header& h) {
  const HeaderCheck check = hartip::ParseHeaderV2(message, length, h);
  return check == HeaderCheck::kOk && h.byteCount != length ? HeaderCheck::kCutShort : check;
}

}  // namespace

struct HartIpServer::Impl {
  HartIpServerOptions options;
  Clock& clock;
  std::unique_ptr<FrameResponder> responder;
  IoSystem* ioSystem = nullptr;         // the responder, in I/O system mode
  LoopResponder* loopDirect = nullptr;  // the responder, otherwise
  int listenFd = -1;
  int udpFd = -1;
  SocketAddress bound;
  std::vector<std::unique_ptr<Session>> sessions;
  OutgoingFilter filter;
  uint64_t acceptPausedUntilUs = 0;
  std::shared_ptr<InstrumentLoop> loop;
  // The audit log's times: the time of day at Open, moved on by the clock.
  uint64_t wallAtOpenS;
  uint64_t clockAtOpenUs;
  AuditTrail audit;

  Impl(const HartIpServerOptions& o, Clock& c)
      : options(o),
        clock(c),
        wallAtOpenS(o.wallTimeAtOpenS != 0 ? o.wallTimeAtOpenS : WallSeconds()),
        clockAtOpenUs(c.NowUs()),
        audit(wallAtOpenS) {}
  ~Impl() {
    for (auto& s : sessions) CloseFd(s->fd);
    CloseFd(listenFd);
    CloseFd(udpFd);
  }

  size_t OpenSessions() const {
    size_t n = 0;
    for (const auto& s : sessions) n += s->open ? 1 : 0;
    return n;
  }

  // --- The audit log ---------------------------------------------------

  uint64_t WallNowS() const { return wallAtOpenS + (clock.NowUs() - clockAtOpenUs) / 1'000'000; }

  // The loop's configuration change counters together: any write to any
  // instrument moves it.
  uint16_t ConfigChanges() const {
    uint32_t sum = 0;
    if (loop) {
      for (size_t i = 0; i < loop->Size(); ++i) sum += loop->At(i).Live().configChangeCounter;
    }
    return static_cast<uint16_t>(sum);
  }

  void AuditOpen(Session& s, uint16_t serverPort) {
    s.auditId = audit.Open(s.peer, serverPort, WallNowS(), ConfigChanges());
    // Every session of this server is in the clear.
    if (hartip::AuditRecord* r = audit.Find(s.auditId)) r->status |= hartip::kSessionInsecure;
  }

  // The session's socket goes: its record says when and how it ended.
  void AuditClose(Session& s) {
    if (s.auditId == 0) return;
    audit.Close(s.auditId, WallNowS(), ConfigChanges(), s.auditFlags);
    s.auditId = 0;
  }

  void AuditCount(Session& s, const std::vector<uint8_t>& message) {
    hartip::AuditRecord* r = audit.Find(s.auditId);
    if (r == nullptr || message.size() < hartip::kHeaderSize) return;
    if (message[1] == static_cast<uint8_t>(MessageType::kPublish)) {
      ++r->publishCount;
    } else {
      ++r->responseCount;
    }
  }

  // Every message goes out through here, past the test filter.
  void SendNow(Session* s, const SocketAddress* to, std::vector<uint8_t> message) {
    if (filter && !filter(message)) return;
    if (s != nullptr) AuditCount(*s, message);
    if (s != nullptr && !s->udp) {
      s->unsent.insert(s->unsent.end(), message.begin(), message.end());
      FlushTcp(*s);
      return;
    }
    if (s != nullptr && s->channel != nullptr) {
      // One DTLS record, one message; one that does not go out is lost as
      // a datagram is, unless the channel has failed.
      size_t written = 0;
      const secure::Channel::Step step = s->channel->Write(message.data(), message.size(), written);
      if (step == secure::Channel::Step::kFailed || step == secure::Channel::Step::kClosed) {
        Said(*s, s->channel->Problem());
        Drop(*s);
      }
      return;
    }
    SendPlain(s, to, message);
  }

  // A datagram in the clear, from the session's own socket or the server's.
  void SendPlain(Session* s, const SocketAddress* to, const std::vector<uint8_t>& message) {
    const int fd = s != nullptr ? s->fd : udpFd;
    const SocketAddress& peer = s != nullptr ? s->peer : *to;
    // A datagram that does not go out is as lost as one dropped on the way.
    sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, peer.Raw(), peer.Length());
  }

  void FlushTcp(Session& s) {
    if (s.channel != nullptr) {
      FlushSecure(s);
      return;
    }
    while (!s.unsent.empty()) {
      const ssize_t n = send(s.fd, s.unsent.data(), s.unsent.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        s.unsent.erase(s.unsent.begin(), s.unsent.begin() + n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      Drop(s);
      return;
    }
    if (s.unsent.size() > kMaxUnsentBytes) Drop(s);
  }

  // The bytes of a TCP session inside its channel, as far as it takes them.
  void FlushSecure(Session& s) {
    while (!s.unsent.empty() && s.channel->Established()) {
      size_t written = 0;
      const secure::Channel::Step step =
          s.channel->Write(s.unsent.data(), s.unsent.size(), written);
      if (step == secure::Channel::Step::kDone) {
        s.unsent.erase(s.unsent.begin(), s.unsent.begin() + static_cast<std::ptrdiff_t>(written));
        continue;
      }
      if (step == secure::Channel::Step::kWantRead || step == secure::Channel::Step::kWantWrite) {
        break;
      }
      Said(s, s.channel->Problem());
      Drop(s);
      return;
    }
    if (s.unsent.size() > kMaxUnsentBytes) Drop(s);
  }

  // The secure settings of a session of `udp`'s protocol; null: no keys.
  const std::shared_ptr<secure::Context>& SecureContext(bool udp) const {
    return udp ? options.dtls : options.tls;
  }
  bool Secured(bool udp) const { return SecureContext(udp) != nullptr; }

  // A line for the server's log about session `s`.
  void Said(const Session& s, const std::string& what) const {
    if (!options.log || what.empty()) return;
    options.log("hartip " + s.peer.Text() + (s.udp ? " (UDP): " : " (TCP): ") + what);
  }

  // The secure channel of a session admitted to version 2, on its socket,
  // once the answer admitting it has gone out in the clear.
  void OpenChannel(Session& s, uint64_t nowUs) {
    s.securePending = false;
    // A client that sent more before it heard the answer did not wait for
    // it: what it sent cannot be told from the start of the handshake.
    if (s.framer.Pending() > 0) {
      Said(s, "bytes after the Session Initiate, before its answer: the connection is dropped");
      Drop(s);
      return;
    }
    std::string why;
    s.channel = secure::Channel::Open(SecureContext(s.udp), s.fd, why);
    if (s.channel == nullptr) {
      Said(s, "no secure session: " + why);
      Drop(s);
      return;
    }
    s.handshakeStartUs = nowUs;
    StepHandshake(s, nowUs);
  }

  void StepHandshake(Session& s, uint64_t nowUs) {
    switch (s.channel->Handshake()) {
      case secure::Channel::Step::kDone:
        s.framer = hartip::StreamFramer(hartip::kMaxMessageSizeV2);
        s.lastActivityUs = nowUs;
        Said(s, "HART-IP version 2, " + s.channel->Security());
        return;
      case secure::Channel::Step::kWantRead:
      case secure::Channel::Step::kWantWrite:
        return;
      case secure::Channel::Step::kClosed:
      case secure::Channel::Step::kFailed:
        Said(s, "no secure session: " + (s.channel->Problem().empty() ? std::string("it ended")
                                                                      : s.channel->Problem()));
        Drop(s);
        return;
    }
  }

  static void End(Session& s, uint64_t nowUs) {
    s.open = false;
    s.ending = true;
    s.endingUs = nowUs;
  }

  void Drop(Session& s) {
    // A session that ends otherwise than by Session Close was aborted
    // (unless its timer ran out, which says so itself).
    if (s.open && (s.auditFlags & hartip::kSessionTimedOut) == 0) {
      s.auditFlags |= hartip::kSessionAborted;
    }
    s.open = false;
    s.ending = true;
    s.dropNow = true;
    s.answers.clear();
    s.unsent.clear();
  }

  // Answers of a session leave in the order of their requests: none before
  // the one queued ahead of it.
  void Queue(Session& s, uint64_t dueUs, std::vector<uint8_t> message) {
    if (!s.answers.empty()) dueUs = std::max(dueUs, s.answers.back().dueUs);
    s.answers.push_back(Queued{dueUs, std::move(message)});
  }

  void Answer(Session& s, uint64_t nowUs, const Header& h, const uint8_t* body = nullptr,
              size_t length = 0) {
    Queue(s, nowUs, Message(h, body, length));
  }

  // Sessions open for clients at `client`'s address, whatever their ports.
  size_t SessionsOf(const SocketAddress& client) const {
    size_t n = 0;
    for (const auto& s : sessions) n += s->open && s->peer.SameHost(client) ? 1 : 0;
    return n;
  }

  // Session Initiate from `client`: the status it gets, and the terms it
  // opens with.
  uint8_t Admit(const uint8_t* body, size_t length, const SocketAddress& client,
                hartip::SessionInitiate& terms) const {
    if (!hartip::ParseSessionInitiate(body, length, terms)) return hartip::kStatusTooFewDataBytes;
    if (terms.masterType != hartip::kPrimaryMaster &&
        terms.masterType != hartip::kSecondaryMaster) {
      return hartip::kStatusMasterTypeNotSupported;
    }
    if (OpenSessions() >= options.maxSessions || SessionsOf(client) >= options.sessionsPerClient) {
      return hartip::kStatusAllSessionsInUse;
    }
    const uint32_t asked = terms.inactivityTimerMs;
    terms.inactivityTimerMs = std::clamp(asked, options.minInactivityMs, options.maxInactivityMs);
    return terms.inactivityTimerMs == asked ? hartip::kStatusSuccess : hartip::kStatusTimerAdjusted;
  }

  static bool Admitted(uint8_t status) {
    return status == hartip::kStatusSuccess || status == hartip::kStatusTimerAdjusted;
  }

  static std::vector<uint8_t> InitiateAnswer(const Header& request, uint8_t status,
                                             const hartip::SessionInitiate& terms) {
    const Header h = AnswerTo(request, MessageType::kResponse, status);
    if (!Admitted(status) && status != hartip::kStatusSessionAlreadyOpen) return Message(h);
    uint8_t body[hartip::kSessionInitiateBodySize];
    hartip::EncodeSessionInitiate(terms, body);
    return Message(h, body, sizeof body);
  }

  // What a message whose header was read gets before its id is looked at:
  // true when it is to be served, false when it was refused or ignored.
  bool Screen(Session* s, const SocketAddress* from, HeaderCheck check, const Header& h,
              uint64_t nowUs) {
    if (check == HeaderCheck::kOk && h.type != MessageType::kRequest) return false;
    const bool udp = s != nullptr ? s->udp : true;
    const bool keys = Secured(udp);
    const bool initiate = h.id == MessageId::kSessionInitiate;
    std::vector<uint8_t> refusal;
    if (check == HeaderCheck::kOk) {
      const bool inSession = s != nullptr && s->open;
      if (inSession && h.version != s->version) {
        // A session keeps the version it was opened with.
        Header answer = AnswerTo(h, initiate ? MessageType::kResponse : MessageType::kError,
                                 hartip::kStatusVersionNotSupported);
        answer.version = s->version;
        refusal = Message(answer);
      } else if (!inSession && initiate && h.version == hartip::kVersion2 && !keys) {
        // Version 2 without keys: no secure session can be had.
        refusal =
            Message(AnswerTo(h, MessageType::kResponse, hartip::kStatusSecurityNotInitialised));
      } else if (!inSession && initiate && h.version == hartip::kVersion && keys &&
                 !options.allowInsecure) {
        // Keys set: sessions in the clear are refused, in the version the
        // server speaks.
        Header answer = AnswerTo(h, MessageType::kResponse, hartip::kStatusVersionNotSupported);
        answer.version = hartip::kVersion2;
        refusal = Message(answer);
      } else if (!inSession && h.version == hartip::kVersion2 && !keys) {
        check = HeaderCheck::kBadVersion;
      } else {
        return true;
      }
    }
    switch (check) {
      case HeaderCheck::kOk:
        break;
      case HeaderCheck::kBadVersion: {
        // Answered in the highest version this server speaks.
        const MessageType type = initiate ? MessageType::kResponse : MessageType::kError;
        Header answer = AnswerTo(h, type, hartip::kStatusVersionNotSupported);
        answer.version = keys ? hartip::kVersion2 : hartip::kVersion;
        refusal = Message(answer);
        break;
      }
      case HeaderCheck::kBadType:
      case HeaderCheck::kBadId:
        refusal = Message(AnswerTo(h, MessageType::kNak, hartip::kStatusNotImplemented));
        break;
      case HeaderCheck::kTooLong:
        refusal = Message(AnswerTo(h, MessageType::kNak, hartip::kStatusMessageTooLong));
        break;
      default:
        return false;
    }
    if (s != nullptr) {
      Queue(*s, nowUs, std::move(refusal));
    } else {
      SendNow(nullptr, from, std::move(refusal));
    }
    return false;
  }

  // A message of a TCP connection or of a UDP session's own socket.
  void Serve(Session& s, const uint8_t* message, size_t length, uint64_t nowUs) {
    Header h;
    const HeaderCheck check = ParseWholeMessage(message, length, h);
    s.lastActivityUs = nowUs;
    if (check == HeaderCheck::kOk && h.type == MessageType::kRequest) {
      if (hartip::AuditRecord* r = audit.Find(s.auditId)) ++r->requestCount;
    }
    if (!Screen(&s, nullptr, check, h, nowUs)) return;
    const uint8_t* body = message + hartip::kHeaderSize;
    const size_t bodyLength = h.byteCount - hartip::kHeaderSize;
    switch (h.id) {
      case MessageId::kSessionInitiate: {
        if (s.open) {
          Queue(s, nowUs, InitiateAnswer(h, hartip::kStatusSessionAlreadyOpen, s.terms));
          return;
        }
        hartip::SessionInitiate terms;
        const uint8_t status = Admit(body, bodyLength, s.peer, terms);
        Queue(s, nowUs, InitiateAnswer(h, status, terms));
        if (Admitted(status)) {
          s.open = true;
          s.terms = terms;
          s.version = h.version;
          s.securePending = h.version == hartip::kVersion2;
          if (!s.securePending && Secured(false)) Said(s, "HART-IP version 1, in the clear");
        } else if (status == hartip::kStatusAllSessionsInUse) {
          End(s, nowUs);
        } else {
          s.auditFlags |= hartip::kSessionBadInitiate;
        }
        return;
      }
      case MessageId::kDirectPdu:
      case MessageId::kReadAuditLog:
        if (!s.open) {
          Answer(s, nowUs, AnswerTo(h, MessageType::kError, hartip::kStatusNoSession));
        } else if (!ServesVersion2Messages(s)) {
          Answer(s, nowUs, AnswerTo(h, MessageType::kNak, hartip::kStatusNotImplemented));
        } else if (h.id == MessageId::kReadAuditLog) {
          ServeAuditLog(s, h, body, bodyLength, nowUs);
        } else {
          ServeDirect(s, h, body, bodyLength, nowUs);
        }
        return;
      case MessageId::kSessionClose:
      case MessageId::kKeepAlive:
      case MessageId::kTokenPassingPdu:
        if (!s.open) {
          Answer(s, nowUs, AnswerTo(h, MessageType::kError, hartip::kStatusNoSession));
          return;
        }
        break;
      default:
        return;  // screened out above
    }
    if (h.id == MessageId::kSessionClose) {
      Answer(s, nowUs, AnswerTo(h, MessageType::kResponse, hartip::kStatusSuccess));
      End(s, nowUs);
      return;
    }
    if (h.id == MessageId::kKeepAlive) {
      Answer(s, nowUs, AnswerTo(h, MessageType::kResponse, hartip::kStatusSuccess));
      return;
    }
    ServePdu(s, h, body, bodyLength, nowUs);
  }

  // --- Version 2's messages ----------------------------------------------

  // Whether a session may use the messages version 2 adds (Direct PDU,
  // Read Audit Log, subscriptions). The one place that decides it: every
  // session this server admits, in the clear as well as secure, so that
  // the simulator serves a client of either version; a client asks for
  // them only where it may (a server that does not take them answers a
  // NAK, and the client goes on with Token-Passing PDUs).
  static bool ServesVersion2Messages(const Session&) { return true; }

  // The longest message a session's answers may be: version 2's limit in a
  // version 2 session.
  static size_t MaxMessageOf(const Session& s) {
    return s.version == hartip::kVersion2 ? hartip::kMaxMessageSizeV2 : hartip::kMaxMessageSize;
  }

  // The Direct PDU is for a native HART-IP instrument: a server of one
  // instrument (not an I/O system) answers it for that one; any other a
  // NAK, which tells the client to use Token-Passing PDUs.
  void ServeDirect(Session& s, const Header& h, const uint8_t* body, size_t length,
                   uint64_t nowUs) {
    if (ioSystem != nullptr || !loop || loop->Size() != 1) {
      Answer(s, nowUs, AnswerTo(h, MessageType::kNak, hartip::kStatusNotImplemented));
      return;
    }
    const uint16_t changesBefore = ConfigChanges();
    const DirectAnswer answer =
        ServeDirectPdu(*responder, loop->At(0).Config(), s.subscriptions, body, length,
                       MaxMessageOf(s) - hartip::kHeaderSize, nowUs);
    if (ConfigChanges() != changesBefore) {
      s.auditFlags |= hartip::kSessionWritesMade;
      audit.Changes(ConfigChanges());
    }
    if (answer.errorStatus != 0) {
      const MessageType type = answer.errorStatus == hartip::kStatusMessageTooLong
                                   ? MessageType::kNak
                                   : MessageType::kError;
      Answer(s, nowUs, AnswerTo(h, type, answer.errorStatus));
      return;
    }
    Queue(s, nowUs + answer.turnaroundUs,
          Message(AnswerTo(h, MessageType::kResponse, hartip::kStatusSuccess), answer.body.data(),
                  answer.body.size()));
  }

  void ServeAuditLog(Session& s, const Header& h, const uint8_t* body, size_t length,
                     uint64_t nowUs) {
    hartip::AuditLogRequest request;
    if (!hartip::ParseAuditLogRequest(body, length, request)) {
      Answer(s, nowUs, AnswerTo(h, MessageType::kError, hartip::kStatusTooFewDataBytes));
      return;
    }
    const hartip::AuditLog log = audit.Answer(request, AuditRecordsFitting(MaxMessageOf(s)), 0);
    const std::vector<uint8_t> answer = hartip::EncodeAuditLogResponse(log);
    Answer(s, nowUs, AnswerTo(h, MessageType::kResponse, hartip::kStatusSuccess), answer.data(),
           answer.size());
  }

  // Command 31 carrying 532 or 533 (a subscription) is the server's own,
  // whoever the frame is addressed to: answered at once. False for any
  // other frame.
  bool ServeSubscription(Session& s, const Header& h, const uint8_t* frame, size_t length,
                         uint64_t nowUs) {
    uint16_t command = 0;
    const uint8_t* data = nullptr;
    size_t dataLength = 0;
    if (!ServesVersion2Messages(s) ||
        !SubscriptionCommandIn(frame, length, command, data, dataLength)) {
      return false;
    }
    std::vector<uint8_t> own;
    const uint8_t rc = s.subscriptions.Serve(command, data, dataLength, own);
    // The extended command's number, then its reply data (7 bytes at most).
    uint8_t replyData[2 + hartip::kSubscriptionSize] = {static_cast<uint8_t>(command >> 8),
                                                        static_cast<uint8_t>(command)};
    const size_t ownLength = std::min(own.size(), hartip::kSubscriptionSize);
    if (ownLength > 0) std::memcpy(replyData + 2, own.data(), ownLength);
    const std::vector<uint8_t> reply =
        ReplyFrame(frame, AddressSizeOf(frame[0]), rc, 0,
                   std::vector<uint8_t>(replyData, replyData + 2 + ownLength));
    Answer(s, nowUs, AnswerTo(h, MessageType::kResponse, hartip::kStatusSuccess), reply.data(),
           reply.size());
    return true;
  }

  // Each burst frame due by now goes, as a publish message (type 2, id 3),
  // to the sessions that subscribed to its instrument's process data. A
  // session whose answers wait unsent misses it rather than holding it.
  void PublishBursts(uint64_t nowUs) {
    if (!loop) return;
    std::vector<uint8_t> frame;
    for (int k = 0; k < 64 && loop->NextBurstDueUs() <= nowUs && loop->TakeBurst(nowUs, frame);
         ++k) {
      size_t d = 0;
      while (d < frame.size() && frame[d] == kPreamble) ++d;
      uint8_t uniqueId[hartip::kUniqueIdSize];
      if (!UniqueIdOf(frame.data() + d, frame.size() - d, uniqueId)) continue;
      for (auto& s : sessions) {
        if (!s->open || s->ending || s->answers.size() >= kMaxQueuedAnswers ||
            !s->subscriptions.Wants(uniqueId, hartip::kSubscribeProcessData)) {
          continue;
        }
        Header p;
        p.version = s->version;
        p.type = MessageType::kPublish;
        p.id = MessageId::kTokenPassingPdu;
        p.sequence = s->publishSequence++;
        Queue(*s, nowUs, Message(p, frame.data() + d, frame.size() - d));
      }
    }
  }

  void ServePdu(Session& s, const Header& h, const uint8_t* frame, size_t length, uint64_t nowUs) {
    if (!IsWholeRequestFrame(frame, length)) {
      Answer(s, nowUs, AnswerTo(h, MessageType::kError, hartip::kStatusTooFewDataBytes));
      return;
    }
    if (ServeSubscription(s, h, frame, length, nowUs)) return;
    std::vector<uint8_t> reply;
    uint32_t turnaroundUs = 0;
    const uint16_t changesBefore = ConfigChanges();
    const bool answered = responder->Answer(frame, length, nowUs, reply, turnaroundUs);
    if (ConfigChanges() != changesBefore) {
      s.auditFlags |= hartip::kSessionWritesMade;
      audit.Changes(ConfigChanges());
    }
    if (!answered) {
      Answer(s, nowUs, AnswerTo(h, MessageType::kError, hartip::kStatusNoDeviceReply));
      return;
    }
    Queue(s, nowUs + turnaroundUs,
          Message(AnswerTo(h, MessageType::kResponse, hartip::kStatusSuccess), reply.data(),
                  reply.size()));
  }

  // A datagram to the server's own UDP port: only a Session Initiate is
  // served there; it opens a session on a socket of its own.
  void ServeUdpPort(const SocketAddress& from, const uint8_t* message, size_t length,
                    uint64_t nowUs) {
    Header h;
    const HeaderCheck check = ParseWholeMessage(message, length, h);
    if (!Screen(nullptr, &from, check, h, nowUs)) return;
    if (h.id != MessageId::kSessionInitiate) {
      SendNow(nullptr, &from, Message(AnswerTo(h, MessageType::kError, hartip::kStatusNoSession)));
      return;
    }
    for (auto& s : sessions) {
      if (s->udp && s->open && s->peer == from) {
        // A repeated initiate (its answer was lost): the session it opened
        // answers again, from its own port.
        std::vector<uint8_t> again = s->initiateAnswer;
        again[4] = message[4];
        again[5] = message[5];
        s->lastActivityUs = nowUs;
        // In the clear, as the first answer went, even once the session's
        // secure channel is open.
        if (!filter || filter(again)) SendPlain(s.get(), nullptr, again);
        return;
      }
    }
    hartip::SessionInitiate terms;
    uint8_t status =
        Admit(message + hartip::kHeaderSize, h.byteCount - hartip::kHeaderSize, from, terms);
    int fd = -1;
    if (Admitted(status)) {
      SocketAddress own = bound;
      own.SetPort(0);
      std::string unused;
      fd = BoundSocket(own, SOCK_DGRAM, false, unused);
      // Connected to its peer: the socket hears nobody else, and a secure
      // session's DTLS runs on it.
      if (fd >= 0 && connect(fd, from.Raw(), from.Length()) != 0) CloseFd(fd);
      if (fd < 0) status = hartip::kStatusAllSessionsInUse;
    }
    std::vector<uint8_t> answer = InitiateAnswer(h, status, terms);
    if (fd < 0) {
      // A refused initiate is a session of its own in the audit log, ended
      // as it began.
      Session refused;
      refused.udp = true;
      refused.peer = from;
      AuditOpen(refused, bound.Port());
      if (hartip::AuditRecord* r = audit.Find(refused.auditId)) ++r->requestCount;
      if (status != hartip::kStatusAllSessionsInUse)
        refused.auditFlags = hartip::kSessionBadInitiate;
      AuditCount(refused, answer);
      AuditClose(refused);
      SendNow(nullptr, &from, std::move(answer));
      return;
    }
    auto s = std::make_unique<Session>();
    s->udp = true;
    s->fd = fd;
    s->peer = from;
    AuditOpen(*s, SocketAddress::LocalOf(fd).Port());
    if (hartip::AuditRecord* r = audit.Find(s->auditId)) ++r->requestCount;
    s->open = true;
    s->terms = terms;
    s->acceptedUs = s->lastActivityUs = nowUs;
    s->initiateAnswer = answer;
    s->version = h.version;
    SendNow(s.get(), nullptr, std::move(answer));
    if (h.version == hartip::kVersion2) {
      OpenChannel(*s, nowUs);
    } else if (Secured(true)) {
      Said(*s, "HART-IP version 1, in the clear");
    }
    sessions.push_back(std::move(s));
  }

  void Accept(uint64_t nowUs) {
    for (size_t i = 0; i < kMaxAcceptsPerService; ++i) {
      SocketAddress peer;
      const int fd =
          accept4(listenFd, peer.Fill(), peer.FillLength(), SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or memory: the connection stays in the backlog
        // and the listener stays ready, so it is left alone for a while
        // rather than polled ready again and again.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          acceptPausedUntilUs = nowUs + kAcceptPauseUs;
        }
        return;
      }
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      // Connections that have not opened a session are bounded: the oldest
      // makes room for the newest.
      size_t pending = 0;
      Session* oldest = nullptr;
      for (auto& s : sessions) {
        if (s->udp || s->open || s->ending) continue;
        ++pending;
        if (oldest == nullptr || s->acceptedUs < oldest->acceptedUs) oldest = s.get();
      }
      if (pending >= options.maxPendingConnections && oldest != nullptr) Drop(*oldest);
      if (options.maxPendingConnections == 0) {
        close(fd);
        continue;
      }
      auto s = std::make_unique<Session>();
      s->fd = fd;
      s->peer = peer;
      s->acceptedUs = s->lastActivityUs = nowUs;
      AuditOpen(*s, bound.Port());
      sessions.push_back(std::move(s));
    }
  }

  bool Reading(const Session& s) const {
    return !s.ending && !s.securePending && !s.Handshaking() &&
           s.answers.size() < kMaxQueuedAnswers && s.unsent.size() < kPauseReadingBytes;
  }

  // What a secure session's channel gave: the bytes (true), or nothing now
  // (false; a failure or the end has dropped the session).
  bool ReadSecure(Session& s, uint8_t* into, size_t room, size_t& got) {
    got = 0;
    switch (s.channel->Read(into, room, got)) {
      case secure::Channel::Step::kDone:
        return got > 0;
      case secure::Channel::Step::kWantRead:
      case secure::Channel::Step::kWantWrite:
        return false;
      case secure::Channel::Step::kClosed:
        break;
      case secure::Channel::Step::kFailed:
        Said(s, s.channel->Problem());
        break;
    }
    Drop(s);
    return false;
  }

  void ReadTcp(Session& s, uint64_t nowUs) {
    uint8_t chunk[kReadChunk];
    size_t got = 0;
    if (s.channel != nullptr) {
      if (!ReadSecure(s, chunk, sizeof chunk, got)) return;
    } else {
      const ssize_t n = recv(s.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        Drop(s);
        return;
      }
      if (n < 0) return;
      got = static_cast<size_t>(n);
    }
    s.framer.Feed(chunk, got);
    std::vector<uint8_t> message;
    for (;;) {
      const auto result = s.framer.Next(message);
      if (result == hartip::StreamFramer::Result::kFramingLost) {
        Drop(s);
        return;
      }
      if (result != hartip::StreamFramer::Result::kMessage) return;
      Serve(s, message.data(), message.size(), nowUs);
      // Admitted to a secure session: what follows is the handshake's, and
      // the channel reads it once the answer is out (OpenChannel).
      if (s.ending || s.securePending) return;
    }
  }

  // One datagram from `fd`; false when none was waiting.
  static bool ReadDatagram(int fd, std::vector<uint8_t>& datagram, size_t& length,
                           SocketAddress& from) {
    const ssize_t n = recvfrom(fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_TRUNC,
                               from.Fill(), from.FillLength());
    if (n < 0) return false;
    length = static_cast<size_t>(n);  // the datagram's real length, even when cut
    return true;
  }

  void ReadUdpPort(uint64_t nowUs) {
    std::vector<uint8_t> datagram(hartip::kMaxMessageSize + 1);
    size_t length = 0;
    SocketAddress from;
    for (size_t i = 0; i < kMaxDatagramsPerService && ReadDatagram(udpFd, datagram, length, from);
         ++i) {
      ServeUdpPort(from, datagram.data(), std::min(length, datagram.size()), nowUs);
    }
  }

  void ReadUdpSession(Session& s, uint64_t nowUs) {
    if (s.channel != nullptr) {
      // One record, one message; room for one byte more than the longest
      // shows one that is too long.
      std::vector<uint8_t> record(hartip::kMaxMessageSizeV2 + 1);
      size_t got = 0;
      for (size_t i = 0; i < kMaxDatagramsPerService && Reading(s) &&
                         ReadSecure(s, record.data(), record.size(), got);
           ++i) {
        Serve(s, record.data(), got, nowUs);
      }
      return;
    }
    std::vector<uint8_t> datagram(hartip::kMaxMessageSize + 1);
    size_t length = 0;
    SocketAddress from;
    for (size_t i = 0;
         i < kMaxDatagramsPerService && Reading(s) && ReadDatagram(s.fd, datagram, length, from);
         ++i) {
      if (!(from == s.peer)) continue;  // not this session's peer
      Serve(s, datagram.data(), std::min(length, datagram.size()), nowUs);
    }
  }

  uint64_t DeadlineOf(const Session& s) const {
    const uint64_t handshakeUs = uint64_t{options.handshakeTimeoutMs} * 1000;
    if (s.ending) return s.dropNow ? kNever : s.endingUs + handshakeUs;
    // A handshake that stalls holds its session no longer than a
    // connection that opens none.
    if (s.Handshaking()) return s.handshakeStartUs + handshakeUs;
    if (!s.answers.empty()) return kNever;
    if (s.open) return s.lastActivityUs + uint64_t{s.terms.inactivityTimerMs} * 1000;
    if (!s.udp) return s.acceptedUs + handshakeUs;
    return kNever;
  }

  void RunTimers(Session& s, uint64_t nowUs) {
    while (!s.dropNow && !s.answers.empty() && s.answers.front().dueUs <= nowUs) {
      std::vector<uint8_t> message = std::move(s.answers.front().message);
      s.answers.pop_front();
      s.lastActivityUs = nowUs;
      SendNow(&s, nullptr, std::move(message));
    }
    if (nowUs >= DeadlineOf(s)) {
      if (s.Handshaking()) Said(s, "no secure session: the handshake did not end in time");
      if (!s.ending) s.auditFlags |= hartip::kSessionTimedOut;
      Drop(s);
    }
    if (!s.udp && !s.dropNow && !s.unsent.empty()) FlushTcp(s);
    const bool allGone = s.answers.empty() && s.unsent.empty();
    // The answer admitting a secure session is out: the channel begins.
    if (s.securePending && !s.ending && allGone) OpenChannel(s, nowUs);
    if (s.ending && (s.dropNow || allGone)) {
      s.open = false;
      if (s.channel != nullptr && !s.dropNow && s.channel->Established()) s.channel->Close();
      s.channel.reset();
      AuditClose(s);
      CloseFd(s.fd);
    }
  }

  bool Accepting(uint64_t nowUs) const { return nowUs >= acceptPausedUntilUs; }

  // `ready(fd)`: whether the socket may have something to read (or an end
  // or error to report) now.
  template <typename Ready>
  void Service(const Ready& ready) {
    const uint64_t nowUs = clock.NowUs();
    if (Accepting(nowUs) && ready(listenFd)) Accept(nowUs);
    if (ready(udpFd)) ReadUdpPort(nowUs);
    for (auto& s : sessions) {
      if (s->fd < 0) continue;
      // A handshake steps whether or not its socket was ready: a DTLS one
      // resends its flight when that is due.
      if (s->Handshaking() && !s->ending) StepHandshake(*s, nowUs);
      // Decrypted bytes held by a channel are read though the socket is
      // quiet.
      if (!Reading(*s) || !(ready(s->fd) || s->Buffered())) continue;
      if (s->udp) {
        ReadUdpSession(*s, nowUs);
      } else {
        ReadTcp(*s, nowUs);
      }
    }
    PublishBursts(nowUs);
    for (auto& s : sessions) RunTimers(*s, nowUs);
    std::erase_if(sessions, [](const std::unique_ptr<Session>& s) { return s->fd < 0; });
  }
};

HartIpServer::HartIpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HartIpServer::~HartIpServer() = default;

std::unique_ptr<HartIpServer> HartIpServer::Open(const HartIpServerOptions& options,
                                                 std::shared_ptr<InstrumentLoop> loop, Clock& clock,
                                                 std::string& whyNot) {
  if (!loop) {
    whyNot = "no loop to serve";
    return nullptr;
  }
  std::vector<SocketAddress> found;
  ResolveFailure failure = ResolveFailure::kOther;
  std::string words;
  if (!ResolveHost(options.address, 0, SOCK_STREAM, true, found, failure, words)) {
    whyNot = "cannot resolve " + options.address + ": " + words;
    return nullptr;
  }
  SocketAddress at = found.front();

  auto impl = std::make_unique<Impl>(options, clock);
  // TCP and UDP on one port number: with port 0 the TCP port the system
  // picks is tried for UDP too, and another is picked when UDP has it taken.
  const int attempts = options.port == 0 ? kPortAttempts : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    at.SetPort(options.port);
    impl->listenFd = BoundSocket(at, SOCK_STREAM, true, whyNot);
    if (impl->listenFd < 0) return nullptr;
    impl->bound = SocketAddress::LocalOf(impl->listenFd);
    if (!impl->bound.Valid()) {
      whyNot = Errno("getsockname");
      return nullptr;
    }
    at.SetPort(impl->bound.Port());
    impl->udpFd = BoundSocket(at, SOCK_DGRAM, false, whyNot);
    if (impl->udpFd >= 0) break;
    CloseFd(impl->listenFd);
  }
  if (impl->udpFd < 0) return nullptr;
  if (listen(impl->listenFd, kListenBacklog) != 0) {
    whyNot = Errno("listen");
    return nullptr;
  }
  impl->loop = loop;
  if (options.ioSystem) {
    auto io = std::make_unique<IoSystem>(std::move(loop), options.spoilCommand);
    io->SetDelayedResponses(options.delayedResponses);
    impl->ioSystem = io.get();
    impl->responder = std::move(io);
  } else {
    auto direct = std::make_unique<LoopResponder>(std::move(loop), options.spoilCommand);
    impl->loopDirect = direct.get();
    impl->responder = std::move(direct);
  }
  whyNot.clear();
  return std::unique_ptr<HartIpServer>(new HartIpServer(std::move(impl)));
}

uint16_t HartIpServer::Port() const { return impl_->bound.Port(); }

std::string HartIpServer::Url() const { return "hartip://" + impl_->bound.Text(); }

bool HartIpServer::Loopback() const {
  const SocketAddress& a = impl_->bound;
  const uint8_t* b = a.Bytes();
  if (!a.Ipv6()) return b[0] == 127;
  static constexpr uint8_t kIpv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, kIpv6Loopback, sizeof kIpv6Loopback) == 0;
}

void HartIpServer::AppendPollFds(std::vector<pollfd>& fds) const {
  if (impl_->Accepting(impl_->clock.NowUs())) fds.push_back(pollfd{impl_->listenFd, POLLIN, 0});
  fds.push_back(pollfd{impl_->udpFd, POLLIN, 0});
  for (const auto& s : impl_->sessions) {
    if (s->fd < 0) continue;
    short events = impl_->Reading(*s) ? POLLIN : 0;
    if (!s->unsent.empty()) events |= POLLOUT;
    if (s->channel != nullptr) {
      // What the channel's last step waits for (a handshake's next flight,
      // a write that must read first).
      events |= s->channel->WantedEvents();
      if (s->Handshaking() && events == 0) events = POLLIN;
    }
    if (events != 0) fds.push_back(pollfd{s->fd, events, 0});
  }
}

void HartIpServer::Service() {
  impl_->Service([](int) { return true; });
}

void HartIpServer::Service(const std::vector<pollfd>& polled) {
  std::vector<int> ready;
  for (const pollfd& p : polled) {
    if (p.revents != 0) ready.push_back(p.fd);
  }
  std::sort(ready.begin(), ready.end());
  impl_->Service([&ready](int fd) { return std::binary_search(ready.begin(), ready.end(), fd); });
}

uint64_t HartIpServer::NextDueUs() const {
  uint64_t due = impl_->Accepting(impl_->clock.NowUs()) ? kNever : impl_->acceptPausedUntilUs;
  for (const auto& s : impl_->sessions) {
    if (s->fd < 0) continue;
    if (!s->answers.empty()) due = std::min(due, s->answers.front().dueUs);
    due = std::min(due, impl_->DeadlineOf(*s));
    const uint64_t nowUs = impl_->clock.NowUs();
    // Decrypted bytes waiting: due now.
    if (s->Buffered() && impl_->Reading(*s)) due = std::min(due, nowUs);
    if (s->Handshaking()) {
      const uint64_t resendUs = s->channel->RetransmitInUs();
      if (resendUs > 0) due = std::min(due, nowUs + resendUs);
    }
  }
  if (impl_->loop && impl_->loop->NextBurstDueUs() != kNoBurst) {
    due = std::min(due, impl_->loop->NextBurstDueUs());
  }
  return due;
}

void HartIpServer::ObserveLoop(LineObserver* observer) {
  if (impl_->ioSystem != nullptr) impl_->ioSystem->ObserveChannel(observer);
  if (impl_->loopDirect != nullptr) impl_->loopDirect->Observe(observer);
}

void HartIpServer::SetOutgoingFilter(OutgoingFilter filter) { impl_->filter = std::move(filter); }

void HartIpServer::CloseAllSessions() {
  for (auto& s : impl_->sessions) {
    if (s->open) s->auditFlags |= hartip::kSessionAborted;
    impl_->AuditClose(*s);
    CloseFd(s->fd);
  }
  impl_->sessions.clear();
}

void HartIpServer::SetDelayedResponses(uint32_t answers) {
  if (impl_->ioSystem != nullptr) impl_->ioSystem->SetDelayedResponses(answers);
}

size_t HartIpServer::SessionCount() const { return impl_->OpenSessions(); }

size_t HartIpServer::ConnectionCount() const {
  size_t n = 0;
  for (const auto& s : impl_->sessions) n += (!s->udp && s->fd >= 0) ? 1 : 0;
  return n;
}

}  // namespace hart::sim
