// The secure channel against TLS implementations that are not ours, in real
// time on the loopback: our client against OpenSSL's s_server and GnuTLS's
// gnutls-serv, our server against OpenSSL's s_client and GnuTLS's
// gnutls-cli, over TLS 1.2 (each suite), TLS 1.3 and DTLS 1.2. Each
// handshake must succeed with the suite expected and carry bytes both ways;
// a wrong key must be said as refused within a second.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/secure/channel_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/needs.h"
#include "tests/support/temp_dir.h"

namespace hart::testing {
namespace {

using secure::Channel;
using secure::Failure;
using secure::Protocol;
using secure::Role;
using secure::Suite;
using secure::TlsVersion;

constexpr uint64_t kHandshakeUs = 5'000'000;
// GnuTLS leaves PSK and the SHA-256 MAC (of the CBC suite) out of NORMAL.
constexpr char kGnutlsPriority[] = "NORMAL:+PSK:+ECDHE-PSK:+DHE-PSK:+SHA256";
constexpr char kTls12Suites[] = "PSK-AES128-GCM-SHA256:PSK-AES128-CCM:PSK-AES128-CBC-SHA256";

// The real clock's wait: poll with the time left.
class RealWait {
 public:
  explicit RealWait(Clock& clock) : clock_(clock) {}
  void operator()(int fd, short events, uint64_t deadlineUs) {
    const uint64_t nowUs = clock_.NowUs();
    if (nowUs >= deadlineUs) return;
    pollfd p{fd, events, 0};
    poll(&p, 1, static_cast<int>((deadlineUs - nowUs + 999) / 1000));
  }
  secure::WaitFn Fn() {
    return [this](int fd, short events, uint64_t deadlineUs) { (*this)(fd, events, deadlineUs); };
  }

 private:
  Clock& clock_;
};

// A program of another implementation, its standard error with its output.
std::unique_ptr<test::Child> Start(const std::string& command) {
  return std::make_unique<test::Child>(
      std::vector<std::string>{"/bin/sh", "-c", "exec " + command + " 2>&1"}, false, true);
}

// Reads the program's lines until one holds `text`: the lines read, with
// it. Gives up after many empty lines (the program ended, or says nothing).
std::string ReadUntil(test::Child& child, const std::string& text) {
  std::string lines;
  for (int empty = 0; empty < 3 && lines.size() < 64 * 1024;) {
    const std::string line = child.ReadLine();
    empty = line.empty() ? empty + 1 : 0;
    lines += line + "\n";
    if (line.find(text) != std::string::npos) break;
  }
  return lines;
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A non-blocking socket connected to 127.0.0.1:port; TCP is tried again
// while the server is still starting.
int Connect(uint16_t port, bool udp) {
  const sockaddr_in a = Loopback(port);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
      NonBlocking(fd);
      return fd;
    }
    close(fd);
    usleep(50'000);
  }
  return -1;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

// One end of ours, in real time.
class Ours {
 public:
  Ours(const secure::Settings& settings, int fd, const std::string& hex = kKeyHex) : wait_(clock_) {
    std::string why;
    channel_ = Channel::Open(MakeContext(settings, Key(kIdentity, hex)), fd, why);
    EXPECT_NE(channel_, nullptr) << why;
  }
  bool Handshake() {
    startUs_ = clock_.NowUs();
    const bool done = channel_->HandshakeUntil(clock_, wait_.Fn(), startUs_ + kHandshakeUs);
    tookUs_ = clock_.NowUs() - startUs_;
    return done;
  }
  bool Send(const std::string& text) {
    return channel_->WriteAll(clock_, wait_.Fn(), reinterpret_cast<const uint8_t*>(text.data()),
                              text.size(), clock_.NowUs() + 2'000'000);
  }
  // Reads until `count` bytes came (or 5 seconds passed).
  std::string Receive(size_t count) {
    std::string got;
    const uint64_t deadlineUs = clock_.NowUs() + 5'000'000;
    while (got.size() < count && clock_.NowUs() < deadlineUs) {
      uint8_t room[1024];
      size_t n = 0;
      const Channel::Step step = channel_->Read(room, sizeof room, n);
      if (step == Channel::Step::kDone) {
        got.append(reinterpret_cast<char*>(room), n);
      } else if (step == Channel::Step::kWantRead || step == Channel::Step::kWantWrite) {
        wait_(channel_->Fd(), channel_->WantedEvents(), deadlineUs);
      } else {
        break;
      }
    }
    return got;
  }
  Channel& Get() { return *channel_; }
  uint64_t TookUs() const { return tookUs_; }

 private:
  RealClock clock_;
  RealWait wait_;
  std::unique_ptr<Channel> channel_;
  uint64_t startUs_ = 0;
  uint64_t tookUs_ = 0;
};

secure::Settings Make(Protocol protocol, Role role, std::vector<Suite> suites = {}) {
  secure::Settings s;
  s.protocol = protocol;
  s.role = role;
  s.suites = std::move(suites);
  return s;
}

struct ClientCase {
  const char* name;
  Protocol protocol;
  std::vector<Suite> offered;  // by our client
  const char* version;         // negotiated
  const char* suite;
};

const ClientCase kCases[] = {
    {"TLS 1.2 GCM",
     Protocol::kTls,
     {Suite::kPskAes128GcmSha256},
     "TLS 1.2",
     "PSK-AES128-GCM-SHA256"},
    {"TLS 1.2 CCM", Protocol::kTls, {Suite::kPskAes128Ccm}, "TLS 1.2", "PSK-AES128-CCM"},
    {"TLS 1.2 CBC",
     Protocol::kTls,
     {Suite::kPskAes128CbcSha256},
     "TLS 1.2",
     "PSK-AES128-CBC-SHA256"},
    {"TLS 1.3", Protocol::kTls, {}, "TLS 1.3", "TLS_AES_128_GCM_SHA256"},
    {"DTLS 1.2", Protocol::kDtls, {}, "DTLS 1.2", "PSK-AES128-GCM-SHA256"},
};

// The foreign servers: s_server echoes over TCP with -rev (each line comes
// back reversed); over DTLS, where it cannot echo, it prints what it got
// and sends what it is given. gnutls-serv echoes, with the keys of a
// password file.
std::string OpensslServer(uint16_t port, bool dtls) {
  return std::string("openssl s_server -accept 127.0.0.1:") + std::to_string(port) + " -psk " +
         kKeyHex + " -psk_identity " + kIdentity + " -nocert -naccept 1 -cipher " + kTls12Suites +
         (dtls ? " -dtls1_2" : " -rev");
}

class GnutlsServer {
 public:
  GnutlsServer() : dir_("psk_interop"), passwords_(dir_.File("psk.passwd")) {
    std::ofstream(passwords_) << kIdentity << ":" << kKeyHex << "\n";
  }
  std::string Command(uint16_t port, bool dtls) const {
    return "gnutls-serv --echo --pskpasswd " + passwords_ + " -p " + std::to_string(port) +
           " --priority " + kGnutlsPriority + (dtls ? " --udp" : "");
  }

 private:
  test::TempDir dir_;
  std::string passwords_;
};

// A foreign server started and listening, and a socket connected to it.
struct Foreign {
  Foreign(const std::string& command, const std::string& banner, uint16_t port, bool dtls)
      : program(Start(command)) {
    listening = ReadUntil(*program, banner).find(banner) != std::string::npos;
    if (listening) fd = std::make_unique<Fd>(Connect(port, dtls));
  }
  bool Ready() const { return listening && fd && fd->Get() >= 0; }
  std::unique_ptr<test::Child> program;
  bool listening = false;
  std::unique_ptr<Fd> fd;
};

// Our client's handshake through `server`, with the version and suite the
// case expects.
void ExpectHandshake(Ours& client, const ClientCase& c) {
  ASSERT_TRUE(client.Handshake()) << client.Get().Problem();
  EXPECT_EQ(client.Get().VersionName(), c.version);
  EXPECT_EQ(client.Get().SuiteName(), c.suite);
  ASSERT_TRUE(client.Send("ping\n")) << client.Get().Problem();
}

TEST(SecureInterop, OurClientAgainstOpensslServer) {
  HART_SKIP_WITHOUT("openssl");
  for (const ClientCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool dtls = c.protocol == Protocol::kDtls;
    const uint16_t port = test::FreeLoopbackPort(dtls);
    Foreign server(OpensslServer(port, dtls), "ACCEPT", port, dtls);
    ASSERT_TRUE(server.Ready());
    Ours client(Make(c.protocol, Role::kClient, c.offered), server.fd->Get());
    ExpectHandshake(client, c);
    const std::string said = ReadUntil(*server.program, dtls ? "ping" : "Ciphersuite:");
    // s_server says it one way with -rev, another without.
    EXPECT_TRUE(said.find(std::string("Ciphersuite: ") + c.suite) != std::string::npos ||
                said.find(std::string("CIPHER is ") + c.suite) != std::string::npos)
        << said;
    if (dtls) {
      ASSERT_TRUE(server.program->WriteInput("pong\n"));
      EXPECT_EQ(client.Receive(5), "pong\n");
    } else {
      EXPECT_EQ(client.Receive(5), "gnip\n");
    }
  }
}

TEST(SecureInterop, OurClientAgainstGnutlsServer) {
  HART_SKIP_WITHOUT("gnutls-serv");
  const GnutlsServer gnutls;
  for (const ClientCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool dtls = c.protocol == Protocol::kDtls;
    const uint16_t port = test::FreeLoopbackPort(dtls);
    Foreign server(gnutls.Command(port, dtls), "listening", port, dtls);
    ASSERT_TRUE(server.Ready());
    Ours client(Make(c.protocol, Role::kClient, c.offered), server.fd->Get());
    ExpectHandshake(client, c);
    EXPECT_EQ(client.Receive(5), "ping\n");
  }
}

// A wrong key is said as refused at once by a foreign server too, over
// TLS 1.2 and TLS 1.3. (Over DTLS both drop the client's Finished without a
// word, as DTLS lets them: the client ends at its handshake deadline.)
TEST(SecureInterop, WrongKeyAgainstForeignServersIsRefusedFast) {
  HART_SKIP_WITHOUT("openssl gnutls-serv");
  const GnutlsServer gnutls;
  for (const bool isGnutls : {false, true}) {
    for (const TlsVersion version : {TlsVersion::k12, TlsVersion::k13}) {
      SCOPED_TRACE(std::string(isGnutls ? "gnutls-serv" : "s_server") +
                   (version == TlsVersion::k12 ? ", TLS 1.2" : ", TLS 1.3"));
      const uint16_t port = test::FreeLoopbackPort(false);
      Foreign server(isGnutls ? gnutls.Command(port, false) : OpensslServer(port, false),
                     isGnutls ? "listening" : "ACCEPT", port, false);
      ASSERT_TRUE(server.Ready());
      secure::Settings settings = Make(Protocol::kTls, Role::kClient);
      settings.lowest = settings.highest = version;
      Ours client(settings, server.fd->Get(), kOtherKeyHex);
      EXPECT_FALSE(client.Handshake());
      EXPECT_EQ(client.Get().GetFailure(), Failure::kKeyRefused) << client.Get().Problem();
      EXPECT_LT(client.TookUs(), 1'000'000u);
    }
  }
}

struct ServerCase {
  const char* name;
  Protocol protocol;
  std::string opensslOptions;  // s_client's choice
  std::string gnutlsPriority;  // gnutls-cli's
  const char* version;
  const char* suite;
};

const ServerCase kServerCases[] = {
    {"TLS 1.2 GCM", Protocol::kTls, "-tls1_2 -cipher PSK-AES128-GCM-SHA256",
     "NORMAL:-VERS-ALL:+VERS-TLS1.2:+PSK:-CIPHER-ALL:+AES-128-GCM", "TLS 1.2",
     "PSK-AES128-GCM-SHA256"},
    {"TLS 1.2 CCM", Protocol::kTls, "-tls1_2 -cipher PSK-AES128-CCM",
     "NORMAL:-VERS-ALL:+VERS-TLS1.2:+PSK:-KX-ALL:+PSK:-CIPHER-ALL:+AES-128-CCM", "TLS 1.2",
     "PSK-AES128-CCM"},
    {"TLS 1.2 CBC", Protocol::kTls, "-tls1_2 -cipher PSK-AES128-CBC-SHA256",
     "NORMAL:-VERS-ALL:+VERS-TLS1.2:+PSK:-KX-ALL:+PSK:-CIPHER-ALL:+AES-128-CBC:-MAC-ALL:+SHA256",
     "TLS 1.2", "PSK-AES128-CBC-SHA256"},
    {"TLS 1.3 CHACHA20", Protocol::kTls, "-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256",
     "NORMAL:+PSK:+ECDHE-PSK:-CIPHER-ALL:+CHACHA20-POLY1305", "TLS 1.3",
     "TLS_CHACHA20_POLY1305_SHA256"},
    {"TLS 1.3 CCM", Protocol::kTls, "-tls1_3 -ciphersuites TLS_AES_128_CCM_SHA256",
     "NORMAL:+PSK:+ECDHE-PSK:-CIPHER-ALL:+AES-128-CCM", "TLS 1.3", "TLS_AES_128_CCM_SHA256"},
    {"DTLS 1.2", Protocol::kDtls, "-dtls1_2", "NORMAL:+PSK", "DTLS 1.2", "PSK-AES128-GCM-SHA256"},
};

// A socket our server serves one client on: TCP accepted from a listener;
// UDP connected to whoever sent the first datagram (as a server's socket of
// one session is).
class Served {
 public:
  Served(uint16_t port, bool udp) : udp_(udp) {
    const sockaddr_in a = Loopback(port);
    listener_ = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    bound_ = bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
             (udp || listen(listener_, 1) == 0);
  }
  ~Served() {
    if (fd_ >= 0 && fd_ != listener_) close(fd_);
    if (listener_ >= 0) close(listener_);
  }
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  bool Bound() const { return bound_; }

  // The client's socket, once it came (5 seconds at most); -1 when not.
  int Take() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return -1;
    if (!udp_) {
      fd_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      return fd_;
    }
    sockaddr_storage from{};
    socklen_t length = sizeof from;
    char first = 0;
    if (recvfrom(listener_, &first, 1, MSG_PEEK, reinterpret_cast<sockaddr*>(&from), &length) < 0 ||
        connect(listener_, reinterpret_cast<sockaddr*>(&from), length) != 0) {
      return -1;
    }
    NonBlocking(listener_);
    fd_ = listener_;
    return fd_;
  }

 private:
  bool udp_;
  int listener_ = -1;
  int fd_ = -1;
  bool bound_ = false;
};

// Serves one client of another implementation, started as `clientCommand`
// followed by the port: its line comes in, ours goes back, and the suite is
// the one the client asked for.
void ServeOne(const ServerCase& c, const std::string& clientCommand, const std::string& banner) {
  const bool dtls = c.protocol == Protocol::kDtls;
  const uint16_t port = test::FreeLoopbackPort(dtls);
  Served served(port, dtls);
  ASSERT_TRUE(served.Bound());
  auto client = Start(clientCommand + std::to_string(port));
  const int fd = served.Take();
  ASSERT_GE(fd, 0) << "the client did not come";
  Ours server(Make(c.protocol, Role::kServer), fd);
  ASSERT_TRUE(server.Handshake()) << server.Get().Problem();
  EXPECT_EQ(server.Get().VersionName(), c.version);
  EXPECT_EQ(server.Get().SuiteName(), c.suite);
  if (!banner.empty()) ReadUntil(*client, banner);
  ASSERT_TRUE(client->WriteInput("ping\n"));
  EXPECT_EQ(server.Receive(5), "ping\n") << server.Get().Problem();
  ASSERT_TRUE(server.Send("pong\n"));
  EXPECT_NE(ReadUntil(*client, "pong").find("pong"), std::string::npos);
  client->CloseInput();
}

// Our server against OpenSSL's s_client, each suite and version.
TEST(SecureInterop, OurServerAgainstOpensslClient) {
  HART_SKIP_WITHOUT("openssl");
  for (const ServerCase& c : kServerCases) {
    SCOPED_TRACE(c.name);
    ServeOne(c,
             std::string("openssl s_client -quiet -ign_eof -psk ") + kKeyHex + " -psk_identity " +
                 kIdentity + " " + c.opensslOptions + " -connect 127.0.0.1:",
             "");
  }
}

// Our server against GnuTLS's gnutls-cli, each suite and version.
TEST(SecureInterop, OurServerAgainstGnutlsClient) {
  HART_SKIP_WITHOUT("gnutls-cli");
  for (const ServerCase& c : kServerCases) {
    SCOPED_TRACE(c.name);
    ServeOne(c,
             std::string("gnutls-cli --pskusername ") + kIdentity + " --pskkey " + kKeyHex +
                 " --priority " + c.gnutlsPriority +
                 (c.protocol == Protocol::kDtls ? " --udp" : "") + " 127.0.0.1 -p ",
             "Handshake was completed");
  }
}

}  // namespace
}  // namespace hart::testing
