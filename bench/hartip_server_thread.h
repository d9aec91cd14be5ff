// The simulator's HART-IP server on a thread of its own, in real time, for
// the benchmarks: it polls its sockets until the next thing falls due, as
// hartsim does, while the master runs in the main thread.
#pragma once

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "sim/hartip_server.h"
#include "sim/instrument.h"

namespace hart::bench {

class ServerThread {
 public:
  explicit ServerThread(std::vector<sim::InstrumentConfig> instruments, bool ioSystem = false) {
    if (pipe(wake_) != 0) return;
    std::promise<uint16_t> opened;
    port_ = opened.get_future();
    thread_ = std::thread([this, instruments, ioSystem, p = std::move(opened)]() mutable {
      Run(instruments, ioSystem, p);
    });
    portNumber_ = port_.get();
  }
  ~ServerThread() {
    stop_ = true;
    if (wake_[1] >= 0) {
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }
  ServerThread(const ServerThread&) = delete;
  ServerThread& operator=(const ServerThread&) = delete;

  // 0 when the server did not open.
  uint16_t Port() const { return portNumber_; }
  std::string Url(bool udp, const std::string& path = "") const {
    return std::string(udp ? "hartip+udp" : "hartip") + "://127.0.0.1:" +
           std::to_string(portNumber_) + path;
  }
  // CPU time the server's thread used so far, in nanoseconds.
  uint64_t CpuNs() const { return cpuNs_.load(); }

 private:
  void Run(const std::vector<sim::InstrumentConfig>& instruments, bool ioSystem,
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
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      cpuNs_ = static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
    }
  }

  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> cpuNs_{0};
  std::future<uint16_t> port_;
  uint16_t portNumber_ = 0;
  std::thread thread_;
};

}  // namespace hart::bench
