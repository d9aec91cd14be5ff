// The master's transactions over HART-IP, on TCP or UDP: the HART-IP
// client.
//
// Version 1 in the clear, or version 2 when it has a key: the Session
// Initiate with version 2 goes in the clear and is answered in the clear;
// then the connection (UDP: the socket, redirected to the session's port)
// is wrapped in TLS (DTLS) with the pre-shared key, and every later message
// travels inside it (link/hartip/secure_socket.h). A server that cannot
// open a secure session (status 9: no keys; 14: no version 2) is refused,
// or asked again for version 1 where the user allows it (allowInsecure),
// and the user is told so. A wrong key is said as "the key was refused".
//
// A session is opened as a primary master (Session Initiate with an
// inactivity timer; the server's adjusted value is taken), kept alive while
// the master is idle (Keep Alive), and closed at the end (Session Close).
// Each transaction sends the request frame, delimiter to check byte, in a
// Token-Passing PDU and waits for the answer carrying the request's
// sequence number, for a reply time-out of its own: HART-IP never goes
// through the modem line's tick windows. The reply frame is handed back as
// the line delivers a reply, after two preambles, so the exchange and the
// search judge it with the checks they use on the line.
//
// What is refused, and logged in the trace, never used: a message whose
// header is damaged (short, a byte count under 8 or past what arrived, an
// unknown version, type or id), an answer with another sequence number or
// message id, a reply whose body is not exactly one reply frame (the reply
// delimiter of the request's frame first, its byte count ending at the
// body's end; nothing is looked for inside it). An error or
// NAK message ends the attempt with its status. A dropped connection, a
// closed session or a server that went away ends the attempt as no reply,
// and the next transaction opens a new session by itself.
//
// Over UDP the request is sent again when a third of the time-out passes
// without an answer, the rest of a session goes to the port the server
// answered its Session Initiate from, and datagrams from anyone else are
// ignored.
//
// The client speaks HART-IP and nothing else: a channel of an I/O system
// behind the server is reached through an IoChannelTransport around it
// (link/io_channel.h), which the port factory puts there for a port name
// with /CARD/CHANNEL.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/hartip_message.h"
#include "core/hartip_v2.h"
#include "core/message_observer.h"
#include "link/hartip/net_socket.h"
#include "link/hartip/url.h"
#include "link/transport.h"
#include "secure/secure_channel.h"

namespace hart {

class Clock;

struct HartIpOptions {
  // The longest wait for the answer to one request, after which the attempt
  // counts as unanswered. Long enough for a gateway's round trip to an
  // instrument on its own line, short against the user's patience.
  uint32_t replyTimeoutMs = 3'000;
  // Asked for at Session Initiate; the server may set another.
  uint32_t inactivityTimerMs = 60'000;
  // Secure sessions (version 2): the settings and key of TLS (TCP ports)
  // and DTLS (UDP ports), client role, made once by the program and shared
  // by every session. With one for the port's protocol the client asks for
  // version 2; without, for version 1 in the clear.
  std::shared_ptr<secure::Context> tls;
  std::shared_ptr<secure::Context> dtls;
  // A server that cannot open a secure session (status 9 or 14 to a
  // version 2 Session Initiate) is asked again for version 1, in the clear,
  // and the user is told so. Without it such a server is refused.
  bool allowInsecure = false;
};

// An error or NAK message's status in words: "status 64: not implemented".
std::string HartIpStatusWords(uint8_t status);

inline constexpr uint32_t kMinReplyTimeoutMs = 100;
inline constexpr uint32_t kMaxReplyTimeoutMs = 60'000;

class HartIpTransport final : public Transport {
 public:
  // `dialer`, `clock` and `observer` (when given) must outlive the
  // transport. Nothing is sent until Connect or the first transaction.
  HartIpTransport(const HartIpAddress& address, NetDialer& dialer, Clock& clock,
                  const HartIpOptions& options = {}, MessageObserver* observer = nullptr);
  // The same on a dialer of its own (shared with others that use it).
  HartIpTransport(const HartIpAddress& address, std::shared_ptr<NetDialer> dialer, Clock& clock,
                  const HartIpOptions& options = {}, MessageObserver* observer = nullptr);
  // Closes an open session.
  ~HartIpTransport() override;
  HartIpTransport(const HartIpTransport&) = delete;
  HartIpTransport& operator=(const HartIpTransport&) = delete;

  Received Transact(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch) override;
  void ReplyJudged(const FrameVerdict& verdict) override;
  // Session Close, then the socket goes.
  void Close() override;
  uint64_t IdleDueUs() const override;
  void ServiceIdle(TransactWatch& watch) override;

  // Opens a session now, unless one is open. False when it cannot; why is
  // in Problem() and went to the watch.
  bool Connect(TransactWatch& watch) override;
  bool SessionOpen() const { return socket_ != nullptr && sessionOpen_; }
  // Why the way to the server failed last ("" while it works).
  const std::string& Problem() const { return problem_; }
  // The inactivity timer of the open session, as the server set it.
  uint32_t InactivityTimerMs() const { return timerMs_; }
  const HartIpAddress& Address() const { return address_; }
  // Sessions opened so far (a new one after each one lost).
  int SessionsOpened() const { return sessionsOpened_; }
  HartIpTransport* HartIp() override { return this; }

  // --- The messages version 2 adds (link/hartip/transport_v2.cpp) ---------

  // The server's audit log, every record it holds, asked for as many
  // answers as it takes. Nothing, with why in `whyNot`, when the session
  // cannot be had or the server refuses (a NAK: "the server keeps no audit
  // log") or answers with a body that does not read.
  std::optional<hartip::AuditLog> ReadAuditLog(TransactWatch& watch, std::string& whyNot);

  // Published messages (type 2: the burst frames of the instruments a
  // subscription asked for) go to `listener` with the moment they came,
  // the frame from its delimiter to its check byte; never to a request
  // waiting for its answer. Without a listener they are noted in the trace
  // and dropped.
  using PublishListener = std::function<void(const std::vector<uint8_t>& frame, uint64_t atUs)>;
  void SetPublishListener(PublishListener listener) { publishListener_ = std::move(listener); }
  // Command 533 (Write Subscription, in command 31) to the server: the
  // published messages of the device `subscription` names (all zeros:
  // every device) under its flags; flags 0 ends it. False with why when
  // the server refuses or does not answer. A new session has none: the
  // caller subscribes again when SessionsOpened() moves.
  bool Subscribe(const hartip::Subscription& subscription, TransactWatch& watch,
                 std::string& whyNot);
  // Waits until the clock reaches `untilUs` or a published message went to
  // the listener, taking what arrives and keeping the session alive.
  // False, at once, when the session is lost or the program is asked to
  // end.
  bool AwaitPublished(uint64_t untilUs, TransactWatch& watch);

  // Several commands to the server's own instrument (a native HART-IP
  // instrument) in one Direct PDU, their replies in one answer. Tried once
  // a session: a NAK or error answer, one that does not read, or none
  // within the reply time-out means the server does not take them, and
  // every later call in that session gives nothing at once (the caller
  // uses Token-Passing PDUs). Nothing, with why, when no answer came.
  std::optional<hartip::DirectPdu> ExchangeDirect(const hartip::DirectPdu& request,
                                                  TransactWatch& watch, std::string& whyNot);
  // Whether Direct PDUs may be worth a try in this session (none refused).
  bool DirectPduMayWork() const;

  // The HART-IP version of the open session (0 while none is open), and
  // its security: "TLS 1.3, TLS_AES_128_GCM_SHA256"; "" in the clear.
  uint8_t SessionVersion() const { return SessionOpen() ? version_ : 0; }
  const std::string& Security() const { return security_; }

 private:
  enum class Outcome {
    kAnswer,   // the response to the request
    kStatus,   // an error or NAK message answered it (status in Answer)
    kTimeout,  // no answer within the reply time-out
    kLost,     // the connection or the session is gone
    kStopped,  // a key was pressed while waiting
  };
  struct Answer {
    Outcome outcome = Outcome::kTimeout;
    uint8_t status = 0;
    std::vector<uint8_t> body;
    NetEndpoint from;     // who answered
    uint8_t version = 0;  // the answer's header's
  };
  // What waiting for one answer may be interrupted by.
  enum class KeyStops { kNo, kYes };

  bool EnsureSession(TransactWatch& watch);
  bool OpenSession(TransactWatch& watch);
  // One Session Initiate of `version` on a new socket. False with the
  // reason, and the refusal's status where the server gave one.
  bool InitiateSession(uint8_t version, TransactWatch& watch, std::string& refused,
                       uint8_t& refusalStatus);
  // The secure channel on the socket of the session just admitted.
  bool SecureSession(std::string& refused);
  // What a session of the port's protocol is secured with; null: none.
  std::shared_ptr<secure::Context> SecureContext() const;
  // Session Close (its answer awaited briefly), then the socket goes.
  void CloseSession();
  // Ends the session; a non-empty `why` becomes the problem.
  void DropSession(const std::string& why);
  // Says a new problem ("" when it is over) to the watch of the call.
  void SetProblem(const std::string& problem);
  // The watch of the public call under way, for what the transport has to
  // say on the way.
  class WatchScope {
   public:
    WatchScope(HartIpTransport& transport, TransactWatch& watch)
        : transport_(transport), before_(transport.watch_) {
      transport_.watch_ = &watch;
    }
    ~WatchScope() { transport_.watch_ = before_; }
    WatchScope(const WatchScope&) = delete;
    WatchScope& operator=(const WatchScope&) = delete;

   private:
    HartIpTransport& transport_;
    TransactWatch* before_;
  };
  Answer Request(hartip::MessageId id, const uint8_t* body, size_t length, uint32_t timeoutMs,
                 TransactWatch& watch, KeyStops keys);
  bool Send(const std::vector<uint8_t>& message, const std::string& note);
  // Takes whatever has arrived and was not awaited (a Keep Alive's answer,
  // a late reply, the server closing), without waiting.
  void Drain();
  enum class Take { kMessage, kNone, kLost };
  Take NextMessage(std::vector<uint8_t>& message, NetEndpoint& from);
  // Judges a message that arrived while `sequence` / `id` is awaited (a
  // Token-Passing PDU's with a reply frame of `replyDelimiter`). Returns
  // true when it answers the request (filled into `answer`).
  bool Judge(const std::vector<uint8_t>& message, const NetEndpoint& from, bool awaiting,
             uint16_t sequence, hartip::MessageId id, uint8_t replyDelimiter, Answer& answer);
  void Record(bool sent, const std::vector<uint8_t>& message, const NetEndpoint& from,
              const NetEndpoint& to, const std::string& note);

  // One request of a message id of the server's own and its answer's body;
  // nothing with why when none came or it was refused.
  std::optional<std::vector<uint8_t>> AskServer(hartip::MessageId id,
                                                const std::vector<uint8_t>& body,
                                                TransactWatch& watch, std::string& whyNot);

  // What the trace says of a version 2 request or its answer's body (the
  // commands of a Direct PDU, the records of an audit log); "" for the
  // others.
  static std::string MessageNote(bool request, hartip::MessageId id, const uint8_t* body,
                                 size_t length);
  // A published message that came: to the listener, and into the trace.
  void TakePublished(const hartip::Header& h, const std::vector<uint8_t>& message,
                     const NetEndpoint& from);

  // The request's answer as a Token-Passing PDU, or no reply.
  bool ExchangeFrame(const std::vector<uint8_t>& frame, TransactWatch& watch,
                     std::vector<uint8_t>& reply, KeyStops keys);

  HartIpAddress address_;
  std::shared_ptr<NetDialer> ownedDialer_;  // when the transport has its own
  NetDialer& dialer_;
  Clock& clock_;
  HartIpOptions options_;
  MessageObserver* observer_;

  std::unique_ptr<NetSocket> socket_;
  hartip::StreamFramer framer_;
  bool sessionOpen_ = false;
  uint8_t version_ = hartip::kVersion;  // of the session being opened or open
  std::string security_;                // "TLS 1.3, ..." of the open session
  uint16_t sequence_ = 0;               // of the last request sent
  uint32_t timerMs_ = 0;
  // The last message sent: the server counts its inactivity from the
  // messages of the session, and those it answers follow ours at once.
  uint64_t lastSentUs_ = 0;
  bool keepAlivePending_ = false;
  uint16_t keepAliveSequence_ = 0;
  int sessionsOpened_ = 0;
  std::string problem_;
  TransactWatch* watch_ = nullptr;
  // The receive buffers the replies are handed up in.
  FrameBuffers buffers_;
  PublishListener publishListener_;
  // The session in which the server refused a Direct PDU (0: none).
  int directRefusedIn_ = 0;
  uint64_t published_ = 0;  // messages handed to the listener
};

}  // namespace hart
