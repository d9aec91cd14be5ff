// Command 3 exchanges over HART-IP against the simulator's server on
// loopback, in real time, per transport: how long each takes beyond the
// simulated instrument's turnaround (the overhead of the client, the
// server, the sockets and the kernel), and the CPU both sides use.
//
// The server runs on a thread of its own, as hartsim runs it; the
// instrument answers after exactly kTurnaroundUs, so everything beyond that
// is overhead. The exit status is non-zero when any exchange failed.
//
// Usage: hartip_bench [exchanges-per-transport]   (default 2000)
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "link/exchange.h"
#include "link/hartip/net_socket.h"
#include "link/hartip/transport.h"
#include "platform/clock.h"
#include "simulated_instruments/instrument.h"

namespace {

constexpr uint32_t kTurnaroundUs = 2'000;
constexpr uint8_t kReplyCapacity = 24;

using hart::bench::NowNs;

// Takes the values by copy, so sorting leaves the caller's order alone. The rank is truncated, not
// interpolated: for 2000 values and p 0.99, 0.99 * 1999 = 1979.01 picks index 1979. An empty set
// gives 0.
double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1)));
  return values[at];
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
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  int exchanges = 2000;
  // Text that is not a number reads as 0 and so becomes 10, which also keeps the per-exchange
  // divisions away from zero.
  if (argc > 1) exchanges = std::max(10, std::atoi(argv[1]));
  std::printf(
      "hartip_bench: command 3 through the exchange over HART-IP to the simulator's\n"
      "server on 127.0.0.1 (its own thread), an instrument answering after exactly\n"
      "%u us; what each exchange takes beyond that is the overhead.\n\n",
      kTurnaroundUs);
  int failures = 0;
  // UDP is still measured when TCP fails; either failure makes the exit status 1.
  for (const bool udp : {false, true}) {
    std::printf("%s:\n", udp ? "UDP" : "TCP");
    failures += RunTransport(udp, exchanges);
    std::printf("\n");
  }
  return failures == 0 ? 0 : 1;
}
