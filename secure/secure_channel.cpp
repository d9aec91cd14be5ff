#include "secure/secure_channel.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/signals.h"

namespace hart::secure {

namespace {

constexpr Suite kAllSuites[] = {
    Suite::kPskAes128GcmSha256,          Suite::kPskAes128Ccm,
    Suite::kPskAes128CbcSha256,          Suite::kTls13Aes128GcmSha256,
    Suite::kTls13Chacha20Poly1305Sha256, Suite::kTls13Aes128CcmSha256,
};

// The secret a server's DTLS cookies are made with.
constexpr size_t kCookieSecretBytes = 32;
// The key a server answers an unknown identity with (below).
constexpr size_t kDecoyKeyBytes = 32;

// Alerts by number (RFC 8446 6.2), for what a peer's alert means to a user.
constexpr int kAlertCloseNotify = 0;
constexpr int kAlertBadRecordMac = 20;
constexpr int kAlertDecryptionFailed = 21;
constexpr int kAlertHandshakeFailure = 40;
constexpr int kAlertIllegalParameter = 47;
constexpr int kAlertDecryptError = 51;
constexpr int kAlertProtocolVersion = 70;
constexpr int kAlertInsufficientSecurity = 71;
constexpr int kAlertUnknownPskIdentity = 115;

std::string Join(const std::vector<Suite>& suites, bool tls13) {
  std::string list;
  for (Suite s : suites) {
    if (IsTls13(s) != tls13) continue;
    if (!list.empty()) list += ':';
    list += SuiteName(s);
  }
  return list;
}

int VersionCode(TlsVersion v) { return v == TlsVersion::k12 ? TLS1_2_VERSION : TLS1_3_VERSION; }

// What a peer's identity may be shown as: printable characters, bounded.
std::string Printable(const unsigned char* identity, size_t length) {
  std::string shown;
  for (size_t i = 0; i < length && i < kMaxIdentityChars; ++i) {
    shown += identity[i] >= 0x20 && identity[i] < 0x7f ? static_cast<char>(identity[i]) : '?';
  }
  if (length > kMaxIdentityChars) shown += "...";
  return shown;
}

}  // namespace

const char* SuiteName(Suite suite) {
  switch (suite) {
    case Suite::kPskAes128GcmSha256:
      return "PSK-AES128-GCM-SHA256";
    case Suite::kPskAes128Ccm:
      return "PSK-AES128-CCM";
    case Suite::kPskAes128CbcSha256:
      return "PSK-AES128-CBC-SHA256";
    case Suite::kTls13Aes128GcmSha256:
      return "TLS_AES_128_GCM_SHA256";
    case Suite::kTls13Chacha20Poly1305Sha256:
      return "TLS_CHACHA20_POLY1305_SHA256";
    case Suite::kTls13Aes128CcmSha256:
      return "TLS_AES_128_CCM_SHA256";
  }
  return "?";
}

bool IsTls13(Suite suite) {
  return suite == Suite::kTls13Aes128GcmSha256 || suite == Suite::kTls13Chacha20Poly1305Sha256 ||
         suite == Suite::kTls13Aes128CcmSha256;
}

const char* FailureText(Failure failure) {
  switch (failure) {
    case Failure::kNone:
      return "";
    case Failure::kKeyRefused:
      return "the key was refused";
    case Failure::kNoCommonSuite:
      return "no common cipher suite";
    case Failure::kNoCommonVersion:
      return "no common TLS version";
    case Failure::kTimedOut:
      return "no answer to the secure handshake (time-out)";
    case Failure::kPeerClosed:
      return "the peer closed the connection";
    case Failure::kNotTls:
      return "the peer does not speak TLS";
    case Failure::kBadRecord:
      return "a record did not decrypt";
    case Failure::kRenegotiation:
      return "the peer asked to renegotiate";
    case Failure::kConnection:
      return "the connection failed";
    case Failure::kEnding:
      return "the program is ending";
    case Failure::kOther:
      return "the secure session failed";
  }
  return "?";
}

namespace detail {

// One SSL_CTX for every channel of a context's settings.
struct ContextState {
  SSL_CTX* ctx = nullptr;
  const PskKey* key = nullptr;  // the context's, which outlives its channels
  unsigned char cookieSecret[kCookieSecretBytes] = {};
  unsigned char decoyKey[kDecoyKeyBytes] = {};
  ~ContextState() {
    SSL_CTX_free(ctx);
    OPENSSL_cleanse(cookieSecret, sizeof cookieSecret);
    OPENSSL_cleanse(decoyKey, sizeof decoyKey);
  }
};

// One SSL, and what its callbacks note on the way (OpenSSL calls them from
// inside a step).
struct ChannelState {
  SSL* ssl = nullptr;
  bool dtls = false;
  bool server = false;
  bool established = false;
  bool tls12 = false;               // established with TLS 1.2 (over TCP)
  bool peerChangedCipher = false;   // the peer's ChangeCipherSpec arrived
  bool encryptedPending = false;    // a record after it has not decrypted (yet)
  bool renegotiationAsked = false;  // the peer began a handshake after the first
  bool identityRefused = false;     // a server: the client's identity is not ours
  std::string refusedIdentity;      // that identity, printable
  ~ChannelState() { SSL_free(ssl); }
};

}  // namespace detail

namespace {

using detail::ChannelState;
using detail::ContextState;

ContextState& ContextOf(SSL* ssl) {
  return *static_cast<ContextState*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
}
ChannelState& ChannelOf(SSL* ssl) { return *static_cast<ChannelState*>(SSL_get_app_data(ssl)); }

// TLS 1.2 and DTLS, and TLS 1.3 through OpenSSL's use of the same callback
// (the key taken as a SHA-256 key): the client gives its identity and key.
unsigned int ClientKey(SSL* ssl, const char* /*hint*/, char* identity, unsigned int maxIdentity,
                       unsigned char* psk, unsigned int maxPsk) {
  const PskKey& key = *ContextOf(ssl).key;
  const std::string& id = key.Identity();
  if (id.size() + 1 > maxIdentity || key.Size() > maxPsk) return 0;
  std::memcpy(identity, id.c_str(), id.size() + 1);
  std::memcpy(psk, key.Bytes(), key.Size());
  return static_cast<unsigned int>(key.Size());
}

// The key of the client's identity: ours, or for an identity not ours a
// decoy, random and the server's alone. The handshake then fails as it
// does with a wrong key (the client's Finished, or its TLS 1.3 binder, does
// not verify), so a client is told its key was refused either way, and
// nobody can probe which identities a server knows.
const uint8_t* KeyFor(SSL* ssl, const unsigned char* identity, size_t length, size_t& keyBytes) {
  ContextState& server = ContextOf(ssl);
  const PskKey& key = *server.key;
  const std::string& ours = key.Identity();
  if (identity != nullptr && length == ours.size() &&
      std::memcmp(identity, ours.data(), length) == 0) {
    keyBytes = key.Size();
    return key.Bytes();
  }
  ChannelState& c = ChannelOf(ssl);
  c.identityRefused = true;
  c.refusedIdentity = identity != nullptr ? Printable(identity, length) : "";
  keyBytes = sizeof server.decoyKey;
  return server.decoyKey;
}

// TLS 1.2 and DTLS: the server's key for the client's identity.
unsigned int ServerKey(SSL* ssl, const char* identity, unsigned char* psk, unsigned int maxPsk) {
  const size_t length = identity != nullptr ? strnlen(identity, PSK_MAX_IDENTITY_LEN + 1) : 0;
  size_t keyBytes = 0;
  const uint8_t* key =
      KeyFor(ssl, reinterpret_cast<const unsigned char*>(identity), length, keyBytes);
  if (keyBytes > maxPsk) return 0;
  std::memcpy(psk, key, keyBytes);
  return static_cast<unsigned int>(keyBytes);
}

// TLS 1.3: the server makes the session the key stands for. (Without one,
// the server would look for a certificate it does not have.)
int ServerSession(SSL* ssl, const unsigned char* identity, size_t length, SSL_SESSION** session) {
  *session = nullptr;
  size_t keyBytes = 0;
  const uint8_t* key = KeyFor(ssl, identity, length, keyBytes);
  static const unsigned char kAes128GcmSha256[] = {0x13, 0x01};  // gives the key's hash, SHA-256
  const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kAes128GcmSha256);
  SSL_SESSION* made = SSL_SESSION_new();
  if (made == nullptr || cipher == nullptr ||
      SSL_SESSION_set1_master_key(made, key, keyBytes) != 1 ||
      SSL_SESSION_set_cipher(made, cipher) != 1 ||
      SSL_SESSION_set_protocol_version(made, TLS1_3_VERSION) != 1) {
    SSL_SESSION_free(made);
    return 0;
  }
  *session = made;
  return 1;
}

// A DTLS cookie: an HMAC of the client's address and port under the
// context's secret, so that the server keeps nothing of a client before the
// client has shown it receives at its address.
bool CookieFor(SSL* ssl, unsigned char* cookie, unsigned int& length) {
  BIO_ADDR* peer = BIO_ADDR_new();
  if (peer == nullptr) return false;
  unsigned char address[16 + 2] = {};
  size_t addressLength = 0;
  bool ok = BIO_dgram_get_peer(SSL_get_rbio(ssl), peer) > 0 &&
            BIO_ADDR_rawaddress(peer, nullptr, &addressLength) == 1 && addressLength <= 16 &&
            BIO_ADDR_rawaddress(peer, address, &addressLength) == 1;
  if (ok) {
    const unsigned short port = BIO_ADDR_rawport(peer);  // network order
    std::memcpy(address + addressLength, &port, 2);
    addressLength += 2;
  }
  BIO_ADDR_free(peer);
  const ContextState& c = ContextOf(ssl);
  return ok && HMAC(EVP_sha256(), c.cookieSecret, sizeof c.cookieSecret, address, addressLength,
                    cookie, &length) != nullptr;
}

int MakeCookie(SSL* ssl, unsigned char* cookie, unsigned int* length) {
  // OpenSSL's room is DTLS1_COOKIE_LENGTH (255) bytes; an HMAC-SHA256 is 32.
  return CookieFor(ssl, cookie, *length) ? 1 : 0;
}

int CheckCookie(SSL* ssl, const unsigned char* cookie, unsigned int length) {
  unsigned char expected[EVP_MAX_MD_SIZE];
  unsigned int expectedLength = 0;
  return CookieFor(ssl, expected, expectedLength) && length == expectedLength &&
                 CRYPTO_memcmp(cookie, expected, length) == 0
             ? 1
             : 0;
}

// What the channel learns from the records and messages as they come:
// whether a record at the end of a DTLS handshake decrypted, and whether
// the peer begins a handshake after the first.
void Observe(int written, int /*version*/, int contentType, const void* bytes, size_t length,
             SSL* ssl, void* /*arg*/) {
  if (written != 0) return;
  ChannelState& c = ChannelOf(ssl);
  const auto* b = static_cast<const unsigned char*>(bytes);
  switch (contentType) {
    case SSL3_RT_HEADER:
      if (c.dtls && !c.established && c.peerChangedCipher && length >= DTLS1_RT_HEADER_LENGTH) {
        // Epoch (bytes 3-4) past 0: encrypted under the keys just changed to.
        if ((b[3] | b[4]) != 0) c.encryptedPending = true;
      }
      // TLS 1.2 sends every handshake message in a record of the handshake
      // type, encrypted or not; after the handshake that can only be a new
      // one (HelloRequest, ClientHello).
      if (c.tls12 && c.established && length >= SSL3_RT_HEADER_LENGTH &&
          b[0] == SSL3_RT_HANDSHAKE) {
        c.renegotiationAsked = true;
      }
      break;
    case SSL3_RT_CHANGE_CIPHER_SPEC:
      c.peerChangedCipher = true;
      break;
    case SSL3_RT_HANDSHAKE:
      c.encryptedPending = false;
      break;
    default:
      break;
  }
}

// DTLS: a handshake begun after the first (a Finished sent again is no
// new handshake, and does not come here).
void Info(const SSL* ssl, int where, int /*value*/) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  ChannelState& c = ChannelOf(const_cast<SSL*>(ssl));
  if (c.dtls && c.established) c.renegotiationAsked = true;
}

Failure AlertFailure(int alert, bool handshaking) {
  switch (alert) {
    case kAlertCloseNotify:
      return Failure::kPeerClosed;
    case kAlertBadRecordMac:
    case kAlertDecryptionFailed:
      return handshaking ? Failure::kKeyRefused : Failure::kBadRecord;
    case kAlertDecryptError:
    case kAlertUnknownPskIdentity:
      return Failure::kKeyRefused;
    case kAlertIllegalParameter:
      // What OpenSSL's TLS 1.3 servers answer a binder that does not
      // verify; nothing else of a ClientHello this channel makes depends on
      // the server's settings.
      return handshaking ? Failure::kKeyRefused : Failure::kOther;
    case kAlertHandshakeFailure:
    case kAlertInsufficientSecurity:
      return Failure::kNoCommonSuite;
    case kAlertProtocolVersion:
      return Failure::kNoCommonVersion;
    default:
      return Failure::kOther;
  }
}

// What an error of OpenSSL's queue means to a user, and the words of
// detail that go with it.
Failure Classify(unsigned long error, bool handshaking, std::string& detail) {
  if (ERR_GET_LIB(error) == ERR_LIB_SYS) {
    detail = std::strerror(ERR_GET_REASON(error));
    return Failure::kConnection;
  }
  const int reason = ERR_GET_REASON(error);
  if (ERR_GET_LIB(error) == ERR_LIB_SSL && reason >= SSL_AD_REASON_OFFSET) {
    const int alert = reason - SSL_AD_REASON_OFFSET;
    const Failure f = AlertFailure(alert, handshaking);
    if (f == Failure::kOther) {
      detail = std::string("the peer's alert: ") + SSL_alert_desc_string_long(alert);
    }
    return f;
  }
  if (ERR_GET_LIB(error) == ERR_LIB_SSL) {
    switch (reason) {
      case SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC:
        return handshaking ? Failure::kKeyRefused : Failure::kBadRecord;
      case SSL_R_BINDER_DOES_NOT_VERIFY:
      case SSL_R_PSK_IDENTITY_NOT_FOUND:
        return Failure::kKeyRefused;
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
        detail = "the server showed a certificate in place of the key";
        return Failure::kKeyRefused;
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_NO_CIPHERS_AVAILABLE:
      case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
        return Failure::kNoCommonSuite;
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_VERSION_TOO_LOW:
      case SSL_R_VERSION_TOO_HIGH:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
        return Failure::kNoCommonVersion;
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return Failure::kPeerClosed;
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_RECORD_LENGTH_MISMATCH:
      case SSL_R_ENCRYPTED_LENGTH_TOO_LONG:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_HTTPS_PROXY_REQUEST:
      case SSL_R_WRONG_SSL_VERSION:
      case SSL_R_UNEXPECTED_RECORD:
      case SSL_R_UNEXPECTED_MESSAGE:
      case SSL_R_LENGTH_MISMATCH:
      case SSL_R_BAD_PACKET_LENGTH:
      case SSL_R_BAD_LENGTH:
      case SSL_R_DATA_LENGTH_TOO_LONG:
        return handshaking ? Failure::kNotTls : Failure::kBadRecord;
      default:
        break;
    }
  }
  const char* words = ERR_reason_error_string(error);
  detail = words != nullptr ? words : "error " + std::to_string(error);
  return Failure::kOther;
}

// TLS 1.3 keeps the key as the master key of the session it opened, for
// as long as the session runs; the session's traffic keys are derived by
// then, and with no tickets nothing derives from it again. Wiped, so that
// the key is in no memory but its own page.
void ForgetKey(SSL* ssl) {
  SSL_SESSION* session = SSL_get_session(ssl);
  if (session == nullptr) return;
  const std::vector<unsigned char> zeros(SSL_SESSION_get_master_key(session, nullptr, 0));
  SSL_SESSION_set1_master_key(session, zeros.data(), zeros.size());
}

std::string VersionText(int version) {
  switch (version) {
    case TLS1_2_VERSION:
      return "TLS 1.2";
    case TLS1_3_VERSION:
      return "TLS 1.3";
    case DTLS1_2_VERSION:
      return "DTLS 1.2";
    default:
      return "version " + std::to_string(version);
  }
}

}  // namespace

Context::Context(const Settings& settings, std::shared_ptr<const PskKey> key)
    : settings_(settings), key_(std::move(key)), state_(std::make_unique<detail::ContextState>()) {}

Context::~Context() = default;

bool MakeContexts(Role role, std::shared_ptr<const PskKey> key, std::shared_ptr<Context>& tls,
                  std::shared_ptr<Context>& dtls, std::string& whyNot) {
  Settings settings;
  settings.role = role;
  settings.protocol = Protocol::kTls;
  tls = Context::Make(settings, key, whyNot);
  settings.protocol = Protocol::kDtls;
  dtls = tls ? Context::Make(settings, std::move(key), whyNot) : nullptr;
  if (tls && dtls) return true;
  tls.reset();
  dtls.reset();
  return false;
}

std::shared_ptr<Context> Context::Make(const Settings& given, std::shared_ptr<const PskKey> key,
                                       std::string& whyNot) {
  if (!key || key->Empty()) {
    whyNot = "no key";
    return nullptr;
  }
  if (key->Size() < kMinKeyBytes) {
    whyNot = "the key is shorter than " + std::to_string(kMinKeyBytes) + " bytes";
    return nullptr;
  }
  Settings settings = given;
  if (settings.suites.empty()) settings.suites.assign(std::begin(kAllSuites), std::end(kAllSuites));
  const bool dtls = settings.protocol == Protocol::kDtls;
  const std::string list12 = Join(settings.suites, false);
  const std::string list13 = Join(settings.suites, true);
  if (dtls) {
    settings.lowest = settings.highest = TlsVersion::k12;
  } else {
    if (list12.empty()) settings.lowest = TlsVersion::k13;
    if (list13.empty()) settings.highest = TlsVersion::k12;
  }
  if (list12.empty() && (dtls || settings.highest == TlsVersion::k12)) {
    whyNot = dtls ? "no DTLS 1.2 cipher suite chosen" : "no TLS 1.2 cipher suite chosen";
    return nullptr;
  }
  if (static_cast<int>(settings.lowest) > static_cast<int>(settings.highest)) {
    whyNot = "no TLS version is left to offer with the cipher suites chosen";
    return nullptr;
  }

  std::shared_ptr<Context> context(new Context(settings, std::move(key)));
  ContextState& s = *context->state_;
  s.key = context->key_.get();
  const bool server = settings.role == Role::kServer;
  s.ctx = SSL_CTX_new(dtls ? DTLS_method() : TLS_method());
  bool ok = s.ctx != nullptr;
  if (ok && dtls) {
    ok = SSL_CTX_set_min_proto_version(s.ctx, DTLS1_2_VERSION) == 1 &&
         SSL_CTX_set_max_proto_version(s.ctx, DTLS1_2_VERSION) == 1;
  } else if (ok) {
    ok = SSL_CTX_set_min_proto_version(s.ctx, VersionCode(settings.lowest)) == 1 &&
         SSL_CTX_set_max_proto_version(s.ctx, VersionCode(settings.highest)) == 1;
  }
  // A TLS 1.2 list is needed even where 1.2 is left out (OpenSSL takes no
  // empty one); the versions keep it from being used then.
  ok = ok && SSL_CTX_set_cipher_list(
                 s.ctx, list12.empty() ? "PSK-AES128-GCM-SHA256" : list12.c_str()) == 1;
  ok = ok && (dtls || SSL_CTX_set_ciphersuites(s.ctx, list13.c_str()) == 1);
  if (!ok) {
    const unsigned long error = ERR_get_error();
    const char* words = ERR_reason_error_string(error);
    whyNot = std::string("OpenSSL refuses the settings: ") + (words != nullptr ? words : "?");
    ERR_clear_error();
    return nullptr;
  }
  SSL_CTX_set_options(s.ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_NO_TICKET |
                                 SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_num_tickets(s.ctx, 0);
  // TLS 1.3's ephemeral exchange on curves (OpenSSL's own list would let a
  // server that prefers its order choose a finite-field group, some ten
  // times the CPU of a handshake).
  SSL_CTX_set1_groups_list(s.ctx, "X25519:P-256:P-384");
  SSL_CTX_set_session_cache_mode(s.ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_mode(s.ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_app_data(s.ctx, &s);
  if (server) {
    // No certificate: a client can only be let in with the key.
    SSL_CTX_set_verify(s.ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_psk_server_callback(s.ctx, ServerKey);
    SSL_CTX_set_psk_find_session_callback(s.ctx, ServerSession);
    if (RAND_bytes(s.decoyKey, sizeof s.decoyKey) != 1 ||
        RAND_bytes(s.cookieSecret, sizeof s.cookieSecret) != 1) {
      whyNot = "no random bytes for the server's secrets";
      return nullptr;
    }
    if (dtls) {
      SSL_CTX_set_cookie_generate_cb(s.ctx, MakeCookie);
      SSL_CTX_set_cookie_verify_cb(s.ctx, CheckCookie);
    }
  } else {
    // No certificate is trusted: a server that offers one in place of the
    // key fails here.
    SSL_CTX_set_verify(s.ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_psk_client_callback(s.ctx, ClientKey);
  }
  return context;
}

// ---------------------------------------------------------------------------
// The channel.

Channel::Channel(std::shared_ptr<Context> context, int fd)
    : context_(std::move(context)), fd_(fd), state_(std::make_unique<detail::ChannelState>()) {}

Channel::~Channel() = default;

std::unique_ptr<Channel> Channel::Open(std::shared_ptr<Context> context, int fd,
                                       std::string& whyNot) {
  if (!context) {
    whyNot = "no secure context";
    return nullptr;
  }
  const Settings& settings = context->GetSettings();
  const bool dtls = settings.protocol == Protocol::kDtls;
  int type = 0;
  socklen_t typeLength = sizeof type;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0) {
    whyNot = "not a socket";
    return nullptr;
  }
  if ((flags & O_NONBLOCK) == 0) {
    whyNot = "the socket blocks; the secure channel needs one that does not";
    return nullptr;
  }
  if (type != (dtls ? SOCK_DGRAM : SOCK_STREAM)) {
    whyNot = dtls ? "DTLS needs a datagram socket" : "TLS needs a stream socket";
    return nullptr;
  }
  sockaddr_storage peer{};
  socklen_t peerLength = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
    whyNot = "the socket is not connected to its peer";
    return nullptr;
  }

  std::unique_ptr<Channel> channel(new Channel(std::move(context), fd));
  ChannelState& c = *channel->state_;
  c.dtls = dtls;
  c.server = settings.role == Role::kServer;
  c.ssl = SSL_new(channel->context_->state_->ctx);
  bool ok = c.ssl != nullptr;
  if (ok && dtls) {
    BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
    BIO_ADDR* address = BIO_ADDR_new();
    ok = bio != nullptr && address != nullptr;
    if (ok && peer.ss_family == AF_INET6) {
      const auto& a6 = reinterpret_cast<const sockaddr_in6&>(peer);
      ok = BIO_ADDR_rawmake(address, AF_INET6, &a6.sin6_addr, sizeof a6.sin6_addr, a6.sin6_port) ==
           1;
    } else if (ok) {
      const auto& a4 = reinterpret_cast<const sockaddr_in&>(peer);
      ok = BIO_ADDR_rawmake(address, AF_INET, &a4.sin_addr, sizeof a4.sin_addr, a4.sin_port) == 1;
    }
    if (ok) ok = BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, address) == 1;
    BIO_ADDR_free(address);
    if (ok) {
      SSL_set_bio(c.ssl, bio, bio);
    } else {
      BIO_free(bio);
    }
  } else if (ok) {
    ok = SSL_set_fd(c.ssl, fd) == 1;
  }
  if (!ok) {
    ERR_clear_error();
    whyNot = "OpenSSL cannot make a channel on the socket";
    return nullptr;
  }
  SSL_set_app_data(c.ssl, &c);
  SSL_set_msg_callback(c.ssl, Observe);
  SSL_set_info_callback(c.ssl, Info);
  if (c.server) {
    SSL_set_accept_state(c.ssl);
  } else {
    SSL_set_connect_state(c.ssl);
  }
  return channel;
}

Channel::Step Channel::Fail(Failure failure, const std::string& detail) {
  if (failure_ == Failure::kNone) {
    failure_ = failure;
    problem_ = FailureText(failure);
    if (!detail.empty()) problem_ += ": " + detail;
  }
  wanted_ = 0;
  ERR_clear_error();
  return failure_ == Failure::kPeerClosed ? Step::kClosed : Step::kFailed;
}

Channel::Step Channel::Judge(int result) {
  ChannelState& c = *state_;
  const int error = SSL_get_error(c.ssl, result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      wanted_ = POLLIN;
      return Step::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      wanted_ = POLLOUT;
      return Step::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Fail(Failure::kPeerClosed);
    default:
      break;
  }
  const bool handshaking = !established_;
  // A server that refused the client's identity knows more than the alert
  // it sent says.
  if (c.identityRefused) {
    return Fail(Failure::kKeyRefused, "unknown identity \"" + c.refusedIdentity + "\"");
  }
  // The queue may hold several errors (a cipher's, then the record
  // layer's): the first that says something to a user wins.
  Failure failure = Failure::kOther;
  std::string detail;
  bool any = false;
  for (unsigned long queued = ERR_get_error(); queued != 0; queued = ERR_get_error()) {
    any = true;
    std::string words;
    const Failure f = Classify(queued, handshaking, words);
    if (failure == Failure::kOther) {
      failure = f;
      detail = words;
    }
  }
  if (!any) {
    // The socket failed, or ended without a word of TLS.
    const int why = errno;
    if (error == SSL_ERROR_SYSCALL && why != 0 && why != EAGAIN) {
      return Fail(Failure::kConnection, std::strerror(why));
    }
    return Fail(Failure::kPeerClosed);
  }
  return Fail(failure, detail);
}

Channel::Step Channel::Finish() {
  ChannelState& c = *state_;
  const int version = SSL_version(c.ssl);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(c.ssl);
  // Only a session the key opened: TLS 1.3 used the key (the server did not
  // fall back to a certificate); TLS 1.2 negotiated a PSK suite.
  const bool byKey = version == TLS1_3_VERSION
                         ? SSL_session_reused(c.ssl) == 1
                         : cipher != nullptr && SSL_CIPHER_get_auth_nid(cipher) == NID_auth_psk;
  if (!byKey) return Fail(Failure::kKeyRefused, "the peer did not use the key");
  if (version == TLS1_3_VERSION) ForgetKey(c.ssl);
  established_ = c.established = true;
  c.tls12 = version == TLS1_2_VERSION;
  wanted_ = 0;
  version_ = VersionText(version);
  suite_ = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : "";
  return Step::kDone;
}

void Channel::SendDtlsRecordAlert() {
  // A fatal bad_record_mac alert in a DTLS 1.2 record of epoch 0, which the
  // server still writes in (its ChangeCipherSpec has not gone), with a
  // sequence number past any the handshake used, so that the client's
  // replay window takes it.
  const unsigned char record[] = {
      SSL3_RT_ALERT, 0xfe,
      0xfd,                 // type, DTLS 1.2
      0x00,          0x00,  // epoch
      0x00,          0x00,
      0xff,          0xff,
      0xff,          0xff,  // sequence number
      0x00,          0x02,  // length
      SSL3_AL_FATAL, kAlertBadRecordMac,
  };
  [[maybe_unused]] const ssize_t sent =
      send(fd_, record, sizeof record, MSG_NOSIGNAL | MSG_DONTWAIT);
}

Channel::Step Channel::Handshake() {
  if (failure_ != Failure::kNone)
    return failure_ == Failure::kPeerClosed ? Step::kClosed : Step::kFailed;
  if (established_) return Step::kDone;
  ChannelState& c = *state_;
  ERR_clear_error();
  if (c.dtls && DTLSv1_handle_timeout(c.ssl) < 0) {
    return Fail(Failure::kTimedOut, "the peer stopped answering");
  }
  if (c.dtls && c.server && !listened_) {
    // The cookie exchange: until a ClientHello comes back with the cookie
    // this server gave, nothing of the client is kept.
    BIO_ADDR* client = BIO_ADDR_new();
    if (client == nullptr) return Fail(Failure::kOther, "out of memory");
    const int listened = DTLSv1_listen(c.ssl, client);
    BIO_ADDR_free(client);
    if (listened == 0) {
      ERR_clear_error();
      wanted_ = POLLIN;
      return Step::kWantRead;
    }
    if (listened < 0) return Judge(listened);
    listened_ = true;
  }
  const int result = SSL_do_handshake(c.ssl);
  if (result == 1) return Finish();
  const Step step = Judge(result);
  if (step == Step::kWantRead && c.encryptedPending) {
    // DTLS drops a record that does not decrypt without a word; here it
    // can only be the client's Finished under another key.
    SendDtlsRecordAlert();
    return Fail(Failure::kKeyRefused, c.identityRefused
                                          ? "unknown identity \"" + c.refusedIdentity + "\""
                                          : "the client's Finished did not decrypt");
  }
  return step;
}

Channel::Step Channel::Read(uint8_t* out, size_t max, size_t& got) {
  got = 0;
  if (!established_) {
    const Step step = Handshake();
    if (step != Step::kDone) return step;
  }
  if (failure_ != Failure::kNone) return Fail(failure_);
  if (max == 0) return Step::kDone;
  ChannelState& c = *state_;
  ERR_clear_error();
  size_t n = 0;
  const int result = SSL_read_ex(c.ssl, out, max, &n);
  if (c.renegotiationAsked) return Fail(Failure::kRenegotiation, "the session is ended");
  if (result != 1) return Judge(result);
  if (c.dtls) {
    // The rest of a record longer than the room: dropped, so that the next
    // read begins with the next record.
    unsigned char rest[256];
    size_t dropped = 0;
    while (SSL_pending(c.ssl) > 0 && SSL_read_ex(c.ssl, rest, sizeof rest, &dropped) == 1) {
    }
  }
  got = std::min(n, max);
  wanted_ = 0;
  return Step::kDone;
}

Channel::Step Channel::Write(const uint8_t* bytes, size_t count, size_t& written) {
  written = 0;
  if (!established_) {
    const Step step = Handshake();
    if (step != Step::kDone) return step;
  }
  if (failure_ != Failure::kNone) return Fail(failure_);
  if (count == 0) return Step::kDone;
  ChannelState& c = *state_;
  ERR_clear_error();
  size_t n = 0;
  const int result = SSL_write_ex(c.ssl, bytes, count, &n);
  if (result != 1) return Judge(result);
  written = std::min(n, count);
  wanted_ = 0;
  return Step::kDone;
}

void Channel::Close() {
  if (!established_ || failure_ != Failure::kNone) return;
  ERR_clear_error();
  SSL_shutdown(state_->ssl);
  ERR_clear_error();
}

short Channel::WantedEvents() const { return wanted_; }

bool Channel::Buffered() const {
  return established_ && failure_ == Failure::kNone && SSL_has_pending(state_->ssl) == 1;
}

uint64_t Channel::RetransmitInUs() const {
  if (!state_->dtls || established_ || failure_ != Failure::kNone) return 0;
  timeval left{};
  if (DTLSv1_get_timeout(state_->ssl, &left) != 1) return 0;
  const uint64_t us =
      static_cast<uint64_t>(left.tv_sec) * 1'000'000 + static_cast<uint64_t>(left.tv_usec);
  return std::max<uint64_t>(us, 1);  // due now is still due
}

bool Channel::HandshakeUntil(Clock& clock, const WaitFn& wait, uint64_t deadlineUs) {
  for (;;) {
    const Step step = Handshake();
    if (step == Step::kDone) return true;
    if (step == Step::kClosed || step == Step::kFailed) return false;
    if (Ending()) {
      Fail(Failure::kEnding);
      return false;
    }
    const uint64_t nowUs = clock.NowUs();
    if (nowUs >= deadlineUs) {
      Fail(Failure::kTimedOut);
      return false;
    }
    uint64_t untilUs = deadlineUs;
    const uint64_t retransmitUs = RetransmitInUs();
    if (retransmitUs > 0) untilUs = std::min(untilUs, nowUs + retransmitUs);
    wait(fd_, wanted_, untilUs);
  }
}

bool Channel::WriteAll(Clock& clock, const WaitFn& wait, const uint8_t* bytes, size_t count,
                       uint64_t deadlineUs) {
  size_t sent = 0;
  while (sent < count) {
    size_t written = 0;
    const Step step = Write(bytes + sent, count - sent, written);
    if (step == Step::kDone) {
      sent += written;
      continue;
    }
    if (step == Step::kClosed || step == Step::kFailed) return false;
    if (Ending()) {
      Fail(Failure::kEnding);
      return false;
    }
    if (clock.NowUs() >= deadlineUs) {
      Fail(Failure::kConnection, "the peer does not take what is sent");
      return false;
    }
    wait(fd_, wanted_, deadlineUs);
  }
  return true;
}

std::string Channel::Security() const {
  if (!established_) return "";
  return version_ + ", " + suite_;
}

}  // namespace hart::secure
