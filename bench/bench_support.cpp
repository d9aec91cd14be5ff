/*
 * Runs what the benchmarks measure against: a HART-IP server loop in this process, child programs
 * read through a pipe, and a relay that delays serial bytes. The two threaded loops work alike:
 * they sleep in ppoll until a descriptor is ready or the next item falls due, and leave once stop_
 * is set, with a byte on the wake pipe to cut the sleep short. Setup failures come back as values
 * (port 0, pid -1, an empty first line or path), so callers check those before use.
 */
#include "bench/bench_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <deque>

#include "core/hartip_message.h"

extern char** environ;

namespace hart::bench {

void ServerThread::Run(const std::vector<sim::InstrumentConfig>& instruments, bool ioSystem,
                       bool silent, std::promise<uint16_t>& opened) {
  RealClock clock;
  auto loop = std::make_shared<sim::InstrumentLoop>();
  for (const sim::InstrumentConfig& config : instruments) loop->Add(config);
  sim::HartIpServerOptions options;
  options.ioSystem = ioSystem;
  std::string why;
  std::unique_ptr<sim::HartIpServer> server = sim::HartIpServer::Open(options, loop, clock, why);
  // The constructor blocks on this value, so it must be set on failure too, before the return
  // below; 0 tells it that no server opened.
  opened.set_value(server ? server->Port() : 0);
  if (!server) return;
  if (silent) {
    server->SetOutgoingFilter([](std::vector<uint8_t>& message) {
      hartip::Header h;
      if (hartip::ParseHeader(message.data(), message.size(), h) != hartip::HeaderCheck::kOk ||
          h.id != hartip::MessageId::kTokenPassingPdu) {
        return true;
      }
      if (h.status == hartip::kStatusNoDeviceReply) return false;
      // The I/O system's command 77 answer that the sub-device did not
      // answer: a long reply frame, its response code after the byte count.
      const size_t at = hartip::kHeaderSize;
      // After the HART-IP header the long frame has its delimiter at 0, five address bytes, the
      // command at 6, the byte count at 7 and the response code at 8. The size test comes first so
      // that a short message is passed on without reading past its end.
      return !(message.size() > at + 8 && message[at + 6] == 77 && message[at + 8] != 0);
    });
  }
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
    // Published after each round, so a reader on another thread sees the figure as of the last
    // completed service.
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
  // The command name may itself hold spaces or parentheses, so fields are counted from the last
  // closing one.
  const char* close = std::strrchr(buffer, ')');
  if (close == nullptr || n == 0) return -1;
  // Fields after the command: state is field 3, utime 14, stime 15.
  long utime = 0, stime = 0;
  // Skips the parenthesis and the space to stand on field 3; eleven steps from there reach utime
  // at field 14.
  const char* p = close + 2;
  for (int field = 3; field < 14 && p != nullptr; ++field) p = std::strchr(p, ' ') + 1;
  if (std::sscanf(p, "%ld %ld", &utime, &stime) != 2) return -1;
  return utime + stime;
}

pid_t Spawn(std::vector<std::string> args, int out, int err) {
  std::vector<char*> argv;
  // argv points into the strings of args, which is this function's own copy and outlives the spawn
  // call.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate does not inherit close-on-exec, so the child keeps its output although the
  // pipe's own descriptors close.
  if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

pid_t SpawnReading(std::vector<std::string> args, int& readEnd) {
  readEnd = -1;
  // Both ends close on exec: the program keeps only its standard output.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  const pid_t pid = Spawn(std::move(args), out[1]);
  // While this process held the write end, a reader would never see end of file after the child
  // exits.
  close(out[1]);
  if (pid <= 0) {
    close(out[0]);
    return -1;
  }
  readEnd = out[0];
  return pid;
}

Spawned::Spawned(std::vector<std::string> args) {
  pid_ = SpawnReading(std::move(args), out_);
  if (pid_ <= 0) return;
  char c = 0;
  while (read(out_, &c, 1) == 1 && c != '\n') firstLine_ += c;
}

Spawned::~Spawned() {
  if (pid_ > 0) {
    // The child is ended and reaped before its pipe is closed, so a last write does not meet a
    // closed pipe.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  if (out_ >= 0) close(out_);
}

namespace {

bool MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  // Raw mode turns off echo, line buffering and character translation, which would alter binary
  // frames.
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
  // Set only once all the setup has succeeded, so an early return leaves the path empty and no
  // thread running.
  path_ = name;
  thread_ = std::thread([this, delayUs, batchUs] { Run(delayUs, batchUs); });
}

SerialRelay::~SerialRelay() {
  stop_ = true;
  if (wake_[1] >= 0) {
    const char byte = 0;
    [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
  }
  // The thread polls these descriptors, so it must have ended before they are closed.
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
      // Only what the master's side accepted is dropped; after a failed or partial write the rest
      // stays queued in order.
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
      // Rounds up to the next multiple of batchUs: with 16000, a time of 40100 becomes 48000, and
      // 48000 stays as it is. Bytes of one read share one due time.
      const uint64_t dueUs = batchUs == 0 ? atUs : (atUs + batchUs - 1) / batchUs * batchUs;
      for (ssize_t k = 0; k < n; ++k) held.push_back(Held{buffer[k], dueUs});
    }
  }
}

}  // namespace hart::bench
