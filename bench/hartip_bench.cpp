// Command 3 exchanges over HART-IP against the simulator's server on
// loopback, in real time, per transport: how long each takes beyond the
// simulated instrument's turnaround (the overhead of the client, the
// server, the sockets and the kernel), and the CPU both sides use.
//
// The server runs on a thread of its own, as hartsim runs it; the
// instrument answers after exactly kTurnaroundUs, so everything beyond that
// is overhead. Beside it, in the same run against the same server, a
// minimal blocking client (a socket, send and a blocking recv, nothing
// judged) does the same exchanges: what it takes is the floor of the
// sockets, the kernel and the server, and the client's exchange should take
// no more than 1.1 times as long. The exit status is non-zero when any
// exchange failed.
//
// Usage: hartip_bench [exchanges-per-transport]   (default 2000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "core/frame.h"
#include "link/exchange.h"
#include "link/hartip/net_socket.h"
#include "link/hartip/transport.h"
#include "platform/clock.h"
#include "simulated_instruments/instrument.h"

namespace {

constexpr uint32_t kTurnaroundUs = 2'000;
constexpr uint8_t kReplyCapacity = 24;

using hart::bench::NowNs;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1)));
  return values[at];
}

// The minimal client: a blocking socket, a Session Initiate, then command 3
// in a Token-Passing PDU and one blocking recv for its answer, `exchanges`
// times. The mean exchange in microseconds; negative when one failed.
double MinimalClient(const hart::bench::ServerThread& server, bool udp,
                     const hart::sim::InstrumentConfig& instrument, int exchanges) {
  const int fd = socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(server.Port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int one = 1;
  if (!udp) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Over UDP the session answers from a port of its own: the socket is
  // connected to it once it is known.
  if (!udp && connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  uint8_t in[512];
  auto header = [](uint8_t* m, uint8_t id, uint16_t sequence, uint16_t count) {
    m[0] = 1;  // version
    m[1] = 0;  // request
    m[2] = id;
    m[3] = 0;
    m[4] = static_cast<uint8_t>(sequence >> 8);
    m[5] = static_cast<uint8_t>(sequence);
    m[6] = static_cast<uint8_t>(count >> 8);
    m[7] = static_cast<uint8_t>(count);
  };
  // Session Initiate: primary master, 60 s.
  uint8_t initiate[13] = {};
  header(initiate, 0, 1, sizeof initiate);
  initiate[8] = 1;
  initiate[11] = 0xEA;
  initiate[12] = 0x60;
  if (sendto(fd, initiate, sizeof initiate, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) !=
      static_cast<ssize_t>(sizeof initiate)) {
    close(fd);
    return -1;
  }
  sockaddr_in from{};
  socklen_t fromLength = sizeof from;
  if (recvfrom(fd, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLength) < 8) {
    close(fd);
    return -1;
  }
  if (udp) connect(fd, reinterpret_cast<const sockaddr*>(&from), fromLength);
  uint8_t address[hart::kLongAddressSize] = {
      static_cast<uint8_t>(0x80 | (instrument.manufacturerId & 0x3F)), instrument.deviceType,
      instrument.deviceId[0], instrument.deviceId[1], instrument.deviceId[2]};
  uint8_t frame[32];
  const size_t frameLength = hart::BuildLongRequest(frame, sizeof frame, 0, address, 3, nullptr, 0);
  uint8_t request[64];
  const uint16_t count = static_cast<uint16_t>(8 + frameLength);
  std::copy(frame, frame + frameLength, request + 8);
  uint64_t totalNs = 0;
  for (int k = 0; k < exchanges; ++k) {
    header(request, 3, static_cast<uint16_t>(k + 2), count);
    const uint64_t startNs = NowNs(CLOCK_MONOTONIC);
    if (send(fd, request, count, 0) != count || recv(fd, in, sizeof in, 0) < 8 || in[3] != 0) {
      close(fd);
      return -1;
    }
    totalNs += NowNs(CLOCK_MONOTONIC) - startNs;
  }
  close(fd);
  return static_cast<double>(totalNs) / 1000.0 / exchanges;
}

int RunTransport(bool udp, int exchanges) {
  hart::sim::InstrumentConfig instrument;
  instrument.turnaroundUs = kTurnaroundUs;
  instrument.turnaroundJitterUs = 0;
  instrument.pvAmplitude = 0;
  hart::bench::ServerThread server({instrument});
  if (server.Port() == 0) {
    std::printf("  the server does not open\n");
    return 1;
  }
  hart::RealClock clock;
  hart::bench::ServerClient client(server, udp, clock);
  hart::Transport& transport = *client.transport;
  hart::bench::KeptProblem display;
  if (!transport.Connect(display)) {
    std::printf("  no session: %s\n", display.Problem().c_str());
    return 1;
  }
  hart::DeviceIdentity device{};
  device.preambleCount = instrument.preamblesRequired;
  device.manufacturerId = instrument.manufacturerId;
  device.deviceType = instrument.deviceType;
  std::copy(instrument.deviceId, instrument.deviceId + 3, device.deviceId);
  const hart::LinkContext link{transport, display};
  uint8_t reply[kReplyCapacity];

  std::vector<double> overheadUs;
  int failed = 0;
  const uint64_t serverCpu0 = server.CpuNs();
  const uint64_t cpu0 = NowNs(CLOCK_THREAD_CPUTIME_ID);
  const uint64_t wall0 = NowNs(CLOCK_MONOTONIC);
  for (int k = 0; k < exchanges; ++k) {
    const uint64_t startNs = NowNs(CLOCK_MONOTONIC);
    const uint16_t r =
        hart::ExchangeCommand(link, nullptr, 0, reply, kReplyCapacity, device, 3).Value();
    const uint64_t tookNs = NowNs(CLOCK_MONOTONIC) - startNs;
    if (r != kReplyCapacity * 256 || display.LastAttempt() != 1) {
      ++failed;
      continue;
    }
    overheadUs.push_back(static_cast<double>(tookNs) / 1000.0 - kTurnaroundUs);
  }
  const uint64_t cpuNs = NowNs(CLOCK_THREAD_CPUTIME_ID) - cpu0;
  const uint64_t wallNs = NowNs(CLOCK_MONOTONIC) - wall0;
  const uint64_t serverCpuNs = server.CpuNs() - serverCpu0;
  transport.Close();
  const double minimalUs = MinimalClient(server, udp, instrument, exchanges);

  double sum = 0;
  for (double us : overheadUs) sum += us;
  const double n = static_cast<double>(std::max<size_t>(overheadUs.size(), 1));
  std::printf("  %d exchanges (%d failed or retried)\n", exchanges, failed);
  std::printf("  beyond the %u us turnaround: mean %.1f us, median %.1f, 99th %.1f, max %.1f\n",
              kTurnaroundUs, sum / n, Percentile(overheadUs, 0.5), Percentile(overheadUs, 0.99),
              Percentile(overheadUs, 1.0));
  std::printf("  CPU per exchange: master %.1f us, server %.1f us; master %.2f %% of %.2f s wall\n",
              static_cast<double>(cpuNs) / 1000.0 / exchanges,
              static_cast<double>(serverCpuNs) / 1000.0 / exchanges,
              100.0 * static_cast<double>(cpuNs) / static_cast<double>(wallNs),
              static_cast<double>(wallNs) / 1e9);
  const double oursUs = sum / n + kTurnaroundUs;
  std::printf(
      "  beside a minimal blocking client: %.1f us an exchange (%.1f beyond the turnaround), "
      "ours %.1f us (%.3f times)\n",
      minimalUs, minimalUs - kTurnaroundUs, oursUs, minimalUs > 0 ? oursUs / minimalUs : 0.0);
  return failed == 0 && minimalUs > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int exchanges = 2000;
  if (argc > 1) exchanges = std::max(10, std::atoi(argv[1]));
  std::printf(
      "hartip_bench: command 3 through the exchange over HART-IP to the simulator's\n"
      "server on 127.0.0.1 (its own thread), an instrument answering after exactly\n"
      "%u us; what each exchange takes beyond that is the overhead.\n\n",
      kTurnaroundUs);
  int failures = 0;
  for (const bool udp : {false, true}) {
    std::printf("%s:\n", udp ? "UDP" : "TCP");
    failures += RunTransport(udp, exchanges);
    std::printf("\n");
  }
  return failures == 0 ? 0 : 1;
}
