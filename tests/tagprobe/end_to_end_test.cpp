// tagprobe against the real simulator program on a pseudo-terminal: real
// binaries and real time, generous time-outs, no assertions on durations.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kTimeoutMs = 30'000;

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// A child program with its standard output on a pipe and its standard input
// from /dev/null.
class Child {
 public:
  explicit Child(std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, out[1]);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  bool Started() const { return pid_ > 0; }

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
  std::string ReadAll() {
    std::string all;
    const int64_t endMs = NowMs() + kTimeoutMs;
    char buffer[256];
    for (;;) {
      const long n = ReadSome(buffer, sizeof buffer, endMs);
      if (n <= 0) break;
      all.append(buffer, static_cast<size_t>(n));
    }
    return all;
  }

  // Waits for the program to end; its exit status, or -1 when it did not
  // end normally within the time-out.
  int Wait() {
    const int64_t endMs = NowMs() + kTimeoutMs;
    while (NowMs() < endMs) {
      int status = 0;
      const pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(20'000);
    }
    return -1;
  }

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

 private:
  long ReadSome(char* buffer, size_t size, int64_t endMs) {
    const int64_t leftMs = endMs - NowMs();
    if (leftMs <= 0) return -1;
    pollfd pfd{out_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(leftMs)) <= 0) return -1;
    return read(out_, buffer, size);
  }

  pid_t pid_ = -1;
  int out_ = -1;
};

TEST(TagprobeEndToEnd, ReadsTagThroughBusyAnswers) {
  Child sim({HARTSIM_PATH, "--tag", "PT-101", "--busy", "2"});
  ASSERT_TRUE(sim.Started());
  const std::string path = sim.ReadLine();
  ASSERT_FALSE(path.empty()) << "hartsim printed no device path";

  // Twice in a row: the pseudo-terminal stays usable after a client leaves.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Child probe({TAGPROBE_PATH, path});
    ASSERT_TRUE(probe.Started());
    const std::string busy = run == 0 ? "Device Busy detected!\nDevice Busy detected!\n" : "";
    EXPECT_EQ(probe.ReadAll(), "Opening " + path +
                                   "\n"
                                   "Connected to a device with Mfr Id: 38 and Dev Id: 5\n"
                                   "Reading tag name...\n" +
                                   busy +
                                   "The tag name of the device is PT-101  .\n"
                                   "Press return to exit!\n");
    EXPECT_EQ(probe.Wait(), 0);
  }

  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

TEST(TagprobeEndToEnd, HartsimEndsOnInterrupt) {
  Child sim({HARTSIM_PATH, "--default-loop"});
  ASSERT_TRUE(sim.Started());
  ASSERT_FALSE(sim.ReadLine().empty());
  sim.Signal(SIGINT);
  EXPECT_EQ(sim.Wait(), 0);
}

// A device that hangs up (here the far end of a pseudo-terminal closing)
// polls ready for ever; the simulator must neither spin on it nor miss the
// signal that ends it.
TEST(TagprobeEndToEnd, HartsimOnAHungUpDeviceStillEndsOnTerminate) {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  // Not inherited by the simulator: closing it here must hang the line up.
  ASSERT_EQ(fcntl(master, F_SETFD, FD_CLOEXEC), 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string path = ptsname(master);
  Child sim({HARTSIM_PATH, "--device", path});
  ASSERT_TRUE(sim.Started());
  ASSERT_EQ(sim.ReadLine(), path);
  const long before = sim.CpuTicks();
  close(master);
  usleep(1'000'000);
  const long used = sim.CpuTicks() - before;
  // A spinning loop takes the whole second; a sleeping one next to nothing.
  // The bound is loose so that a loaded machine cannot fail it.
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 2) << "CPU ticks used in one second: " << used;
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
}

TEST(TagprobeEndToEnd, MissingDevice) {
  Child probe({TAGPROBE_PATH, "/dev/does-not-exist"});
  ASSERT_TRUE(probe.Started());
  EXPECT_EQ(probe.ReadAll(),
            "Opening /dev/does-not-exist\n"
            "Could not open com port!\n"
            "Press return to exit!\n");
  EXPECT_EQ(probe.Wait(), 0);
}

TEST(TagprobeEndToEnd, SilentLine) {
  // A pseudo-terminal with nothing behind it.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string path = ptsname(master);
  Child probe({TAGPROBE_PATH, path});
  ASSERT_TRUE(probe.Started());
  EXPECT_EQ(probe.ReadAll(), "Opening " + path +
                                 "\n"
                                 "Connection failed! No device response.\n"
                                 "Press return to exit!\n");
  EXPECT_EQ(probe.Wait(), 0);
  close(master);
}

}  // namespace
