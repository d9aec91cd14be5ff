/*
 * Runs the simulated instruments' server until stop_ is set, sleeping in ppoll until a socket is
 * ready or the next reply is due, then servicing it.
 */
#include "bench/bench_support.h"

#include <poll.h>
#include <time.h>

namespace hart::bench {

void ServerThread::Run(const std::vector<sim::InstrumentConfig>& instruments, bool ioSystem,
                       std::promise<uint16_t>& opened) {
  RealClock clock;
  auto loop = std::make_shared<sim::InstrumentLoop>();
  for (const sim::InstrumentConfig& config : instruments) loop->Add(config);
  sim::HartIpServerOptions options;
  options.ioSystem = ioSystem;
  std::string why;
  std::unique_ptr<sim::HartIpServer> server = sim::HartIpServer::Open(options, loop, clock, why);
  // Fulfilled with 0 on failure too, because the constructor blocks in get() until a value
  // arrives.
  opened.set_value(server ? server->Port() : 0);
  if (!server) return;
  while (!stop_) {
    // The wake pipe is polled beside the sockets so that the destructor's byte cuts short a wait
    // of up to a second.
    std::vector<pollfd> fds{pollfd{wake_[0], POLLIN, 0}};
    server->AppendPollFds(fds);
    const uint64_t dueUs = server->NextDueUs();
    const uint64_t nowUs = clock.NowUs();
    // To the microsecond: a reply is due its instrument's turnaround after
    // the request, and a millisecond's rounding would show as overhead.
    uint64_t waitUs = 1'000'000;
    if (dueUs != sim::HartIpServer::kNever) waitUs = dueUs <= nowUs ? 0 : dueUs - nowUs;
    const timespec timeout{static_cast<time_t>(waitUs / 1'000'000),
                           static_cast<long>(waitUs % 1'000'000) * 1000};
    ppoll(fds.data(), fds.size(), &timeout, nullptr);
    server->Service();
    // This clock id reads the calling thread's own time, so the loop publishes it for CpuNs() to
    // read from another thread.
    cpuNs_ = NowNs(CLOCK_THREAD_CPUTIME_ID);
  }
}

}  // namespace hart::bench
