// What a secure session costs, on the loopback in real time, both ends in
// this process (the CPU time counted is theirs together):
//   - the set-up: the handshake of TLS 1.2, TLS 1.3 and DTLS 1.2 with a
//     pre-shared key, its median and 90th percentile, and the CPU it takes;
//   - a HART-IP exchange's worth of traffic (a 13-byte request, a 40-byte
//     reply) over plain TCP, TLS 1.2, TLS 1.3 and DTLS 1.2: the CPU per
//     round trip, and its ratio to plain TCP;
//   - a HART-IP session's whole set-up, the HART-IP client to hartsim's
//     server on a thread of its own (connect, Session Initiate in the
//     clear, the handshake): plain and secure, over TCP and UDP.
//   secure_bench [--handshakes N] [--exchanges N] [--sessions N]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "hartsim/hartip_server.h"
#include "link/hartip/transport.h"
#include "platform/clock.h"
#include "secure/psk_key.h"
#include "secure/secure_channel.h"

namespace hart::bench {
namespace {

using secure::Channel;

// Both ends of one connection. Both descriptors start at -1, so closing one that was not opened
// merely fails. The destructor closes both, so a Pair is passed around in a unique_ptr: a copy
// would close the same descriptors twice.
struct Pair {
  int near = -1;
  int far = -1;
  ~Pair() {
    close(near);
    close(far);
  }
};

// Reads the flags first and adds to them, so the descriptor's other flags survive.
void NonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Connected sockets on 127.0.0.1, as the client and server have them.
std::unique_ptr<Pair> Connected(bool udp) {
  // The address is loopback with port 0, which makes the kernel pick a free port at bind.
  // getsockname then reads back the port chosen, so that the other end can connect to it.
  auto p = std::make_unique<Pair>();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  if (udp) {
    sockaddr_in b = a;
    socklen_t lb = sizeof b;
    p->near = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    p->far = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bind(p->near, reinterpret_cast<sockaddr*>(&a), length);
    bind(p->far, reinterpret_cast<sockaddr*>(&b), lb);
    getsockname(p->near, reinterpret_cast<sockaddr*>(&a), &length);
    getsockname(p->far, reinterpret_cast<sockaddr*>(&b), &lb);
    // Each UDP socket is connected to the other's bound address. After that plain sends and reads
    // need no address, and the kernel drops datagrams from other senders.
    connect(p->near, reinterpret_cast<sockaddr*>(&b), lb);
    connect(p->far, reinterpret_cast<sockaddr*>(&a), length);
  } else {
    // One thread can play both sides here: the kernel completes the connection into the listener's
    // backlog, so the blocking connect returns before accept4 is called. The listener is closed
    // once it has yielded its one connection.
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bind(listener, reinterpret_cast<sockaddr*>(&a), length);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    p->near = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connect(p->near, reinterpret_cast<sockaddr*>(&a), length);
    p->far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    close(listener);
    const int on = 1;
    // Without this, Nagle's algorithm could hold back a small message while earlier data is
    // unacknowledged.
    setsockopt(p->near, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    setsockopt(p->far, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  // Set only now because connect and accept4 above rely on blocking. From here on one thread
  // drives both ends, and a blocking read at one end would stop it from running the other.
  NonBlocking(p->near);
  NonBlocking(p->far);
  return p;
}

// One row of the measurements: the label printed, and the protocol and version both ends are held
// to. The protocol also picks the sockets, UDP for DTLS and TCP otherwise.
struct Variant {
  const char* name;
  secure::Protocol protocol;
  secure::TlsVersion version;
};

// Returns null after printing the reason when the context cannot be made.
std::shared_ptr<secure::Context> MakeContext(const Variant& v, secure::Role role,
                                             std::shared_ptr<const secure::PskKey> key) {
  secure::Settings s;
  s.protocol = v.protocol;
  s.role = role;
  // Equal bounds leave nothing to negotiate, so each row measures exactly the version it names.
  s.lowest = s.highest = v.version;
  std::string why;
  auto context = secure::Context::Make(s, std::move(key), why);
  if (!context) std::fprintf(stderr, "secure_bench: %s\n", why.c_str());
  return context;
}

// Both ends' handshakes to their end, stepped in turn; false when either
// failed.
bool HandshakeBoth(Channel& client, Channel& server) {
  // Each round steps both ends once, then sleeps until one of the sockets is ready for what its
  // end wants, or for 10 ms at most. Both must report done in the same round. The cap of 10,000
  // rounds bounds the waiting to about 100 s (10,000 x 10 ms), after which the handshake counts as
  // failed.
  for (int round = 0; round < 10'000; ++round) {
    const Channel::Step a = client.Handshake();
    const Channel::Step b = server.Handshake();
    if (a == Channel::Step::kDone && b == Channel::Step::kDone) return true;
    if (a == Channel::Step::kFailed || b == Channel::Step::kFailed) return false;
    pollfd fds[] = {{client.Fd(), client.WantedEvents(), 0},
                    {server.Fd(), server.WantedEvents(), 0}};
    poll(fds, 2, 10);
  }
  return false;
}

// Moves `count` bytes from `from` to `to`: written, then read until all
// came.
bool Carry(Channel& from, Channel& to, const uint8_t* bytes, size_t count) {
  size_t written = 0;
  while (written < count) {
    // Reset before each call so that a write that took nothing adds nothing. A partial write moves
    // the start forward, and the next call sends the rest.
    size_t n = 0;
    if (from.Write(bytes + written, count - written, n) == Channel::Step::kFailed) return false;
    written += n;
  }
  size_t got = 0;
  uint8_t room[512];
  // The bytes may come in several pieces, so this counts up to the total. The contents are not
  // compared, and each read overwrites the last.
  while (got < count) {
    size_t n = 0;
    const Channel::Step step = to.Read(room, sizeof room, n);
    if (step == Channel::Step::kDone) {
      got += n;
      continue;
    }
    if (step != Channel::Step::kWantRead) return false;
    // Nothing to read yet. The 100 ms bounds one sleep, not the transfer: the loop simply reads
    // again afterwards.
    pollfd p{to.Fd(), POLLIN, 0};
    poll(&p, 1, 100);
  }
  return true;
}

// The baseline for Carry: the same write-then-read pattern straight on the sockets. The send must
// take the whole message in one call, and MSG_NOSIGNAL turns a closed peer into an error return
// instead of a SIGPIPE that would end the process.
bool CarryPlain(int from, int to, const uint8_t* bytes, size_t count) {
  if (send(from, bytes, count, MSG_NOSIGNAL) != static_cast<ssize_t>(count)) return false;
  size_t got = 0;
  uint8_t room[512];
  while (got < count) {
    const ssize_t n = recv(to, room, sizeof room, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    pollfd p{to, POLLIN, 0};
    poll(&p, 1, 100);
  }
  return true;
}

// Takes its own copy, so sorting leaves the caller's list in order. The index is rounded down,
// without interpolation: for 300 values and p = 0.9, 0.9 x 299 = 269.1 gives index 269, the 270th
// smallest. An empty list gives 0.
uint64_t Percentile(std::vector<uint64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(p * static_cast<double>(values.size() - 1))];
}

// hartsim's server on a thread of its own, in real time.
class ServerThread {
 public:
  // A null key gives a plain server. When the contexts or the server cannot be made, no thread
  // starts, Port() gives 0 and whyNot holds the reason; callers test the port.
  ServerThread(std::shared_ptr<const secure::PskKey> key, std::string& whyNot) {
    sim::HartIpServerOptions options;
    options.maxSessions = 64;
    if (key &&
        !secure::MakeContexts(secure::Role::kServer, key, options.tls, options.dtls, whyNot)) {
      return;
    }
    auto loop = std::make_shared<sim::InstrumentLoop>();
    loop->Add(sim::InstrumentConfig{});
    server_ = sim::HartIpServer::Open(options, loop, clock_, whyNot);
    if (server_) thread_ = std::thread([this] { Run(); });
  }
  ~ServerThread() {
    // The flag must be set before the join, or Run would never leave its loop. Run sleeps at most
    // 20 ms at a time, so it notices soon. The join also comes before the members are destroyed,
    // since Run uses them.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint16_t Port() const { return server_ ? server_->Port() : 0; }

 private:
  void Run() {
    std::vector<pollfd> fds;
    while (!stop_) {
      // AppendPollFds adds to the list, so the last pass's entries have to go first.
      fds.clear();
      server_->AppendPollFds(fds);
      const uint64_t nowUs = clock_.NowUs();
      // Sleeps until the server's next timed work, but 20 ms at most so that stop_ is looked at.
      // Work due in 5 ms gives waitUs = 5,000 and a timeout of 0 s and 5,000,000 ns; overdue work
      // gives 0, and ppoll returns at once.
      const uint64_t dueUs = std::min(server_->NextDueUs(), nowUs + 20'000);
      const uint64_t waitUs = dueUs > nowUs ? dueUs - nowUs : 0;
      const timespec timeout{static_cast<time_t>(waitUs / 1'000'000),
                             static_cast<long>(waitUs % 1'000'000) * 1000};
      ppoll(fds.data(), fds.size(), &timeout, nullptr);
      // Runs after a timeout too, not just when a socket is ready, so that timed work gets done.
      server_->Service(fds);
    }
  }
  RealClock clock_;
  std::unique_ptr<sim::HartIpServer> server_;
  std::thread thread_;
  // Atomic because the destructor writes it while Run reads it on the other thread. Though
  // declared after thread_, it is initialised in time: the constructor starts the thread from its
  // body, when the members are ready.
  std::atomic<bool> stop_{false};
};

// Connect requires a watch; this one reports that no key is waiting.
struct NoKeys final : TransactWatch {
  bool KeyWaiting() override { return false; }
};

// Sessions opened and closed one after another; false when one failed.
bool SessionSetUps(std::shared_ptr<const secure::PskKey> key, bool udp, int sessions) {
  // With a null key both ends stay plain; with a key both get contexts made from it. Prints one
  // row of the last table.
  std::string why;
  ServerThread server(key, why);
  if (server.Port() == 0) {
    std::fprintf(stderr, "secure_bench: no server: %s\n", why.c_str());
    return false;
  }
  RealClock clock;
  auto dialer = MakePosixDialer(clock);
  HartIpAddress address;
  address.host = "127.0.0.1";
  address.port = server.Port();
  address.udp = udp;
  HartIpOptions options;
  if (key && !secure::MakeContexts(secure::Role::kClient, key, options.tls, options.dtls, why)) {
    return false;
  }
  std::vector<uint64_t> wallNs;
  std::string security;
  NoKeys watch;
  // The process clock counts the server's thread along with the client's. It spans the whole loop,
  // so Close is in the CPU figure, while the wall time of a session stops as soon as Connect
  // returns.
  const uint64_t cpu0 = NowNs(CLOCK_PROCESS_CPUTIME_ID);
  for (int i = 0; i < sessions; ++i) {
    HartIpTransport client(address, *dialer, clock, options);
    const uint64_t t0 = NowNs(CLOCK_MONOTONIC);
    if (!client.Connect(watch)) {
      std::fprintf(stderr, "secure_bench: no session: %s\n", client.Problem().c_str());
      return false;
    }
    wallNs.push_back(NowNs(CLOCK_MONOTONIC) - t0);
    security = client.Security();
    client.Close();
  }
  const double cpuUs =
      static_cast<double>(NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1000.0 / sessions;
  const std::string name = std::string(udp ? "UDP" : "TCP") + (key ? ", " + security : "");
  std::printf("  %-40s %12.0f %12.0f %14.0f\n", name.c_str(),
              static_cast<double>(Percentile(wallNs, 0.5)) / 1000.0,
              static_cast<double>(Percentile(wallNs, 0.9)) / 1000.0, cpuUs);
  return true;
}

}  // namespace
}  // namespace hart::bench

int main(int argc, char** argv) {
  using namespace hart::bench;
  using hart::secure::Protocol;
  using hart::secure::Role;
  using hart::secure::TlsVersion;
  int handshakes = 300;
  int exchanges = 20'000;
  int sessions = 200;
  // Options come in name and value pairs. An unknown name is skipped with its value, and a last
  // name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--handshakes") == 0) handshakes = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--exchanges") == 0) exchanges = std::atoi(argv[i + 1]);
    // At least 1, because SessionSetUps divides by the count.
    if (std::strcmp(argv[i], "--sessions") == 0) sessions = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string line = "bench:00112233445566778899aabbccddeeff";
  // One key shared by the contexts of both ends: a pre-shared-key handshake succeeds only if they
  // hold the same one.
  auto key = std::make_shared<hart::secure::PskKey>();
  std::string why;
  if (!hart::secure::PskKey::FromLine(line.data(), line.size(), *key, why)) {
    std::fprintf(stderr, "secure_bench: %s\n", why.c_str());
    return 1;
  }
  const Variant variants[] = {
      {"TLS 1.2", Protocol::kTls, TlsVersion::k12},
      {"TLS 1.3", Protocol::kTls, TlsVersion::k13},
      {"DTLS 1.2", Protocol::kDtls, TlsVersion::k12},
  };

  std::printf(
      "Secure session set-up on the loopback, %d handshakes each, both ends in one "
      "thread:\n",
      handshakes);
  std::printf("  %-9s %-32s %12s %12s %14s\n", "", "suite", "median us", "p90 us", "CPU us/setup");
  for (const Variant& v : variants) {
    // Made once per variant and reused by its handshakes, so building them stays outside the times
    // below.
    auto clientContext = MakeContext(v, Role::kClient, key);
    auto serverContext = MakeContext(v, Role::kServer, key);
    if (!clientContext || !serverContext) return 1;
    std::vector<uint64_t> wallNs;
    std::string suite;
    const uint64_t cpu0 = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < handshakes; ++i) {
      auto pair = Connected(v.protocol == Protocol::kDtls);
      // The wall time starts with the sockets already connected, so it covers opening the channels
      // and the handshake. The CPU figure is wider: its clock started before the loop and also
      // takes in making and closing the sockets.
      const uint64_t t0 = NowNs(CLOCK_MONOTONIC);
      auto client = Channel::Open(clientContext, pair->near, why);
      auto server = Channel::Open(serverContext, pair->far, why);
      if (!client || !server || !HandshakeBoth(*client, *server)) {
        std::fprintf(stderr, "secure_bench: %s handshake failed: %s\n", v.name,
                     client ? client->Problem().c_str() : why.c_str());
        return 1;
      }
      wallNs.push_back(NowNs(CLOCK_MONOTONIC) - t0);
      suite = client->SuiteName();
    }
    const double cpuUs =
        static_cast<double>(NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1000.0 / handshakes;
    std::printf("  %-9s %-32s %12.0f %12.0f %14.0f\n", v.name, suite.c_str(),
                static_cast<double>(Percentile(wallNs, 0.5)) / 1000.0,
                static_cast<double>(Percentile(wallNs, 0.9)) / 1000.0, cpuUs);
  }

  std::printf("\nA HART-IP exchange's traffic (13-byte request, 40-byte reply), %d round trips:\n",
              exchanges);
  std::printf("  %-9s %16s %12s\n", "", "CPU us/exchange", "vs plain");
  const std::vector<uint8_t> request(13, 0x02), reply(40, 0x06);
  double plainUs = 0;
  {
    // Plain TCP runs first because its result is the divisor for the ratios of the secure rows.
    auto pair = Connected(false);
    const uint64_t cpu0 = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < exchanges; ++i) {
      if (!CarryPlain(pair->near, pair->far, request.data(), request.size()) ||
          !CarryPlain(pair->far, pair->near, reply.data(), reply.size())) {
        return 1;
      }
    }
    // Nanoseconds to microseconds, then per round trip: 400,000,000 ns over 20,000 exchanges is
    // 20.00 us.
    plainUs = static_cast<double>(NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1000.0 / exchanges;
    std::printf("  %-9s %16.2f %12s\n", "TCP", plainUs, "1.00");
  }
  for (const Variant& v : variants) {
    auto pair = Connected(v.protocol == Protocol::kDtls);
    auto client = Channel::Open(MakeContext(v, Role::kClient, key), pair->near, why);
    auto server = Channel::Open(MakeContext(v, Role::kServer, key), pair->far, why);
    if (!client || !server || !HandshakeBoth(*client, *server)) return 1;
    // Read after the handshake, so the set-up does not count towards the cost of an exchange.
    const uint64_t cpu0 = NowNs(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < exchanges; ++i) {
      if (!Carry(*client, *server, request.data(), request.size()) ||
          !Carry(*server, *client, reply.data(), reply.size())) {
        std::fprintf(stderr, "secure_bench: %s exchange failed\n", v.name);
        return 1;
      }
    }
    const double us =
        static_cast<double>(NowNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0) / 1000.0 / exchanges;
    std::printf("  %-9s %16.2f %12.2f\n", v.name, us, us / plainUs);
  }

  std::printf(
      "\nA HART-IP session's set-up, the client to hartsim's server (connect, Session Initiate,\n"
      "handshake), %d sessions each; CPU of both ends:\n",
      sessions);
  std::printf("  %-40s %12s %12s %14s\n", "", "median us", "p90 us", "CPU us/session");
  // TCP first, then UDP, each plain and then secure, so that each secure row stands right below
  // the plain row it compares with. The first failure ends the program with status 1.
  for (const bool udp : {false, true}) {
    if (!SessionSetUps(nullptr, udp, sessions) || !SessionSetUps(key, udp, sessions)) return 1;
  }
  return 0;
}
