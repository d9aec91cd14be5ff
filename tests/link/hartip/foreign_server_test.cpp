// The HART-IP client's secure session through a TLS server of another make:
// OpenSSL's s_server, in front of the simulated loop. A relay in the test
// answers the client's version 2 Session Initiate in the clear, as a
// HART-IP server does, then passes the connection's bytes to s_server; what
// s_server decrypts (the client's messages) the test answers through the
// loop's instruments, writing the replies to s_server's standard input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/frame.h"
#include "core/hartip_v2.h"
#include "hartsim/frame_responder.h"
#include "link/hartip/transport.h"
#include "platform/clock.h"
#include "simulated_instruments/instrument.h"
#include "tests/secure/channel_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/loopback_sockets.h"
#include "tests/support/needs.h"

namespace hart {
namespace {

// Fills the buffer from as many reads as it takes. The deadline is set once for the whole count,
// so bytes trickling in do not extend it. On false, the front of the buffer may already have been
// written.
bool ReadExactly(int fd, uint8_t* into, size_t count) {
  size_t got = 0;
  const int64_t endMs = test::NowMs() + test::kTimeoutMs;
  while (got < count) {
    const long n =
        test::Child::ReadSome(fd, reinterpret_cast<char*>(into + got), count - got, endMs);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// Reports no key at any time, so nothing from a keyboard can cut the connection or the transaction
// short.
struct NoKeys final : TransactWatch {
  bool KeyWaiting() override { return false; }
};

// Three parties run at once: the client on the test's own thread, the relay between the client and
// s_server, and the instrument thread on s_server's standard input and output. The flag `stop`
// ends both helper threads.
TEST(ForeignServerTest, TheClientsSecureSessionThroughOpensslsServer) {
  HART_SKIP_WITHOUT("loopback openssl");
  uint16_t tlsPort = 0;
  close(test::ListenLoopback(tlsPort));  // a free port for s_server
  // The exec makes openssl take the shell's place, so the signal sent to Pid() at the end reaches
  // s_server itself. Standard output must carry nothing but decrypted bytes, since the instrument
  // thread parses it as HART-IP messages; hence -quiet.
  test::Child server({"/bin/sh", "-c",
                      std::string("exec openssl s_server -quiet -nocert -naccept 1 -accept "
                                  "127.0.0.1:") +
                          std::to_string(tlsPort) + " -psk " + testing::kKeyHex +
                          " -psk_identity " + testing::kIdentity + " 2>/dev/null"},
                     false, true);
  ASSERT_TRUE(server.Started());

  uint16_t relayPort = 0;
  const int listener = test::ListenLoopback(relayPort);
  std::atomic<bool> stop{false};
  std::atomic<bool> initiateAnswered{false};
  std::thread relay([&] {
    const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    uint8_t initiate[hartip::kHeaderSize + hartip::kSessionInitiateBodySize];
    // Anything but a whole version 2 initiate ends the relay with initiateAnswered still false,
    // which the test reports at its end.
    if (!ReadExactly(client, initiate, sizeof initiate) || initiate[0] != hartip::kVersion2) {
      close(client);
      return;
    }
    hartip::Header h;
    h.type = hartip::MessageType::kResponse;
    h.id = hartip::MessageId::kSessionInitiate;
    // The sequence number is sent high byte first, so bytes 0x01 0x02 give 258. It is echoed
    // because the client matches an answer to its request by this number.
    h.sequence = static_cast<uint16_t>((initiate[4] << 8) | initiate[5]);
    uint8_t body[hartip::kSessionInitiateBodySize];
    hartip::EncodeSessionInitiate(hartip::SessionInitiate{hartip::kPrimaryMaster, 60'000}, body);
    const std::vector<uint8_t> answer = hartip::EncodeMessageV2(h, body, sizeof body);
    int tls = -1;
    // s_server may still be starting, so the connection is tried up to 100 times with 20 ms
    // between, about two seconds in all. The client gets its answer only after this succeeds, so
    // it does not start TLS towards a server that cannot be reached.
    for (int k = 0; k < 100 && tls < 0; ++k) {
      tls = test::ConnectLoopbackPort(tlsPort);
      if (tls < 0) usleep(20'000);
    }
    if (tls < 0 ||
        write(client, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) {
      close(client);
      return;
    }
    initiateAnswered = true;
    uint8_t bytes[4096];
    while (!stop) {
      pollfd fds[] = {{client, POLLIN, 0}, {tls, POLLIN, 0}};
      // The 50 ms limit lets the loop notice `stop` while both sides are silent.
      if (poll(fds, 2, 50) <= 0) continue;
      bool over = false;
      for (int k = 0; k < 2 && !over; ++k) {
        // What is read from one side goes to the other, fds[1 - k]. A hang-up or error also sets
        // revents, and the read then shows it; an ended read or a short write finishes the relay
        // for both sides.
        if (fds[k].revents == 0) continue;
        const ssize_t n = read(fds[k].fd, bytes, sizeof bytes);
        over = n <= 0 || write(fds[1 - k].fd, bytes, static_cast<size_t>(n)) != n;
      }
      if (over) break;
    }
    close(client);
    close(tls);
  });

  // The loop behind s_server: each request s_server hands out is answered.
  auto loop = std::make_shared<sim::InstrumentLoop>();
  loop->Add(sim::InstrumentConfig{});
  sim::LoopResponder responder(loop);
  std::thread instrument([&] {
    // The decrypted output is a plain byte stream, so one read may bring part of a message or
    // several; bytes wait here until they can be parsed.
    std::vector<uint8_t> pending;
    char buffer[1024];
    while (!stop) {
      const long n = server.ReadSome(buffer, sizeof buffer, test::NowMs() + 50);
      // Zero means the output has ended. A negative result, such as nothing arriving within 50 ms,
      // goes round again to look at `stop`.
      if (n == 0) return;
      if (n > 0) pending.insert(pending.end(), buffer, buffer + n);
      while (pending.size() >= hartip::kHeaderSize) {
        hartip::Header h;
        if (hartip::ParseHeaderV2(pending.data(), pending.size(), h) != hartip::HeaderCheck::kOk) {
          break;
        }
        std::vector<uint8_t> reply;
        uint32_t turnaroundUs = 0;
        // Copying the request's header keeps its id and sequence number, which the client needs to
        // recognise the answer.
        hartip::Header answer = h;
        answer.type = hartip::MessageType::kResponse;
        // Only a Token-Passing PDU reaches the instruments; other requests are answered with an
        // empty body. byteCount includes the header, so with its 8 bytes a count of 13 hands on 5.
        // The turnaround time is not waited out.
        if (h.id == hartip::MessageId::kTokenPassingPdu) {
          responder.Answer(pending.data() + hartip::kHeaderSize, h.byteCount - hartip::kHeaderSize,
                           0, reply, turnaroundUs);
        }
        pending.erase(pending.begin(), pending.begin() + h.byteCount);
        const std::vector<uint8_t> message =
            hartip::EncodeMessageV2(answer, reply.data(), reply.size());
        // s_server encrypts what arrives on its standard input and sends it to the client.
        server.WriteInput(std::string(message.begin(), message.end()));
      }
    }
  });

  // Real time, because s_server is a separate process that virtual time would not govern.
  RealClock clock;
  auto dialer = MakePosixDialer(clock);
  HartIpAddress address;
  address.host = "127.0.0.1";
  address.port = relayPort;
  HartIpOptions options;
  std::string why;
  ASSERT_TRUE(
      secure::MakeContexts(secure::Role::kClient, testing::Key(), options.tls, options.dtls, why))
      << why;
  NoKeys watch;
  bool replied = false;
  std::string security;
  {
    HartIpTransport client(address, *dialer, clock, options);
    if (client.Connect(watch)) {
      security = client.Security();
      uint8_t frame[16];
      const size_t length = BuildShortRequest(frame, sizeof frame, 5, 0, 0, nullptr, 0);
      // After the two preambles, data[2] is the delimiter, 0x06 for a short-address reply, data[3]
      // the address and data[4] the command. Asking for more than 5 characters makes sure these
      // were received before they are compared.
      const Received got = client.Transact(frame, static_cast<uint8_t>(length), watch);
      // Two preambles, then the reply frame to command 0.
      replied = !LinkNoUsableReply(got.link) && got.Characters() > 5 && got.data[2] == 0x06 &&
                got.data[4] == 0;
    } else {
      why = client.Problem();
    }
    // Closed while the relay and instrument threads still run, so that whatever the client sends
    // in closing can still pass.
    client.Close();
  }
  // Both threads must be joined before the input and the listener are closed, since they use them.
  stop = true;
  relay.join();
  instrument.join();
  server.CloseInput();
  kill(server.Pid(), SIGTERM);
  server.Wait();
  close(listener);
  EXPECT_TRUE(initiateAnswered);
  // rfind with position 0 matches only at the start, so text after the cipher suite is allowed. If
  // the connection failed, `security` is empty and this fails, printing the client's problem.
  EXPECT_EQ(security.rfind("TLS 1.3, TLS_AES_128_GCM_SHA256", 0), 0u) << security << why;
  EXPECT_TRUE(replied) << why;
}

}  // namespace
}  // namespace hart
