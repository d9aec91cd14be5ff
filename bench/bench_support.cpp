#include "bench/bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>

#include <deque>

extern char** environ;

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

Spawned::Spawned(std::vector<std::string> args) {
  int out[2];
  if (pipe(out) != 0) return;
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const bool started = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  out_ = out[0];
  if (!started) {
    pid_ = -1;
    return;
  }
  char c = 0;
  while (read(out_, &c, 1) == 1 && c != '\n') firstLine_ += c;
}

Spawned::~Spawned() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

namespace {

bool MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

}  // namespace

SerialRelay::SerialRelay(const std::string& devicePath, uint64_t delayUs, uint64_t batchUs) {
  char name[256] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
  device_ = open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (device_ < 0 || !MakeRaw(device_) || !MakeRaw(slave_) || pipe(wake_) != 0) return;
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  path_ = name;
  thread_ = std::thread([this, delayUs, batchUs] { Run(delayUs, batchUs); });
}

SerialRelay::~SerialRelay() {
  stop_ = true;
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {master_, slave_, device_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void SerialRelay::Run(uint64_t delayUs, uint64_t batchUs) {
  RealClock clock;
  struct Held {
    uint8_t byte;
    uint64_t dueUs;
  };
  std::deque<Held> held;
  uint8_t buffer[256];
  while (!stop_) {
    const uint64_t nowUs = clock.NowUs();
    // What has fallen due goes to the master in one write, as one batch.
    size_t due = 0;
    while (due < held.size() && due < sizeof buffer && held[due].dueUs <= nowUs) {
      buffer[due] = held[due].byte;
      ++due;
    }
    if (due > 0) {
      const ssize_t n = write(master_, buffer, due);
      held.erase(held.begin(), held.begin() + (n > 0 ? n : 0));
    }
    uint64_t waitUs = 1'000'000;
    if (!held.empty()) waitUs = held.front().dueUs > nowUs ? held.front().dueUs - nowUs : 0;
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}, {device_, POLLIN, 0}};
    const timespec timeout{static_cast<time_t>(waitUs / 1'000'000),
                           static_cast<long>(waitUs % 1'000'000) * 1000};
    if (ppoll(fds, 3, &timeout, nullptr) <= 0) continue;
    if (fds[1].revents & POLLIN) {
      const ssize_t n = read(master_, buffer, sizeof buffer);
      if (n > 0) [[maybe_unused]]
        const ssize_t w = write(device_, buffer, static_cast<size_t>(n));
    }
    if (fds[2].revents & POLLIN) {
      const ssize_t n = read(device_, buffer, sizeof buffer);
      const uint64_t atUs = clock.NowUs() + delayUs;
      const uint64_t dueUs = batchUs == 0 ? atUs : (atUs + batchUs - 1) / batchUs * batchUs;
      for (ssize_t k = 0; k < n; ++k) held.push_back(Held{buffer[k], dueUs});
    }
  }
}

}  // namespace hart::bench
