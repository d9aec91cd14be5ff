// The secure channel against OpenSSL used directly, as a peer that does what
// ours never does: asks to renegotiate, shows a certificate in place of the
// key; and against which the DTLS server's cookie exchange can be watched.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/secure/channel_rig.h"

namespace hart::testing {
namespace {

using secure::Channel;
using secure::Failure;
using secure::Protocol;
using secure::Role;

const unsigned char kRawKey[] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};  // kKeyHex

unsigned int RawClientKey(SSL*, const char*, char* identity, unsigned int maxIdentity,
                          unsigned char* psk, unsigned int maxPsk) {
  if (sizeof kIdentity > maxIdentity || sizeof kRawKey > maxPsk) return 0;
  std::memcpy(identity, kIdentity, sizeof kIdentity);
  std::memcpy(psk, kRawKey, sizeof kRawKey);
  return sizeof kRawKey;
}

unsigned int RawServerKey(SSL*, const char* identity, unsigned char* psk, unsigned int maxPsk) {
  if (identity == nullptr || std::strcmp(identity, kIdentity) != 0) return 0;
  if (sizeof kRawKey > maxPsk) return 0;
  std::memcpy(psk, kRawKey, sizeof kRawKey);
  return sizeof kRawKey;
}

// A self-signed certificate, for a server that offers one.
bool UseSelfSignedCertificate(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  bool ok = key != nullptr && certificate != nullptr;
  ok = ok && ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1) == 1 &&
       X509_gmtime_adj(X509_getm_notBefore(certificate), 0) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(certificate), 3600) != nullptr &&
       X509_set_pubkey(certificate, key) == 1;
  X509_NAME* name = ok ? X509_get_subject_name(certificate) : nullptr;
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("impostor"), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(certificate, name) == 1 &&
       X509_sign(certificate, key, EVP_sha256()) > 0 &&
       SSL_CTX_use_certificate(ctx, certificate) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(certificate);
  EVP_PKEY_free(key);
  return ok;
}

// OpenSSL with the settings a test asks for, stepped whenever the channel
// under test waits: the handshake, then an echo of what it reads.
class RawPeer {
 public:
  // `impostor`: a server with a certificate and no key.
  RawPeer(bool dtls, bool server, int fd, int maxVersion, bool impostor = false) {
    ctx_ = SSL_CTX_new(dtls ? DTLS_method() : TLS_method());
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    SSL_CTX_set_cipher_list(ctx_, "PSK-AES128-GCM-SHA256");
    if (impostor) {
      EXPECT_TRUE(UseSelfSignedCertificate(ctx_));
    } else if (server) {
      SSL_CTX_set_psk_server_callback(ctx_, RawServerKey);
    } else {
      SSL_CTX_set_psk_client_callback(ctx_, RawClientKey);
    }
    ssl_ = SSL_new(ctx_);
    if (dtls) {
      BIO* bio = BIO_new_dgram(fd, BIO_NOCLOSE);
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length);
      BIO_ADDR* address = BIO_ADDR_new();
      BIO_ADDR_rawmake(address, AF_INET, &peer.sin_addr, sizeof peer.sin_addr, peer.sin_port);
      BIO_ctrl(bio, BIO_CTRL_DGRAM_SET_CONNECTED, 0, address);
      BIO_ADDR_free(address);
      SSL_set_bio(ssl_, bio, bio);
    } else {
      SSL_set_fd(ssl_, fd);
    }
    SSL_set_msg_callback(ssl_, Seen);
    SSL_set_msg_callback_arg(ssl_, this);
    if (server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
    }
  }
  ~RawPeer() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void Service() {
    ERR_clear_error();
    if (!SSL_is_init_finished(ssl_)) {
      SSL_do_handshake(ssl_);
      ERR_clear_error();
      return;
    }
    unsigned char room[2048];
    size_t got = 0;
    if (SSL_read_ex(ssl_, room, sizeof room, &got) == 1) {
      size_t written = 0;
      SSL_write_ex(ssl_, room, got, &written);
    }
    ERR_clear_error();
  }

  SSL* Ssl() { return ssl_; }
  bool Done() const { return SSL_is_init_finished(ssl_) == 1; }
  // The handshake messages that came in, by type.
  std::vector<int> received;

 private:
  static void Seen(int written, int, int contentType, const void* bytes, size_t length, SSL*,
                   void* self) {
    if (written == 0 && contentType == SSL3_RT_HANDSHAKE && length > 0) {
      static_cast<RawPeer*>(self)->received.push_back(static_cast<const uint8_t*>(bytes)[0]);
    }
  }
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

secure::Settings Settings(Protocol protocol, Role role) {
  secure::Settings s;
  s.protocol = protocol;
  s.role = role;
  return s;
}

// The channel under test on the near socket, the raw peer on the far one.
struct Pair {
  Pair(Protocol protocol, Role role, int peerMaxVersion)
      : sockets(protocol == Protocol::kDtls),
        peer(protocol == Protocol::kDtls, role == Role::kClient, sockets.Far(), peerMaxVersion),
        wait(
            clock, [this] { peer.Service(); }, sockets.Far()) {
    std::string why;
    channel = Channel::Open(MakeContext(Settings(protocol, role), Key()), sockets.Near(), why);
    EXPECT_NE(channel, nullptr) << why;
  }
  bool Handshake() { return channel->HandshakeUntil(clock, wait.Fn(), clock.NowUs() + 5'000'000); }
  // Reads until the channel has something to say, or the deadline.
  Channel::Step ReadFor(uint64_t forUs) {
    const uint64_t deadlineUs = clock.NowUs() + forUs;
    for (;;) {
      uint8_t room[256];
      size_t got = 0;
      const Channel::Step step = channel->Read(room, sizeof room, got);
      if (step != Channel::Step::kWantRead && step != Channel::Step::kWantWrite) return step;
      if (clock.NowUs() >= deadlineUs) return step;
      wait(channel->Fd(), channel->WantedEvents(), deadlineUs);
    }
  }
  void ServicePeerUntilDone() {
    for (int round = 0; round < 100 && !peer.Done(); ++round) {
      peer.Service();
      poll(nullptr, 0, 1);
    }
  }

  VirtualClock clock;
  SocketPair sockets;
  RawPeer peer;
  RigWait wait;
  std::unique_ptr<Channel> channel;
};

// A peer that asks for a new handshake once the session runs ends it, on
// either side and over both transports: renegotiation is not done.
TEST(SecureChannelAgainstOpenSsl, RenegotiationEndsTheSession) {
  struct Case {
    const char* name;
    Protocol protocol;
    Role role;  // ours
  };
  const Case cases[] = {
      {"TLS 1.2: the server asks (HelloRequest)", Protocol::kTls, Role::kClient},
      {"TLS 1.2: the client asks (ClientHello)", Protocol::kTls, Role::kServer},
      {"DTLS 1.2: the client asks", Protocol::kDtls, Role::kServer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair(c.protocol, c.role, c.protocol == Protocol::kDtls ? DTLS1_2_VERSION : TLS1_2_VERSION);
    SSL_clear_options(pair.peer.Ssl(), SSL_OP_NO_RENEGOTIATION);
    ASSERT_TRUE(pair.Handshake()) << pair.channel->Problem();
    pair.ServicePeerUntilDone();
    ASSERT_TRUE(pair.peer.Done());
    ASSERT_EQ(SSL_renegotiate(pair.peer.Ssl()), 1);
    SSL_do_handshake(pair.peer.Ssl());
    ERR_clear_error();
    EXPECT_EQ(pair.ReadFor(1'000'000), Channel::Step::kFailed);
    EXPECT_EQ(pair.channel->GetFailure(), Failure::kRenegotiation) << pair.channel->Problem();
    EXPECT_EQ(pair.channel->Problem(), "the peer asked to renegotiate: the session is ended");
  }
}

// The DTLS server answers a first ClientHello with a HelloVerifyRequest (the
// cookie exchange), and only the ClientHello that returns the cookie with a
// ServerHello.
TEST(SecureChannelAgainstOpenSsl, DtlsServerDoesTheCookieExchange) {
  Pair pair(Protocol::kDtls, Role::kServer, DTLS1_2_VERSION);
  ASSERT_TRUE(pair.Handshake()) << pair.channel->Problem();
  pair.ServicePeerUntilDone();
  ASSERT_GE(pair.peer.received.size(), 2u);
  EXPECT_EQ(pair.peer.received[0], DTLS1_MT_HELLO_VERIFY_REQUEST);
  EXPECT_EQ(pair.peer.received[1], SSL3_MT_SERVER_HELLO);
}

// A TLS 1.3 server that does not take the key and shows a certificate in its
// place (anyone can make one) is refused: only the key's holder may be the
// server.
TEST(SecureChannelAgainstOpenSsl, ServerWithACertificateInPlaceOfTheKeyIsRefused) {
  VirtualClock clock;
  SocketPair sockets(false);
  RawPeer impostor(false, true, sockets.Far(), TLS1_3_VERSION, true);
  RigWait wait(
      clock, [&] { impostor.Service(); }, sockets.Far());
  std::string why;
  auto channel = Channel::Open(MakeContext(Settings(Protocol::kTls, Role::kClient), Key()),
                               sockets.Near(), why);
  ASSERT_NE(channel, nullptr) << why;
  EXPECT_FALSE(channel->HandshakeUntil(clock, wait.Fn(), 5'000'000));
  EXPECT_EQ(channel->GetFailure(), Failure::kKeyRefused) << channel->Problem();
  EXPECT_EQ(channel->Problem(),
            "the key was refused: the server showed a certificate in place of the key");
}

}  // namespace
}  // namespace hart::testing
