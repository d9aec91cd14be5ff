// A program started by an end-to-end test: standard input from /dev/null
// (or, when asked, a pipe the test writes), standard output (and, when
// asked, standard error) on a pipe the test reads, real time with generous
// time-outs. The program is killed if the test ends before it does.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace hart::test {

constexpr int kTimeoutMs = 30'000;

inline int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// A child program with its standard output on a pipe and its standard input
// from /dev/null, or from a pipe the test holds when `holdInput` (so a
// program that waits for input waits until CloseInput). Its standard error
// is the test's own unless `captureErrors`.
class Child {
 public:
  explicit Child(std::vector<std::string> args, bool captureErrors = false,
                 bool holdInput = false) {
    int out[2];
    if (pipe(out) != 0) return;
    int err[2] = {-1, -1};
    if (captureErrors && pipe(err) != 0) return;
    int in[2] = {-1, -1};
    // Close-on-exec, so no other child keeps the write end (and the end of
    // file) from coming.
    if (holdInput && pipe2(in, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (holdInput) {
      posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
      posix_spawn_file_actions_addclose(&actions, in[0]);
      posix_spawn_file_actions_addclose(&actions, in[1]);
    } else {
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    if (captureErrors) {
      posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
      posix_spawn_file_actions_addclose(&actions, err[0]);
      posix_spawn_file_actions_addclose(&actions, err[1]);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    if (captureErrors) {
      close(err[1]);
      err_ = err[0];
    }
    if (holdInput) {
      close(in[0]);
      in_ = in[1];
    }
  }
  ~Child() {
    CloseInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  // Writes `text` to the standard input the test holds (holdInput).
  bool WriteInput(const std::string& text) {
    return in_ >= 0 && write(in_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // Ends the standard input the test held (end of file for the program).
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Reads output up to and including the first newline.
  std::string ReadLine() {
    std::string line;
    const int64_t endMs = NowMs() + kTimeoutMs;
    char c = 0;
    while (c != '\n' && ReadSome(&c, 1, endMs) == 1) line += c;
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  // Reads all output until the program closes it.
  std::string ReadAll() { return ReadAllFrom(out_); }
  // The same for standard error, when it was captured.
  std::string ReadAllErrors() { return ReadAllFrom(err_); }

  // Waits for the program to end; its exit status, or -1 when it did not
  // end normally within the time-out.
  int Wait() {
    const int64_t endMs = NowMs() + kTimeoutMs;
    while (NowMs() < endMs) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        endedBy_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(20'000);
    }
    return -1;
  }
  // The signal that ended the program (after Wait), 0 when none did.
  int EndedBy() const { return endedBy_; }

  void Signal(int signal) { kill(pid_, signal); }

  // User plus system CPU time used so far, in clock ticks (from /proc).
  long CpuTicks() const {
    const std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return -1;
    char buffer[1024] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, f);
    std::fclose(f);
    // Fields after the command name, which ends with the last ')'.
    const char* after = std::strrchr(buffer, ')');
    if (n == 0 || after == nullptr) return -1;
    long utime = 0, stime = 0;
    if (std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime,
                    &stime) != 2) {
      return -1;
    }
    return utime + stime;
  }

  // What output there is (at most `size` bytes) once some arrives, or -1
  // when none does by `endMs`; the same for any descriptor.
  long ReadSome(char* buffer, size_t size, int64_t endMs) {
    return ReadSome(out_, buffer, size, endMs);
  }
  static long ReadSome(int fd, char* buffer, size_t size, int64_t endMs) {
    const int64_t leftMs = endMs - NowMs();
    if (fd < 0 || leftMs <= 0) return -1;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(leftMs)) <= 0) return -1;
    return read(fd, buffer, size);
  }

 private:
  std::string ReadAllFrom(int fd) {
    std::string all;
    const int64_t endMs = NowMs() + kTimeoutMs;
    char buffer[256];
    for (;;) {
      const long n = ReadSome(fd, buffer, sizeof buffer, endMs);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  int in_ = -1;
  int endedBy_ = 0;
};

}  // namespace hart::test
