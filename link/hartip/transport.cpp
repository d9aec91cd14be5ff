#include "link/hartip/transport.h"

#include <algorithm>
#include <cstring>

#include "core/frame.h"
#include "core/hartip_v2.h"
#include "core/status_codes.h"
#include "link/hartip/secure_socket.h"
#include "platform/clock.h"
#include "platform/signals.h"

namespace hart {

namespace {

using hartip::Header;
using hartip::MessageId;
using hartip::MessageType;

// While an answer is awaited, a waiting key is looked for once a tick.
constexpr uint64_t kKeyLookUs = 54'945;
// Over UDP a request goes out at most this many times in one attempt, a
// third of the reply time-out apart.
constexpr int kUdpSends = 3;
// Closing at the end of the program waits this long at most for the
// server's answer to Session Close.
constexpr uint32_t kCloseWaitMs = 1'000;
// A session idle for this share of its inactivity timer is kept alive.
constexpr uint32_t kKeepAliveDivisor = 2;
// A received TCP chunk at most; a datagram one more than the longest
// message, so that one too long shows as such.
constexpr size_t kReadChunk = 4096;
// Messages taken in one look at what arrived: a server flooding the
// connection cannot keep the client from its time-out.
constexpr int kMessagesPerLook = 64;

const char* IdName(MessageId id) {
  switch (id) {
    case MessageId::kSessionInitiate:
      return "Session Initiate";
    case MessageId::kSessionClose:
      return "Session Close";
    case MessageId::kKeepAlive:
      return "Keep Alive";
    case MessageId::kTokenPassingPdu:
      return "Token-Passing PDU";
    case MessageId::kDirectPdu:
      return "Direct PDU";
    case MessageId::kReadAuditLog:
      return "Read Audit Log";
  }
  return "unknown message";
}

}  // namespace

std::string HartIpStatusWords(uint8_t status) {
  switch (status) {
    case hartip::kStatusNoSession:
      return "status 1: no session";
    case hartip::kStatusMessageTooLong:
      return "status 3: message too long";
    case hartip::kStatusTooFewDataBytes:
      return "status 5: too few data bytes";
    case hartip::kStatusNoDeviceReply:
      return "status 35: no instrument answered";
    case hartip::kStatusNotImplemented:
      return "status 64: not implemented";
    default:
      return "status " + std::to_string(status);
  }
}

HartIpTransport::HartIpTransport(const HartIpAddress& address, NetDialer& dialer, Clock& clock,
                                 const HartIpOptions& options, MessageObserver* observer)
    : address_(address), dialer_(dialer), clock_(clock), options_(options), observer_(observer) {
  options_.replyTimeoutMs =
      std::clamp(options_.replyTimeoutMs, kMinReplyTimeoutMs, kMaxReplyTimeoutMs);
}

HartIpTransport::HartIpTransport(const HartIpAddress& address, std::shared_ptr<NetDialer> dialer,
                                 Clock& clock, const HartIpOptions& options,
                                 MessageObserver* observer)
    : HartIpTransport(address, *dialer, clock, options, observer) {
  ownedDialer_ = std::move(dialer);
}

HartIpTransport::~HartIpTransport() { CloseSession(); }

// ---------------------------------------------------------------------------
// Messages in and out

void HartIpTransport::Record(bool sent, const std::vector<uint8_t>& message,
                             const NetEndpoint& from, const NetEndpoint& to,
                             const std::string& note) {
  if (observer_ == nullptr) return;
  // The trace holds the messages in the clear, as the endpoints sent and
  // received them; a secure session's are said to have been secure.
  std::string said = note;
  if (!security_.empty())
    said += std::string(said.empty() ? "" : "; ") + "secure session: " + security_;
  observer_->Message(address_.udp, sent, from, to, message.data(), message.size(), clock_.NowUs(),
                     said);
}

bool HartIpTransport::Send(const std::vector<uint8_t>& message, const std::string& note) {
  if (!socket_) return false;
  Record(true, message, socket_->Local(), socket_->Peer(), note);
  std::string why;
  if (!socket_->Send(message.data(), message.size(), why)) {
    DropSession(why);
    return false;
  }
  lastSentUs_ = clock_.NowUs();
  return true;
}

HartIpTransport::Take HartIpTransport::NextMessage(std::vector<uint8_t>& message,
                                                   NetEndpoint& from) {
  if (!socket_) return Take::kLost;
  std::vector<uint8_t> chunk;
  std::string why;
  if (socket_->Udp()) {
    const size_t longest =
        version_ == hartip::kVersion2 ? hartip::kMaxMessageSizeV2 : hartip::kMaxMessageSize;
    const NetSocket::Got got = socket_->Receive(message, longest + 1, from, why);
    if (got == NetSocket::Got::kData) return Take::kMessage;
    if (got == NetSocket::Got::kNothing) return Take::kNone;
    DropSession(got == NetSocket::Got::kClosed ? "the server closed the session" : why);
    return Take::kLost;
  }
  for (;;) {
    switch (framer_.Next(message)) {
      case hartip::StreamFramer::Result::kMessage:
        from = socket_->Peer();
        return Take::kMessage;
      case hartip::StreamFramer::Result::kFramingLost:
        // Nothing after a damaged byte count can be trusted: the stream is
        // closed, not guessed at.
        Record(false, {}, socket_->Peer(), socket_->Local(),
               "refused: the stream lost its framing (a byte count under 8 or longer than any "
               "message); the connection is closed");
        DropSession("the server's stream lost its framing");
        return Take::kLost;
      case hartip::StreamFramer::Result::kNeedMore:
        break;
    }
    const NetSocket::Got got = socket_->Receive(chunk, kReadChunk, from, why);
    if (got == NetSocket::Got::kNothing) return Take::kNone;
    if (got != NetSocket::Got::kData) {
      DropSession(got == NetSocket::Got::kClosed ? "the server closed the session" : why);
      return Take::kLost;
    }
    framer_.Feed(chunk.data(), chunk.size());
  }
}

bool HartIpTransport::Judge(const std::vector<uint8_t>& message, const NetEndpoint& from,
                            bool awaiting, uint16_t sequence, MessageId id, uint8_t replyDelimiter,
                            Answer& answer) {
  const NetEndpoint local = socket_->Local();
  // Over UDP only the server's datagrams count: before the session those
  // from its address (it may answer from a port of the session's own),
  // afterwards those from the port it answered from.
  if (socket_->Udp()) {
    const bool fromServer =
        sessionOpen_ ? from == socket_->Peer() : from.SameAddress(socket_->Peer());
    if (!fromServer) {
      Record(false, message, from, local,
             "ignored: a datagram from " + from.Text() + ", not from the server");
      return false;
    }
  }
  auto refuse = [&](const std::string& why) {
    Record(false, message, from, local, "refused: " + why);
    return false;
  };
  Header h;
  const bool version2 = version_ == hartip::kVersion2;
  const hartip::HeaderCheck check = version2
                                        ? hartip::ParseHeaderV2(message.data(), message.size(), h)
                                        : hartip::ParseHeader(message.data(), message.size(), h);
  // A server of another version may refuse the Session Initiate in its own
  // version's header.
  const bool otherVersion = check == hartip::HeaderCheck::kBadVersion ||
                            (check == hartip::HeaderCheck::kOk && h.version != version_);
  if (otherVersion && awaiting && id == MessageId::kSessionInitiate && h.sequence == sequence &&
      h.id == MessageId::kSessionInitiate && h.status != hartip::kStatusSuccess &&
      h.status != hartip::kStatusTimerAdjusted) {
    Record(false, message, from, local,
           "the server answers in HART-IP version " + std::to_string(h.version) + ": " +
               hartip::SessionRefusalText(h.status, h.version));
    answer.outcome = Outcome::kStatus;
    answer.status = h.status;
    answer.version = h.version;
    return true;
  }
  if (check != hartip::HeaderCheck::kOk) {
    return refuse(hartip::HeaderCheckText(check, version2 ? hartip::kVersion2 : hartip::kVersion));
  }
  if (h.version != version_) {
    return refuse("a version " + std::to_string(h.version) + " message in a version " +
                  std::to_string(version_) + " session");
  }
  if (h.byteCount != message.size()) {
    return refuse("byte count " + std::to_string(h.byteCount) + " but the datagram holds " +
                  std::to_string(message.size()) + " bytes");
  }
  switch (h.type) {
    case MessageType::kRequest:
      return refuse("a request from the server; the client serves none");
    case MessageType::kPublish:
      // Never the answer to a request, whatever its sequence number.
      TakePublished(h, message, from);
      return false;
    case MessageType::kResponse:
    case MessageType::kError:
    case MessageType::kNak:
      break;
  }
  if (keepAlivePending_ && h.sequence == keepAliveSequence_ && h.id == MessageId::kKeepAlive) {
    keepAlivePending_ = false;
    Record(false, message, from, local,
           h.type == MessageType::kResponse && h.status == hartip::kStatusSuccess
               ? "Keep Alive answered"
               : "Keep Alive refused, " + HartIpStatusWords(h.status));
    return false;
  }
  if (!awaiting)
    return refuse("sequence number " + std::to_string(h.sequence) +
                  " answers no request still waiting");
  if (h.sequence != sequence) {
    return refuse("sequence number " + std::to_string(h.sequence) + ", not the request's " +
                  std::to_string(sequence));
  }
  if (h.id != id) {
    return refuse(std::string(IdName(h.id)) + " answer to a " + IdName(id) + " request");
  }
  const uint8_t* body = message.data() + hartip::kHeaderSize;
  const size_t bodyLength = message.size() - hartip::kHeaderSize;
  if (h.type != MessageType::kResponse ||
      (h.status != hartip::kStatusSuccess && id != MessageId::kSessionInitiate)) {
    answer.outcome = Outcome::kStatus;
    answer.status = h.status;
    answer.version = h.version;
    Record(false, message, from, local,
           std::string(h.type == MessageType::kNak ? "NAK" : "error") + " message, " +
               HartIpStatusWords(h.status) + ": the attempt ends");
    return true;
  }
  if (id == MessageId::kTokenPassingPdu) {
    // The body is the reply frame and nothing else: the reply delimiter of
    // the request's frame first, its byte count ending at the message's
    // end. It is handed up as a frame from the line, where the checks
    // would take the first reply they find anywhere in it.
    const LoneFrame fit = CheckLoneFrame(body, bodyLength, replyDelimiter);
    if (fit != LoneFrame::kWhole) {
      return refuse("not one reply frame: " + LoneFrameText(fit, body, bodyLength, replyDelimiter));
    }
  }
  answer.outcome = Outcome::kAnswer;
  answer.status = h.status;
  answer.version = h.version;
  answer.from = from;
  answer.body.assign(body, body + bodyLength);
  Record(false, message, from, local, MessageNote(false, id, body, bodyLength));
  return true;
}

void HartIpTransport::Drain() {
  std::vector<uint8_t> message;
  NetEndpoint from;
  Answer ignored;
  for (int k = 0; k < kMessagesPerLook && socket_; ++k) {
    if (NextMessage(message, from) != Take::kMessage) return;
    Judge(message, from, false, 0, MessageId::kKeepAlive, 0, ignored);
  }
}

HartIpTransport::Answer HartIpTransport::Request(MessageId id, const uint8_t* body, size_t length,
                                                 uint32_t timeoutMs, TransactWatch& watch,
                                                 KeyStops keys) {
  Answer answer;
  Header h;
  h.type = MessageType::kRequest;
  h.id = id;
  h.sequence = ++sequence_;
  const std::vector<uint8_t> message = version_ == hartip::kVersion2
                                           ? hartip::EncodeMessageV2(h, body, length)
                                           : hartip::EncodeMessage(h, body, length);
  if (message.empty() || !Send(message, MessageNote(true, id, body, length))) {
    answer.outcome = Outcome::kLost;
    return answer;
  }
  // A Token-Passing PDU carries a request frame; its answer, the reply.
  const uint8_t replyDelimiter =
      id == MessageId::kTokenPassingPdu && length > 0 ? ReplyDelimiterFor(body[0]) : 0;
  const uint64_t startUs = clock_.NowUs();
  const uint64_t deadlineUs = startUs + uint64_t{timeoutMs} * 1000;
  const uint64_t resendEveryUs = uint64_t{timeoutMs} * 1000 / kUdpSends;
  int sends = 1;
  std::vector<uint8_t> received;
  NetEndpoint from;
  for (;;) {
    for (int k = 0; k < kMessagesPerLook; ++k) {
      const Take take = NextMessage(received, from);
      if (take == Take::kLost) {
        answer.outcome = Outcome::kLost;
        return answer;
      }
      if (take == Take::kNone) break;
      if (Judge(received, from, true, h.sequence, id, replyDelimiter, answer)) return answer;
    }
    const uint64_t nowUs = clock_.NowUs();
    if (nowUs >= deadlineUs) {
      answer.outcome = Outcome::kTimeout;
      return answer;
    }
    // An end request stops every wait (what must still be sent is sent
    // under an EndHold, where Ending() is false); a key only where one may.
    if (Ending() || (keys == KeyStops::kYes && watch.KeyWaiting())) {
      answer.outcome = Outcome::kStopped;
      return answer;
    }
    uint64_t wakeUs = std::min(deadlineUs, nowUs + kKeyLookUs);
    if (socket_->Udp() && sends < kUdpSends) {
      const uint64_t resendUs = startUs + sends * resendEveryUs;
      if (nowUs >= resendUs) {
        ++sends;
        if (!Send(message, "sent again: no answer after " +
                               std::to_string((nowUs - startUs) / 1000) + " ms")) {
          answer.outcome = Outcome::kLost;
          return answer;
        }
        continue;
      }
      wakeUs = std::min(wakeUs, resendUs);
    }
    socket_->WaitReadable(wakeUs);
  }
}

// ---------------------------------------------------------------------------
// Sessions

void HartIpTransport::SetProblem(const std::string& problem) {
  if (problem == problem_) return;
  problem_ = problem;
  if (watch_ != nullptr) watch_->LinkProblem(problem_);
}

void HartIpTransport::DropSession(const std::string& why) {
  if (!socket_) return;
  if (observer_ != nullptr) {
    observer_->ChannelClosed(address_.udp, socket_->Local(), socket_->Peer(), clock_.NowUs(), why);
  }
  socket_.reset();
  framer_.Reset();
  sessionOpen_ = false;
  security_.clear();
  keepAlivePending_ = false;
  if (!why.empty()) SetProblem(why);
}

std::shared_ptr<secure::Context> HartIpTransport::SecureContext() const {
  return address_.udp ? options_.dtls : options_.tls;
}

bool HartIpTransport::InitiateSession(uint8_t version, TransactWatch& watch, std::string& refused,
                                      uint8_t& refusalStatus) {
  const uint64_t deadlineUs = clock_.NowUs() + uint64_t{options_.replyTimeoutMs} * 1000;
  socket_ = dialer_.Open(address_.host, address_.port, address_.udp, deadlineUs, refused);
  if (!socket_) return false;
  version_ = version;
  security_.clear();
  framer_ = hartip::StreamFramer(version == hartip::kVersion2 ? hartip::kMaxMessageSizeV2
                                                              : hartip::kMaxMessageSize);
  if (observer_ != nullptr) {
    observer_->ChannelOpened(address_.udp, socket_->Local(), socket_->Peer(), clock_.NowUs());
  }
  hartip::SessionInitiate asked;
  asked.masterType = hartip::kPrimaryMaster;
  asked.inactivityTimerMs = options_.inactivityTimerMs;
  uint8_t body[hartip::kSessionInitiateBodySize];
  hartip::EncodeSessionInitiate(asked, body);
  const Answer answer = Request(MessageId::kSessionInitiate, body, sizeof body,
                                options_.replyTimeoutMs, watch, KeyStops::kNo);
  auto refusal = [&](uint8_t status) {
    refusalStatus = status;
    return "session refused: " + hartip::SessionRefusalText(status, answer.version);
  };
  switch (answer.outcome) {
    case Outcome::kAnswer:
      break;
    case Outcome::kTimeout:
      refused = "no answer from the server (time-out)";
      break;
    case Outcome::kStatus:
      refused = refusal(answer.status);
      break;
    case Outcome::kLost:
      refused = problem_.empty() ? "the server closed the connection" : problem_;
      break;
    case Outcome::kStopped:
      refused = "the program is ending";
      break;
  }
  hartip::SessionInitiate given;
  if (refused.empty()) {
    const uint8_t status = answer.status;
    if (status == hartip::kStatusSuccess || status == hartip::kStatusTimerAdjusted) {
      if (!hartip::ParseSessionInitiate(answer.body.data(), answer.body.size(), given)) {
        refused = "session refused: the server's answer has no inactivity timer";
      }
    } else {
      refused = refusal(status);
    }
  }
  // Over UDP the rest of the session goes to the port that answered.
  if (refused.empty() && socket_->Udp() && !socket_->Redirect(answer.from, refused)) {
    refused = "cannot reach the server's session port: " + refused;
  }
  if (refused.empty() && version == hartip::kVersion2) SecureSession(refused);
  if (!refused.empty()) return false;
  // The server's value stands, whether it kept ours or set its own.
  timerMs_ = given.inactivityTimerMs;
  return true;
}

bool HartIpTransport::SecureSession(std::string& refused) {
  // Bytes after the answer to the initiate, before the handshake: the
  // server did not wait for it (or someone else speaks on the line).
  if (framer_.Pending() > 0) {
    refused = "the server sent more than its answer before the secure session began";
    return false;
  }
  const NetWaitHook wait = dialer_.Wait();
  const int fd = socket_->Fd();
  if (fd < 0 || !wait) {
    refused = "a secure session needs a socket of the system";
    return false;
  }
  const NetEndpoint local = socket_->Local();
  const NetEndpoint peer = socket_->Peer();
  const uint64_t deadlineUs = clock_.NowUs() + uint64_t{options_.replyTimeoutMs} * 1000;
  std::string why;
  std::unique_ptr<SecureSocket> secured =
      SecureSocket::Open(std::move(socket_), fd, SecureContext(), clock_, wait, deadlineUs, why);
  if (!secured) {
    // The plain socket went with the failed handshake.
    if (observer_ != nullptr) {
      observer_->ChannelClosed(address_.udp, local, peer, clock_.NowUs(), why);
    }
    refused = why.empty() ? "the secure session did not start" : why;
    return false;
  }
  security_ = secured->Security();
  socket_ = std::move(secured);
  return true;
}

bool HartIpTransport::OpenSession(TransactWatch& watch) {
  const bool secure = SecureContext() != nullptr;
  std::string refused;
  uint8_t status = hartip::kStatusSuccess;
  bool opened =
      InitiateSession(secure ? hartip::kVersion2 : hartip::kVersion, watch, refused, status);
  std::string warning;
  if (!opened && secure && options_.allowInsecure &&
      (status == hartip::kStatusVersionNotSupported ||
       status == hartip::kStatusSecurityNotInitialised)) {
    // The user allowed a session in the clear where no secure one can be
    // had: a new connection, asking for version 1.
    warning = "insecure session: the server cannot open a secure one (" +
              hartip::SessionRefusalText(status, 0) +
              "); HART-IP version 1 in the clear, as --allow-insecure allows";
    DropSession("");
    refused.clear();
    opened = InitiateSession(hartip::kVersion, watch, refused, status);
  }
  if (!opened) {
    if (socket_) {
      DropSession(refused);
    } else {
      SetProblem(refused);
    }
    return false;
  }
  sessionOpen_ = true;
  ++sessionsOpened_;
  SetProblem("");
  if (watch_ != nullptr) {
    watch_->LinkSecurity(security_);
    if (!warning.empty()) watch_->LinkWarning(warning);
  }
  return true;
}

bool HartIpTransport::EnsureSession(TransactWatch& watch) {
  if (SessionOpen()) {
    Drain();
    // A session quiet for its whole inactivity timer is one the server has
    // ended: a new one is opened rather than a request wasted on it.
    const uint64_t quietUs = clock_.NowUs() - lastSentUs_;
    if (SessionOpen() && timerMs_ > 0 && quietUs >= uint64_t{timerMs_} * 1000) {
      DropSession("");
    }
  }
  if (SessionOpen()) return true;
  return OpenSession(watch);
}

bool HartIpTransport::Connect(TransactWatch& watch) {
  WatchScope scope(*this, watch);
  return EnsureSession(watch);
}

void HartIpTransport::Close() { CloseSession(); }

void HartIpTransport::CloseSession() {
  if (SessionOpen()) {
    // Nobody is waiting on a key at the end; the answer is awaited briefly.
    struct NoKeys final : TransactWatch {
      bool KeyWaiting() override { return false; }
    } noKeys;
    WatchScope scope(*this, noKeys);
    Request(MessageId::kSessionClose, nullptr, 0, std::min(kCloseWaitMs, options_.replyTimeoutMs),
            noKeys, KeyStops::kNo);
  }
  DropSession("");
}

uint64_t HartIpTransport::IdleDueUs() const {
  if (!SessionOpen() || timerMs_ == 0) return kNeverDue;
  return lastSentUs_ + uint64_t{timerMs_} * 1000 / kKeepAliveDivisor;
}

void HartIpTransport::ServiceIdle(TransactWatch& watch) {
  WatchScope scope(*this, watch);
  if (!SessionOpen()) return;
  Drain();
  if (!SessionOpen() || clock_.NowUs() < IdleDueUs()) return;
  // The answer is taken by a later look; the master does not wait for it.
  Header h;
  h.type = MessageType::kRequest;
  h.id = MessageId::kKeepAlive;
  h.sequence = ++sequence_;
  keepAliveSequence_ = h.sequence;
  keepAlivePending_ = true;
  Send(version_ == hartip::kVersion2 ? hartip::EncodeMessageV2(h, nullptr, 0)
                                     : hartip::EncodeMessage(h, nullptr, 0),
       "");
}

// ---------------------------------------------------------------------------
// Transactions

bool HartIpTransport::ExchangeFrame(const std::vector<uint8_t>& frame, TransactWatch& watch,
                                    std::vector<uint8_t>& reply, KeyStops keys) {
  const Answer answer = Request(MessageId::kTokenPassingPdu, frame.data(), frame.size(),
                                options_.replyTimeoutMs, watch, keys);
  switch (answer.outcome) {
    case Outcome::kAnswer:
      SetProblem("");
      reply = answer.body;
      return true;
    case Outcome::kStatus:
      // The server answered: the way to it works, only this request failed.
      SetProblem("");
      // A server that lost the session (restarted) is asked for a new one
      // by the next transaction.
      if (answer.status == hartip::kStatusNoSession) DropSession("");
      return false;
    case Outcome::kTimeout:
      SetProblem("no answer within " + std::to_string(options_.replyTimeoutMs) + " ms (time-out)");
      return false;
    case Outcome::kLost:
      if (problem_.empty()) SetProblem("the server closed the session");
      return false;
    case Outcome::kStopped:
      return false;
  }
  return false;
}

Received HartIpTransport::Transact(const uint8_t* request, uint8_t frameLength,
                                   TransactWatch& watch) {
  WatchScope scope(*this, watch);
  // No new request goes out once the program is asked to end.
  if (Ending()) return Received{};
  // The network carries no preambles: the frame starts at its delimiter.
  const size_t length = frameLength;
  size_t preambles = 0;
  while (preambles < length && request[preambles] == kPreamble) ++preambles;
  if (preambles == length) return Received{};
  const std::vector<uint8_t> frame(request + preambles, request + length);
  if (!EnsureSession(watch)) return Received{};
  std::vector<uint8_t> reply;
  if (!ExchangeFrame(frame, watch, reply, KeyStops::kYes)) return Received{};
  return buffers_.Deliver(reply.data(), reply.size());
}

void HartIpTransport::ReplyJudged(const FrameVerdict& verdict) {
  if (observer_ != nullptr) observer_->ReplyJudged(verdict);
}

}  // namespace hart
