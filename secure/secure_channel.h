// A secure channel with a pre-shared key over a socket that is already
// connected: TLS on a TCP connection, DTLS on a datagram socket, as a
// client or as a server (OpenSSL underneath).
//
// What is offered and accepted:
//   - TLS 1.2 and TLS 1.3 (1.2 at least), DTLS 1.2.
//   - TLS 1.2 and DTLS 1.2: PSK-AES128-GCM-SHA256, PSK-AES128-CCM,
//     PSK-AES128-CBC-SHA256, in that order of preference.
//   - TLS 1.3: TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256,
//     TLS_AES_128_CCM_SHA256, with the key exchanged by psk_dhe_ke (the
//     key authenticates, an ephemeral Diffie-Hellman exchange gives each
//     session keys of its own: a key that leaks later does not open
//     recorded sessions). TLS_AES_256_GCM_SHA384 is not offered: an
//     external key is bound to one hash, and keys of this kind (the
//     IDENTITY:HEXKEY keys of stunnel and GnuTLS too) are SHA-256 keys.
//   - Nothing weaker (no NULL, RC4, export or plain CBC-SHA1 suites), no
//     compression, no session tickets, no renegotiation: a peer's attempt
//     to renegotiate ends the session. A TLS 1.3 client insists that the
//     server used the key (a server that offers a certificate in its place
//     is refused), so only the key's holder can be the peer.
//
// Non-blocking throughout. Each step (Handshake, Read, Write) does what the
// socket allows now and says what it waits for (kWantRead, kWantWrite); a
// poll-driven owner (a server) polls for that and steps again, and a flow
// that may block uses the *Until forms, which wait through the caller's
// wait (a socket's NetWaitHook, the fiber loop's WaitFd) until a deadline
// on the caller's Clock. OpenSSL's error queue is read right after each
// step, so flows of one thread interleave safely between steps.
//
// DTLS: the socket must be connected to its peer (the client's after the
// Session Initiate, the server's socket of one session). The server does
// the cookie exchange (a HelloVerifyRequest, no state kept) before it takes
// up the handshake. A record that does not decrypt at the end of a DTLS
// handshake, where DTLS itself would drop it silently and leave the client
// to time out, ends the handshake at once with a fatal alert in the clear,
// so a wrong key is said within a round trip on either side.
//
// An identity the server does not know is answered as a wrong key is (the
// handshake runs on a decoy key and fails at its end), so a client hears
// "the key was refused" either way and nobody can probe which identities a
// server knows; the server's own words name the identity. Once a TLS 1.3
// session runs, OpenSSL's copy of the key (its session's master key) is
// wiped: the key then lives on its own page alone (secure/psk_key.h).
//
// What a failure is told in: Failure() and Problem() ("the key was
// refused", "no common cipher suite", "the peer closed the connection").
// Every length the channel hands on is bounded by the caller's room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "secure/psk_key.h"

namespace hart {
class Clock;
}

namespace hart::secure {

namespace detail {
struct ContextState;
struct ChannelState;
}  // namespace detail

enum class Protocol { kTls, kDtls };  // over TCP, over UDP
enum class Role { kClient, kServer };

enum class Suite {
  // TLS 1.2 and DTLS 1.2
  kPskAes128GcmSha256,
  kPskAes128Ccm,
  kPskAes128CbcSha256,
  // TLS 1.3
  kTls13Aes128GcmSha256,
  kTls13Chacha20Poly1305Sha256,
  kTls13Aes128CcmSha256,
};
// OpenSSL's name of the suite, which is also what Channel::SuiteName()
// reads back: "PSK-AES128-GCM-SHA256", "TLS_AES_128_GCM_SHA256".
const char* SuiteName(Suite suite);
bool IsTls13(Suite suite);

enum class TlsVersion { k12, k13 };

struct Settings {
  Protocol protocol = Protocol::kTls;
  Role role = Role::kClient;
  // TLS only (DTLS is 1.2): the versions offered or accepted.
  TlsVersion lowest = TlsVersion::k12;
  TlsVersion highest = TlsVersion::k13;
  // The suites offered or accepted, in order of preference; empty: every
  // one above. A choice that leaves a version without suites leaves that
  // version out.
  std::vector<Suite> suites;
};

// How a channel ended, or failed to start.
enum class Failure {
  kNone,
  kKeyRefused,       // the peers' keys or identities differ
  kNoCommonSuite,    // no cipher suite both sides accept
  kNoCommonVersion,  // no TLS version both sides speak
  kTimedOut,         // the handshake did not end by its deadline
  kPeerClosed,       // the peer closed the connection (or sent close_notify)
  kNotTls,           // the peer's bytes are not TLS records
  kBadRecord,        // a record did not decrypt: the session is over
  kRenegotiation,    // the peer asked to renegotiate: the session is over
  kConnection,       // the socket failed (reset, unreachable)
  kEnding,           // the program is ending
  kOther,            // anything else; Problem() has OpenSSL's words
};
// The words for a failure, for the status row and the logs.
const char* FailureText(Failure failure);

// What a caller's wait is: until `fd` is ready for `events` (POLLIN,
// POLLOUT), the Clock reaches `deadlineUs`, or the program is asked to end.
// NetWaitHook and FiberLoop::WaitFd are such waits.
using WaitFn = std::function<void(int fd, short events, uint64_t deadlineUs)>;

// The settings and the key that channels share: made once, used by every
// session (a thousand ports watched over TLS share one). A server's
// context holds the secret its DTLS cookies are made with.
class Context {
 public:
  // Null with why not when the settings cannot be had (no suite left, a
  // TLS 1.3 suite for DTLS alone) or the key is empty.
  static std::shared_ptr<Context> Make(const Settings& settings, std::shared_ptr<const PskKey> key,
                                       std::string& whyNot);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Settings& GetSettings() const { return settings_; }
  const PskKey& Key() const { return *key_; }

 private:
  friend class Channel;
  Context(const Settings& settings, std::shared_ptr<const PskKey> key);
  Settings settings_;
  std::shared_ptr<const PskKey> key_;
  std::unique_ptr<detail::ContextState> state_;
};

// The TLS and DTLS contexts of one role on one key, with every version and
// suite above: what a program makes once from its key. False with why.
bool MakeContexts(Role role, std::shared_ptr<const PskKey> key, std::shared_ptr<Context>& tls,
                  std::shared_ptr<Context>& dtls, std::string& whyNot);

class Channel {
 public:
  // A channel on `fd`, which stays the caller's (it is never closed here):
  // a connected, non-blocking TCP socket (TLS) or UDP socket (DTLS).
  // Nothing is sent until the first Handshake(). Null with why not.
  static std::unique_ptr<Channel> Open(std::shared_ptr<Context> context, int fd,
                                       std::string& whyNot);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  enum class Step {
    kDone,       // finished (Handshake), or bytes moved (Read, Write)
    kWantRead,   // nothing more until the socket is readable
    kWantWrite,  // nothing more until the socket is writable
    kClosed,     // the peer closed the session
    kFailed,     // Failure() says why; the session is over
  };

  // One step of the handshake. kDone once it is over (and from then on).
  Step Handshake();
  // Decrypted bytes into `out` (at most `max`; `got` of them). TLS: what
  // the stream holds. DTLS: one record, as one datagram carries one
  // message; the part of a record past `max` is dropped, so room for one
  // byte more than the longest message shows a message cut short.
  Step Read(uint8_t* out, size_t max, size_t& got);
  // Encrypts and sends bytes (`written` of them went; TLS may take part of
  // them, DTLS sends them as one record or not at all).
  Step Write(const uint8_t* bytes, size_t count, size_t& written);
  // Says the end to the peer (close_notify), without waiting.
  void Close();

  // What the last step waits for: POLLIN or POLLOUT (0 when done or over).
  short WantedEvents() const;
  // Decrypted bytes that Read() will hand out without the socket being
  // readable again: a poll-driven owner reads them before it polls.
  bool Buffered() const;
  // DTLS: microseconds until a handshake message is due to be sent again
  // (OpenSSL keeps this time in real time); 0 when none is.
  uint64_t RetransmitInUs() const;

  // The handshake to its end by `deadlineUs` on `clock`, waiting through
  // `wait`. False with Failure() set.
  bool HandshakeUntil(Clock& clock, const WaitFn& wait, uint64_t deadlineUs);
  // All `count` bytes by `deadlineUs` (DTLS: one record). False with
  // Failure() set.
  bool WriteAll(Clock& clock, const WaitFn& wait, const uint8_t* bytes, size_t count,
                uint64_t deadlineUs);

  bool Established() const { return established_; }
  Failure GetFailure() const { return failure_; }
  // The failure in words, with the detail there is ("the key was refused:
  // unknown identity "meter-7""); "" while there is none.
  const std::string& Problem() const { return problem_; }
  // After the handshake: "TLS 1.3", "TLS 1.2", "DTLS 1.2" and the suite
  // ("TLS_AES_128_GCM_SHA256"); "" before.
  const std::string& VersionName() const { return version_; }
  const std::string& SuiteName() const { return suite_; }
  // "TLS 1.3, TLS_AES_128_GCM_SHA256": for the status row, the server's log
  // and the trace's comment. Never anything of the key.
  std::string Security() const;
  int Fd() const { return fd_; }

 private:
  Channel(std::shared_ptr<Context> context, int fd);
  Step Fail(Failure failure, const std::string& detail = "");
  // What came of an OpenSSL call that returned `result`.
  Step Judge(int result);
  Step Finish();
  void SendDtlsRecordAlert();

  std::shared_ptr<Context> context_;
  int fd_;
  std::unique_ptr<detail::ChannelState> state_;
  bool established_ = false;
  bool listened_ = false;  // DTLS server: the cookie exchange is over
  short wanted_ = 0;
  Failure failure_ = Failure::kNone;
  std::string problem_;
  std::string version_;
  std::string suite_;
};

}  // namespace hart::secure
