// A HART-IP server for the simulated loop, on TCP and UDP at once, on one
// port number: version 1 in the clear, and version 2 where it has keys.
//
// Version 2. The Session Initiate comes and is answered in the clear; once
// that answer has gone out, the session's socket (TCP: the connection;
// UDP: the session's own socket, connected to its peer) carries a TLS
// (DTLS, with its cookie exchange) handshake with the pre-shared key, and
// every later message inside it. A client that sent more before it heard
// the answer is dropped; a handshake that has not ended within
// handshakeTimeoutMs, or fails (a wrong key, a renegotiation, a record that
// does not decrypt), ends its session and nothing else. With keys a
// version 1 initiate is refused with status 14 in a version 2 header unless
// allowInsecure; without keys a version 2 initiate gets status 9. Each
// session's version and cipher suite, and why a handshake failed, go to
// the log.
//
// It is single-threaded and never blocks: the owner polls the descriptors it
// lists (AppendPollFds) until the next due time (NextDueUs) and then calls
// Service() with what the poll found, which does all the socket work that
// is ready and every timer due at the clock's now. Time comes from the
// injected clock only, so a test runs the server on a virtual clock beside
// its client in one thread.
//
// Sessions. A TCP connection carries one session; a UDP Session Initiate sent
// to the server's port is answered from a new socket (a port) of the
// session's own, and the rest of that session goes to and comes from that
// port; datagrams to it from anyone but the session's peer are ignored.
//   - Session Initiate: master type 1 (primary) or 0 (secondary) and an
//     inactivity timer; a timer outside [minInactivityMs, maxInactivityMs]
//     is answered with status 8 and the bound used. Status 15 when
//     maxSessions sessions are open (TCP: the connection is then closed), 14
//     for a version the server does not speak, 16 for a second initiate in
//     one session,
//     5 for a body under 5 bytes, 2 for another master type.
//   - Keep Alive and Session Close answered with status 0; after the close
//     the session ends (TCP: the connection is closed once the answer left).
//   - A session with no message either way for its inactivity time ends
//     (never while an answer is still due); a TCP connection that opens no
//     session within handshakeTimeoutMs is closed.
// Refusals (the statuses are those of core/hartip_message.h):
//   - Keep Alive, Session Close or a Token-Passing PDU outside a session: an
//     error message (type 3), status kStatusNoSession.
//   - An unknown message id or type: NAK, status kStatusNotImplemented.
//     Responses, errors and NAKs from a client are never answered.
// The audit log (hartsim/audit_trail.h): one record per TCP connection and
// per UDP Session Initiate, at most 255, with how its session ended and
// what went through it. Read Audit Log (message id 5) answers from it in a
// session, as many records as fit in one message.
// Subscriptions (hartsim/subscriptions.h): command 533 and 532 in command 31
// the server answers itself; each burst frame of the loop goes, as a
// publish message (type 2, id 3, a sequence number of its own), to the
// sessions subscribed to its instrument's process data.
// Direct PDU (message id 4, hartsim/direct_pdu.h): a server of one
// instrument, not an I/O system, carries its commands to that instrument;
// any other answers with a NAK.
// Which sessions may use these version 2 messages is decided in one place
// (ServesVersion2Messages).
//   - A PDU whose body is not one whole request frame: an error message,
//     status kStatusTooFewDataBytes.
//   - TCP: a byte count under 8 or longer than any HART frame makes a
//     message loses the stream's framing: the connection is closed.
//   - UDP: a datagram shorter than its header, or whose byte count is not its
//     length, is dropped unanswered; one longer than any HART frame makes a
//     message gets a NAK, status kStatusMessageTooLong.
// Token-Passing PDUs. The frame goes to the responder (the loop's
// instruments, or the I/O system in front of them); the reply goes back the
// answering instrument's turnaround later, without preambles, with the
// request's sequence number. A frame nobody answers gets an error message
// (type 3, message id 3, status kStatusNoDeviceReply) at once, so a search
// over HART-IP never waits for silence. Answers leave each session in the
// order of its requests.
// Bounds: sessions, connections not yet in a session (the oldest is dropped
// for a new one), answers queued per session (reading that session pauses),
// bytes held per connection; one Service() reads at most one chunk from each
// connection, so a busy or hostile client cannot starve the others. Out of
// descriptors, the server stops accepting for a moment instead of spinning
// on a listener that stays ready.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/line_observer.h"
#include "platform/clock.h"
#include "secure/secure_channel.h"
#include "simulated_instruments/instrument.h"

namespace hart::sim {

struct HartIpServerOptions {
  // A numeric IPv4 or IPv6 address or a host name; loopback unless told.
  std::string address = "127.0.0.1";
  uint16_t port = 0;  // 0: a free one (the same for TCP and UDP)
  // An I/O system with an identity of its own in front of the loop (see
  // hartsim/io_system.h) instead of the loop's instruments at their addresses.
  bool ioSystem = false;
  // Command 77 through the I/O system first answers "delayed response
  // initiated" (33) and then "running" (34), this many answers in all,
  // before the real reply. 0: at once.
  uint32_t delayedResponses = 0;
  size_t maxSessions = 16;
  // TCP connections that have not opened a session yet.
  size_t maxPendingConnections = 16;
  uint32_t handshakeTimeoutMs = 2'000;
  uint32_t minInactivityMs = 1'000;
  uint32_t maxInactivityMs = 600'000;
  // Replies to this command are damaged as on the line (SpoilReply); -1:
  // none.
  int spoilCommand = -1;
  // The time of day at Open, seconds since 1970 UTC, from which the audit
  // log's times run on the clock; 0: the calendar's.
  uint64_t wallTimeAtOpenS = 0;
  // Version 2: the settings and key of TLS (TCP sessions) and DTLS (UDP
  // sessions), server role. With them a version 2 Session Initiate opens a
  // secure session and a version 1 one is refused (status 14, answered in
  // version 2) unless allowInsecure; without, a version 2 one gets status 9.
  std::shared_ptr<secure::Context> tls;
  std::shared_ptr<secure::Context> dtls;
  bool allowInsecure = false;
  // Where each session's security goes (its version, its cipher suite, why
  // a handshake failed), one line each; empty: nowhere.
  std::function<void(const std::string&)> log;
};

class HartIpServer {
 public:
  static constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
  // Answers one session may have waiting; while it has this many, its
  // requests are not read.
  static constexpr size_t kMaxQueuedAnswers = 16;

  // Opens the TCP listener and the UDP socket; null with `whyNot` set when
  // the address does not resolve or the port cannot be had. The clock must
  // outlive the server.
  static std::unique_ptr<HartIpServer> Open(const HartIpServerOptions& options,
                                            std::shared_ptr<InstrumentLoop> loop, Clock& clock,
                                            std::string& whyNot);
  ~HartIpServer();
  HartIpServer(const HartIpServer&) = delete;
  HartIpServer& operator=(const HartIpServer&) = delete;

  uint16_t Port() const;
  // "hartip://127.0.0.1:5094", "hartip://[::1]:5094": the address bound.
  std::string Url() const;
  // Whether the address bound is this host's loopback alone.
  bool Loopback() const;

  // The descriptors to poll before the next Service() (appended to `fds`).
  void AppendPollFds(std::vector<pollfd>& fds) const;
  // Does the socket work that is ready now and every timer due by the
  // clock's now. Never blocks. Without poll results every socket is tried;
  // given `polled`, the descriptors AppendPollFds listed with the revents
  // a poll filled in (the owner's own may be among them), only the sockets
  // the poll found ready are read.
  void Service();
  void Service(const std::vector<pollfd>& polled);
  // When the next timer falls due (an answer after its turnaround, an
  // inactivity or handshake limit); kNever when none is set.
  uint64_t NextDueUs() const;

  // Shows the frames the loop's instruments hear and send (through an I/O
  // system: those on its channel) to `observer`, as the line server does;
  // null: none. It must outlive the server.
  void ObserveLoop(LineObserver* observer);

  // Test hooks.
  // Sees every message the server is about to send, as it will go out; it
  // may change it (a wrong sequence number, length, check byte, type) or
  // drop it by returning false. Empty: everything goes out as it is.
  using OutgoingFilter = std::function<bool(std::vector<uint8_t>& message)>;
  void SetOutgoingFilter(OutgoingFilter filter);
  // Ends every session and connection now, as a server that drops them.
  void CloseAllSessions();
  void SetDelayedResponses(uint32_t answers);

  // Open sessions (TCP and UDP), and TCP connections of any state.
  size_t SessionCount() const;
  size_t ConnectionCount() const;

 private:
  struct Impl;
  explicit HartIpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hart::sim
