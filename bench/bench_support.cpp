#include "bench/bench_support.h"

#include <poll.h>
#include <time.h>

#include <cstdio>
#include <cstring>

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
  opened.set_value(server ? server->Port() : 0);
  if (!server) return;
  while (!stop_) {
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
    cpuNs_ = NowNs(CLOCK_THREAD_CPUTIME_ID);
  }
}

long ProcCpuTicks(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return -1;
  char buffer[1024] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
  std::fclose(f);
  const char* close = std::strrchr(buffer, ')');
  if (close == nullptr || n == 0) return -1;
  // Fields after the command: state is field 3, utime 14, stime 15.
  long utime = 0, stime = 0;
  const char* p = close + 2;
  for (int field = 3; field < 14 && p != nullptr; ++field) p = std::strchr(p, ' ') + 1;
  if (std::sscanf(p, "%ld %ld", &utime, &stime) != 2) return -1;
  return utime + stime;
}

}  // namespace hart::bench
