// Secure HART-IP sessions between the real programs: hartctl against
// `hartsim --hartip 0 --psk-file`, over TCP and UDP; the key neither in
// `ps` nor in the trace; a key file others may read refused; a client
// without a key refused with words. And hartsim's server from another TLS
// implementation: OpenSSL's s_client, whose connection the test relays to
// the server after it has done the plain Session Initiate itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/frame.h"
#include "core/hartip_v2.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/needs.h"
#include "tests/support/program_runs.h"
#include "tests/support/temp_dir.h"

namespace hart {
namespace {

using test::Child;
using test::TempDir;

constexpr char kIdentity[] = "plant-1";
constexpr char kKeyHex[] = "5f3a9c0d17e24b8896a1c3e5f7092b4d";

using test::Ran;

Ran RunHartctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{HARTCTL_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  return test::RunToEnd(argv);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A key file of `mode` in `dir`.
std::string KeyFile(const TempDir& dir, mode_t mode) {
  const std::string path = dir.File(mode == 0600 ? "keys.psk" : "open.psk");
  std::ofstream(path) << kIdentity << ':' << kKeyHex << '\n';
  chmod(path.c_str(), mode);
  return path;
}

// The key's bytes as they would lie in memory or a file.
std::string KeyBytes() {
  std::string bytes;
  for (size_t i = 0; i + 1 < sizeof kKeyHex; i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(kKeyHex + i, 2), nullptr, 16));
  }
  return bytes;
}

class SecureEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    HART_SKIP_WITHOUT("loopback");
    ASSERT_TRUE(dir_.Made());
    key_ = KeyFile(dir_, 0600);
    sim_ = std::make_unique<Child>(
        std::vector<std::string>{HARTSIM_PATH, "--hartip", "0", "--psk-file", key_}, true);
    ASSERT_TRUE(sim_->Started());
    url_ = sim_->ReadLine();
    if (!url_.empty() && url_.back() == '\n') url_.pop_back();
    ASSERT_EQ(url_.rfind("hartip://127.0.0.1:", 0), 0u) << url_;
  }
  // hartsim's log, once it has ended.
  std::string SimLog() {
    kill(sim_->Pid(), SIGTERM);
    std::string log = sim_->ReadAllErrors();
    sim_->Wait();
    return log;
  }
  uint16_t Port() const {
    return static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  }

  TempDir dir_;
  std::string key_;
  std::unique_ptr<Child> sim_;
  std::string url_;
};

TEST_F(SecureEndToEnd, HartctlAndHartsimOverTlsAndDtlsWithTheKeyNowhereToBeSeen) {
  const std::string trace = dir_.File("secure.pcapng");
  const Ran tcp = RunHartctl(
      {"--psk-file", key_, "-p", url_, "--trace", trace, "--json", "scan", "--range", "0-1"});
  ASSERT_EQ(tcp.status, 0) << tcp.err;
  EXPECT_NE(tcp.out.find("\"tag\":\"HARTSIM\""), std::string::npos) << tcp.out;
  const std::string udpUrl = "hartip+udp" + url_.substr(6);
  const Ran udp =
      RunHartctl({"--psk-file", key_, "-p", udpUrl, "--json", "scan", "--range", "0-0"});
  ASSERT_EQ(udp.status, 0) << udp.err;
  EXPECT_NE(udp.out.find("\"tag\":\"HARTSIM\""), std::string::npos) << udp.out;

  // The trace holds the messages in the clear, each said to have gone in a
  // secure session, and nothing of the key.
  const std::string traced = ReadFile(trace);
  ASSERT_FALSE(traced.empty());
  EXPECT_NE(traced.find("secure session: TLS 1.3, TLS_AES_128_GCM_SHA256"), std::string::npos);
  EXPECT_EQ(traced.find(kKeyHex), std::string::npos);
  EXPECT_EQ(traced.find(KeyBytes()), std::string::npos);

  // The key from the environment: once read, neither the command line nor
  // the environment of the running program shows it.
  setenv("HARTIP_PSK", (std::string(kIdentity) + ":" + kKeyHex).c_str(), 1);
  Child watch({HARTCTL_PATH, "-p", url_, "--json", "watch", "0", "--interval", "0.2"}, true);
  unsetenv("HARTIP_PSK");
  ASSERT_TRUE(watch.Started());
  const std::string first = watch.ReadLine();
  EXPECT_NE(first.find("\"ok\":true"), std::string::npos) << first;
  const std::string proc = "/proc/" + std::to_string(watch.Pid());
  EXPECT_EQ(ReadFile(proc + "/cmdline").find(kKeyHex), std::string::npos);
  EXPECT_EQ(ReadFile(proc + "/environ").find(kKeyHex), std::string::npos);
  if (test::Missing("ps").empty()) {
    // Our programs' command lines only: the tests that drive OpenSSL's
    // programs beside this one must give them the key on theirs.
    Child ps({"/bin/sh", "-c", "ps -o args= -C hartctl,hartsim"});
    EXPECT_EQ(ps.ReadAll().find(kKeyHex), std::string::npos);
    ps.Wait();
  }
  kill(watch.Pid(), SIGINT);
  watch.Wait();

  const std::string log = SimLog();
  EXPECT_NE(log.find("HART-IP version 2, TLS 1.3, TLS_AES_128_GCM_SHA256"), std::string::npos)
      << log;
  EXPECT_NE(log.find("(UDP): HART-IP version 2, DTLS 1.2, PSK-AES128-GCM-SHA256"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kKeyHex), std::string::npos);
}

TEST_F(SecureEndToEnd, WithoutTheKeyOrWithAKeyFileOthersMayReadNothingIsSent) {
  const Ran plain = RunHartctl({"-p", url_, "info", "0"});
  EXPECT_NE(plain.status, 0);
  EXPECT_NE(plain.err.find("session refused: HART-IP version not supported (the server speaks "
                           "version 2 at most)"),
            std::string::npos)
      << plain.err;

  const std::string open = KeyFile(dir_, 0644);
  const Ran refused = RunHartctl({"--psk-file", open, "-p", url_, "info", "0"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("readable by others (mode 0644); chmod 600"), std::string::npos)
      << refused.err;

  const std::string wrong = dir_.File("wrong.psk");
  std::ofstream(wrong) << kIdentity << ":00112233445566778899aabbccddeeff\n";
  chmod(wrong.c_str(), 0600);
  const Ran wrongKey = RunHartctl({"--psk-file", wrong, "-p", url_, "info", "0"});
  EXPECT_NE(wrongKey.status, 0);
  EXPECT_NE(wrongKey.err.find("the key was refused"), std::string::npos) << wrongKey.err;
}

bool ReadExactly(int fd, uint8_t* into, size_t count) {
  size_t got = 0;
  const int64_t endMs = test::NowMs() + test::kTimeoutMs;
  while (got < count) {
    const long n = Child::ReadSome(fd, reinterpret_cast<char*>(into + got), count - got, endMs);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// OpenSSL's s_client speaks TLS to hartsim's server. The test plays the
// part of the client's HART-IP side: it opens the connection, sends the
// version 2 Session Initiate in the clear and reads its answer, then relays
// the connection's bytes to and from s_client, whose standard input and
// output carry the HART-IP messages.
TEST_F(SecureEndToEnd, HartsimServesOpensslsClient) {
  HART_SKIP_WITHOUT("openssl");
  for (const char* version : {"-tls1_3", "-tls1_2"}) {
    SCOPED_TRACE(version);
    uint16_t relayPort = 0;
    const int listener = test::ListenLoopback(relayPort);
    const int server = test::ConnectLoopbackPort(Port());
    ASSERT_GE(server, 0);
    hartip::Header h;
    h.id = hartip::MessageId::kSessionInitiate;
    h.sequence = 1;
    uint8_t body[hartip::kSessionInitiateBodySize];
    hartip::EncodeSessionInitiate(hartip::SessionInitiate{hartip::kPrimaryMaster, 60'000}, body);
    const std::vector<uint8_t> initiate = hartip::EncodeMessageV2(h, body, sizeof body);
    ASSERT_EQ(send(server, initiate.data(), initiate.size(), 0),
              static_cast<ssize_t>(initiate.size()));
    uint8_t answer[hartip::kHeaderSize + hartip::kSessionInitiateBodySize];
    ASSERT_TRUE(ReadExactly(server, answer, sizeof answer));
    EXPECT_EQ(answer[0], hartip::kVersion2);
    EXPECT_EQ(answer[3], hartip::kStatusSuccess);

    Child client({"/bin/sh", "-c",
                  std::string("exec openssl s_client -quiet -ign_eof ") + version + " -psk " +
                      kKeyHex + " -psk_identity " + kIdentity +
                      " -connect 127.0.0.1:" + std::to_string(relayPort) + " 2>/dev/null"},
                 false, true);
    ASSERT_TRUE(client.Started());
    const int relayed = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(relayed, 0);
    std::atomic<bool> stop{false};
    std::thread relay([&] {
      uint8_t bytes[4096];
      while (!stop) {
        pollfd fds[] = {{relayed, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(fds, 2, 50) <= 0) continue;
        for (int k = 0; k < 2; ++k) {
          if (fds[k].revents == 0) continue;
          const ssize_t n = read(fds[k].fd, bytes, sizeof bytes);
          if (n <= 0) return;
          if (write(fds[1 - k].fd, bytes, static_cast<size_t>(n)) != n) return;
        }
      }
    });

    // Command 0 to polling address 0, in a Token-Passing PDU of version 2.
    uint8_t frame[8];
    const size_t length = BuildShortRequest(frame, sizeof frame, 0, 0, 0, nullptr, 0);
    hartip::Header pdu;
    pdu.id = hartip::MessageId::kTokenPassingPdu;
    pdu.sequence = 2;
    const std::vector<uint8_t> request = hartip::EncodeMessageV2(pdu, frame, length);
    client.WriteInput(std::string(request.begin(), request.end()));
    uint8_t head[hartip::kHeaderSize];
    std::vector<uint8_t> reply;
    const bool got = [&] {
      size_t have = 0;
      const int64_t endMs = test::NowMs() + test::kTimeoutMs;
      char buffer[512];
      while (have < hartip::kHeaderSize || have < static_cast<size_t>((head[6] << 8) | head[7])) {
        const long n = client.ReadSome(buffer, sizeof buffer, endMs);
        if (n <= 0) return false;
        reply.insert(reply.end(), buffer, buffer + n);
        have = reply.size();
        if (have >= hartip::kHeaderSize) std::copy(reply.begin(), reply.begin() + 8, head);
      }
      return true;
    }();
    stop = true;
    relay.join();
    client.CloseInput();
    kill(client.Pid(), SIGTERM);
    client.Wait();
    close(relayed);
    close(server);
    close(listener);
    ASSERT_TRUE(got);
    EXPECT_EQ(head[0], hartip::kVersion2);
    EXPECT_EQ(head[1], 1);  // a response
    EXPECT_EQ(head[2], static_cast<uint8_t>(hartip::MessageId::kTokenPassingPdu));
    EXPECT_EQ(head[3], hartip::kStatusSuccess);
    ASSERT_GT(reply.size(), hartip::kHeaderSize + 3);
    EXPECT_EQ(reply[hartip::kHeaderSize + 2], 0);  // command 0's reply
  }
  const std::string log = SimLog();
  EXPECT_NE(log.find("HART-IP version 2, TLS 1.3, TLS_AES_128_GCM_SHA256"), std::string::npos)
      << log;
  EXPECT_NE(log.find("HART-IP version 2, TLS 1.2, PSK-AES128-GCM-SHA256"), std::string::npos)
      << log;
}

}  // namespace
}  // namespace hart
