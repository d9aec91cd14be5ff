// What the benchmarks share: the clocks they read, a transport that tells
// what came of each transaction, and the simulator's HART-IP server on a
// thread of its own with a client for it.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hartsim/hartip_server.h"
#include "link/exchange.h"
#include "link/ports/factory.h"
#include "link/transport.h"
#include "platform/clock.h"
#include "secure/secure_channel.h"
#include "simulated_instruments/instrument.h"

namespace hart::bench {

inline uint64_t NowNs(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
}

// Carries every transaction on `inner` and hands `after` what came of it.
class WatchedTransport final : public Transport {
 public:
  WatchedTransport(Transport& inner, std::function<void(LinkResult)> after)
      : inner_(inner), after_(std::move(after)) {}
  Received Transact(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch) override {
    const Received got = inner_.Transact(frame, frameLength, watch);
    after_(got.link);
    return got;
  }
  Received Probe(const uint8_t* frame, uint8_t frameLength, TransactWatch& watch) override {
    const Received got = inner_.Probe(frame, frameLength, watch);
    after_(got.link);
    return got;
  }
  int ProbeAttempts(int attempts) const override { return inner_.ProbeAttempts(attempts); }
  void ReplyJudged(const FrameVerdict& verdict) override { inner_.ReplyJudged(verdict); }
  ModemLines* Lines() override { return inner_.Lines(); }
  bool Connect(TransactWatch& watch) override { return inner_.Connect(watch); }
  void Close() override { inner_.Close(); }

 private:
  Transport& inner_;
  std::function<void(LinkResult)> after_;
};

// The simulator's HART-IP server on a thread of its own, in real time: it
// polls its sockets until the next thing falls due, as hartsim does, while
// the master runs in the main thread.
class ServerThread {
 public:
  // `silent`: where nobody answers (no instrument, a sub-device of the I/O
  // system that does not answer) the server stays silent, as a HART-IP
  // instrument or a pass-through gateway may, instead of saying so at once.
  explicit ServerThread(std::vector<sim::InstrumentConfig> instruments, bool ioSystem = false,
                        bool silent = false) {
    if (pipe(wake_) != 0) return;
    std::promise<uint16_t> opened;
    port_ = opened.get_future();
    thread_ = std::thread([this, instruments, ioSystem, silent, p = std::move(opened)]() mutable {
      Run(instruments, ioSystem, silent, p);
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
    return std::string(udp ? "hartip+udp" : "hartip") +
           "://127.0.0.1:" + std::to_string(portNumber_) + path;
  }
  // CPU time the server's thread used so far, in nanoseconds.
  uint64_t CpuNs() const { return cpuNs_.load(); }

 private:
  void Run(const std::vector<sim::InstrumentConfig>& instruments, bool ioSystem, bool silent,
           std::promise<uint16_t>& opened);

  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> cpuNs_{0};
  std::future<uint16_t> port_;
  uint16_t portNumber_ = 0;
  std::thread thread_;
};

// A master's port to `server`, opened by the port factory from its name, on
// the system's sockets.
struct ServerClient {
  ServerClient(const ServerThread& server, bool udp, Clock& clock) {
    std::string why;
    ReadPortName(server.Url(udp), port, why);
    PortWiring wiring;
    wiring.clock = &clock;
    transport = OpenPort(port, wiring, why);
  }
  const HartIpAddress& Address() const { return port.hartIp; }
  PortName port;
  std::unique_ptr<Transport> transport;
};

// A program started beside the benchmark, with its standard output and
// error on `out` and `err` (-1: the benchmark's own): its pid, or -1 when it
// did not start. A name without a slash is looked for on PATH.
pid_t Spawn(std::vector<std::string> args, int out = -1, int err = -1);
// The same with its standard output on a pipe, whose end to read is put in
// `readEnd` (-1 when the program did not start); its standard error is the
// benchmark's own.
pid_t SpawnReading(std::vector<std::string> args, int& readEnd);

// A program started beside the benchmark (hartsim, say), its standard
// output read up to its first line (hartsim's port), ended with SIGTERM when
// this goes.
class Spawned {
 public:
  explicit Spawned(std::vector<std::string> args);
  ~Spawned();
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  // Empty when it did not start or printed nothing.
  const std::string& FirstLine() const { return firstLine_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string firstLine_;
};

// A pseudo-terminal between a master and a serial device (another
// pseudo-terminal) that hands the device's characters on `delayUs` after
// they came and, with `batchUs`, only at multiples of it, as a USB serial
// adapter does; what the master writes goes on at once. On a thread of its
// own until it goes.
class SerialRelay {
 public:
  SerialRelay(const std::string& devicePath, uint64_t delayUs, uint64_t batchUs);
  ~SerialRelay();
  SerialRelay(const SerialRelay&) = delete;
  SerialRelay& operator=(const SerialRelay&) = delete;
  // The path the master opens; empty when the relay could not be set up.
  const std::string& Path() const { return path_; }

 private:
  void Run(uint64_t delayUs, uint64_t batchUs);

  int master_ = -1;  // our end of the master's pseudo-terminal
  int slave_ = -1;   // held open so the master's end never sees a hang-up
  int device_ = -1;
  int wake_[2] = {-1, -1};
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An exchange's view of a program with no screen that keeps what the
// transport said about the way to the instruments.
class KeptProblem final : public UnattendedDisplay {
 public:
  void LinkProblem(const std::string& problem) override { problem_ = problem; }
  const std::string& Problem() const { return problem_; }

 private:
  std::string problem_;
};

// Many HART-IP servers in this process, each with one instrument (revision
// 7: a reading is command 3 and command 9, each answered 10 ms after it
// came), serviced by a few threads of their own.
class ServerFarm {
 public:
  // `key`: the servers serve secure sessions with it; null: in the clear.
  ServerFarm(int servers, int threads, std::shared_ptr<const secure::PskKey> key = nullptr)
      : threads_(threads) {
    sim::InstrumentConfig instrument;
    instrument.universalRevision = 7;  // a reading is command 3 and command 9
    instrument.turnaroundUs = 10'000;
    instrument.turnaroundJitterUs = 0;
    sim::HartIpServerOptions options;
    options.maxSessions = 2;
    std::string whyNot;
    if (key &&
        !secure::MakeContexts(secure::Role::kServer, key, options.tls, options.dtls, whyNot)) {
      std::printf("  no secure settings: %s\n", whyNot.c_str());
      return;
    }
    for (int i = 0; i < servers; ++i) {
      auto loop = std::make_shared<sim::InstrumentLoop>();
      loop->Add(instrument);
      std::string why;
      auto server = sim::HartIpServer::Open(options, loop, clock_, why);
      if (!server) {
        std::printf("  server %d does not open: %s\n", i, why.c_str());
        break;
      }
      servers_.push_back(std::move(server));
    }
    for (int t = 0; t < threads_; ++t) workers_.emplace_back([this, t] { Run(t); });
  }
  ~ServerFarm() {
    stop_ = true;
    for (std::thread& w : workers_) w.join();
  }
  size_t Size() const { return servers_.size(); }
  uint16_t Port(size_t i) const { return servers_[i]->Port(); }

 private:
  void Run(int t) {
    std::vector<sim::HartIpServer*> mine;
    for (size_t i = static_cast<size_t>(t); i < servers_.size(); i += static_cast<size_t>(threads_))
      mine.push_back(servers_[i].get());
    std::vector<pollfd> fds;
    std::vector<size_t> owner;
    while (!stop_) {
      fds.clear();
      owner.clear();
      uint64_t dueUs = clock_.NowUs() + 50'000;  // a look at stop_ now and then
      for (size_t s = 0; s < mine.size(); ++s) {
        mine[s]->AppendPollFds(fds);
        owner.resize(fds.size(), s);
        dueUs = std::min(dueUs, mine[s]->NextDueUs());
      }
      const uint64_t nowUs = clock_.NowUs();
      const uint64_t waitUs = dueUs > nowUs ? dueUs - nowUs : 0;
      const timespec timeout{static_cast<time_t>(waitUs / 1'000'000),
                             static_cast<long>(waitUs % 1'000'000) * 1000};
      ppoll(fds.data(), fds.size(), &timeout, nullptr);
      // Only the servers with something to do are serviced.
      std::vector<bool> busy(mine.size(), false);
      for (size_t f = 0; f < fds.size(); ++f) {
        if (fds[f].revents != 0) busy[owner[f]] = true;
      }
      const uint64_t afterUs = clock_.NowUs();
      for (size_t s = 0; s < mine.size(); ++s) {
        if (busy[s] || mine[s]->NextDueUs() <= afterUs) mine[s]->Service();
      }
    }
  }

  RealClock clock_;
  int threads_;
  std::vector<std::unique_ptr<sim::HartIpServer>> servers_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
};

// The CPU time process `pid` used so far, in clock ticks; -1 when it cannot
// be read.
long ProcCpuTicks(pid_t pid);

}  // namespace hart::bench
