// A program that holds a key the way the programs do, for the test that
// looks for the key in its core file and its environment:
//   key_holder file PATH [OPTION]   the key of a key file
//   key_holder env [OPTION]         the key of HARTIP_PSK or HARTIP_PSK_FILE
// Says "ready" on standard output once the key is held, then waits for the
// end of its standard input. Options:
//   --sessions  also holds secure sessions open with the key, a client and
//               a server of each of TLS 1.2, TLS 1.3 and DTLS 1.2 (what
//               OpenSSL keeps of a key while a session runs is searched too)
//   --leak      also copies the key bytes to ordinary memory, as a key
//               handled carelessly would be: the test's proof that it would
//               find them
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "secure/psk_key.h"
#include "secure/secure_channel.h"
#include "tests/support/loopback_sockets.h"

namespace {

using hart::secure::Channel;

struct Session {
  std::unique_ptr<Channel> client, server;
};

// A session of `protocol` and `version`, handshaken, one message carried.
bool Open(std::shared_ptr<const hart::secure::PskKey> key, hart::secure::Protocol protocol,
          hart::secure::TlsVersion version, Session& session) {
  int near = -1, far = -1;
  if (!hart::test::ConnectLoopback(protocol == hart::secure::Protocol::kDtls, near, far)) {
    return false;
  }
  hart::secure::Settings settings;
  settings.protocol = protocol;
  settings.lowest = settings.highest = version;
  std::string why;
  session.client = Channel::Open(hart::secure::Context::Make(settings, key, why), near, why);
  settings.role = hart::secure::Role::kServer;
  session.server = Channel::Open(hart::secure::Context::Make(settings, key, why), far, why);
  if (!session.client || !session.server) return false;
  for (int round = 0; round < 1000; ++round) {
    const Channel::Step client = session.client->Handshake();
    const Channel::Step server = session.server->Handshake();
    if (client == Channel::Step::kDone && server == Channel::Step::kDone) break;
    poll(nullptr, 0, 1);
  }
  const uint8_t hello[] = "hello";
  size_t written = 0;
  session.client->Write(hello, sizeof hello, written);
  uint8_t room[16];
  size_t got = 0;
  for (int round = 0; round < 1000 && got == 0; ++round) {
    session.server->Read(room, sizeof room, got);
    poll(nullptr, 0, 1);
  }
  return got == sizeof hello;
}

}  // namespace

int main(int argc, char** argv) {
  using hart::secure::PskKey;
  if (argc < 2) return 2;
  const std::string from = argv[1];
  const std::string option = argv[argc - 1];
  auto key = std::make_shared<PskKey>();
  std::string why;
  bool held = false;
  if (from == "file" && argc >= 3) {
    held = hart::secure::LoadPskFile(argv[2], *key, why);
  } else if (from == "env") {
    held = hart::secure::LoadPskFromEnvironment(*key, why) == hart::secure::EnvironmentKey::kLoaded;
  }
  if (!held) {
    std::fprintf(stderr, "key_holder: %s\n", why.c_str());
    return 1;
  }
  std::unique_ptr<volatile unsigned char[]> copy;
  if (option == "--leak") {
    copy = std::make_unique<volatile unsigned char[]>(key->Size());
    for (size_t i = 0; i < key->Size(); ++i) copy[i] = key->Bytes()[i];
  }
  std::vector<Session> sessions(3);
  if (option == "--sessions") {
    using hart::secure::Protocol;
    using hart::secure::TlsVersion;
    if (!Open(key, Protocol::kTls, TlsVersion::k12, sessions[0]) ||
        !Open(key, Protocol::kTls, TlsVersion::k13, sessions[1]) ||
        !Open(key, Protocol::kDtls, TlsVersion::k12, sessions[2])) {
      std::fprintf(stderr, "key_holder: a session did not open\n");
      return 1;
    }
  }
  // gcore is the test's child, not this program's parent: where Yama lets
  // only a parent attach (ptrace_scope 1), it needs leave.
  prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  std::printf("ready\n");
  std::fflush(stdout);
  char c = 0;
  while (read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
