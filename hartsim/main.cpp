// hartsim: simulated HART field instruments on a pseudo-terminal or a serial
// device, with the timing of a 1200 baud line, or over HART-IP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hartsim/hartip_server.h"
#include "hartsim/line_server.h"
#include "hartsim/options.h"
#include "platform/clock.h"
#include "platform/serial_line.h"
#include "platform/signals.h"
#include "secure/psk_key.h"
#include "secure/secure_channel.h"
#include "simulated_instruments/instrument.h"
#include "trace/file/program_trace.h"

namespace {

volatile sig_atomic_t stopRequested = 0;

void OnStopSignal(int) { stopRequested = 1; }

// Raw 1200 baud, 8 data bits, one stop bit, odd parity where the device has
// parity (a pseudo-terminal has none), every setting made whatever an
// earlier program left. A character that arrives with a parity or framing
// error is dropped, so its frame fails as a real instrument's would.
bool SetRawLine(int fd, const termios& found) {
  hart::RawLine line = hart::kHartLine;
  line.errors = hart::LineErrors::kDrop;
  return hart::SetTermios(fd, hart::RawLineTermios(found, line, hart::IsPseudoTerminal(fd))) == 0;
}

struct Line {
  int fd = -1;      // what the server reads and writes
  int holdFd = -1;  // the pseudo-terminal's far end, held open by us
  // A device served: its settings as found, put back at the end.
  bool restore = false;
  termios found{};
};

bool OpenPseudoTerminal(Line& line, std::string& farEnd) {
  line.fd = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (line.fd < 0 || grantpt(line.fd) != 0 || unlockpt(line.fd) != 0) return false;
  const char* name = ptsname(line.fd);
  if (name == nullptr) return false;
  farEnd = name;
  // Holding the far end open ourselves keeps the pair alive and quiet (no
  // hang-up) while no client has it open, so clients may come and go, and
  // keeps the raw settings between them.
  line.holdFd = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  termios found{};
  return line.holdFd >= 0 && tcgetattr(line.holdFd, &found) == 0 && SetRawLine(line.holdFd, found);
}

// A device is served by this program alone, with the lock the master and
// the tag reader take: none of them can talk over another. Returns why not.
std::string OpenDevice(Line& line, const std::string& path) {
  line.fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (line.fd < 0) return std::strerror(errno);
  if (std::string why = hart::LockPort(line.fd); !why.empty()) return why;
  if (tcgetattr(line.fd, &line.found) != 0) return std::strerror(errno);
  line.restore = true;
  if (!SetRawLine(line.fd, line.found)) return std::strerror(errno);
  return "";
}

// The time from now until the deadline as a poll timeout (none when it has
// passed).
timespec TimeoutUntil(uint64_t nowUs, uint64_t dueUs) {
  const uint64_t waitUs = dueUs > nowUs ? dueUs - nowUs : 0;
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(waitUs / 1'000'000);
  ts.tv_nsec = static_cast<long>((waitUs % 1'000'000) * 1000);
  return ts;
}

// Serves the loop over HART-IP until a stop signal: the server's sockets are
// polled until its next timer, and it does what is ready.
int ServeHartIp(const hart::sim::HartsimOptions& options, hart::Clock& clock,
                hart::LineObserver* trace, const sigset_t& waitMask) {
  using namespace hart;
  auto loop = std::make_shared<sim::InstrumentLoop>();
  for (const sim::InstrumentConfig& config : options.instruments) loop->Add(config);
  std::string whyNot;
  sim::HartIpServerOptions serving = options.hartipServer;
  if (!options.pskFile.empty()) {
    // The key is read once; the settings made from it serve every session.
    auto key = std::make_shared<secure::PskKey>();
    if (!secure::LoadPskFile(options.pskFile, *key, whyNot) ||
        !secure::MakeContexts(secure::Role::kServer, std::move(key), serving.tls, serving.dtls,
                              whyNot)) {
      std::fprintf(stderr, "hartsim: %s\n", whyNot.c_str());
      return 1;
    }
    // Each session's security, and why a handshake failed.
    serving.log = [](const std::string& line) {
      std::fprintf(stderr, "hartsim: %s\n", line.c_str());
    };
  }
  const std::unique_ptr<sim::HartIpServer> server =
      sim::HartIpServer::Open(serving, loop, clock, whyNot);
  if (!server) {
    std::fprintf(stderr, "hartsim: cannot serve HART-IP on %s port %u: %s\n",
                 options.hartipServer.address.c_str(), unsigned{options.hartipServer.port},
                 whyNot.c_str());
    return 1;
  }
  std::printf("%s\n", server->Url().c_str());
  std::fflush(stdout);
  if (!server->Loopback()) {
    // Beyond this host: with a key only its holders get a session.
    std::fprintf(stderr,
                 serving.tls ? "hartsim: listening beyond this host on %s: secure sessions%s\n"
                             : "hartsim: listening beyond this host on %s, in the clear%s\n",
                 server->Url().c_str(),
                 serving.tls && serving.allowInsecure ? ", and version 1 in the clear" : "");
  }
  if (trace != nullptr) {
    trace->LineOpened(server->Url());
    server->ObserveLoop(trace);
  }
  constexpr uint64_t kIdleWakeUs = 1'000'000;
  std::vector<pollfd> fds;
  while (stopRequested == 0) {
    fds.clear();
    server->AppendPollFds(fds);
    const uint64_t nowUs = clock.NowUs();
    const timespec timeout =
        TimeoutUntil(nowUs, std::min(server->NextDueUs(), nowUs + kIdleWakeUs));
    if (ppoll(fds.data(), fds.size(), &timeout, &waitMask) < 0 && errno != EINTR) {
      std::fprintf(stderr, "hartsim: poll: %s\n", std::strerror(errno));
      return 1;
    }
    server->Service(fds);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hart;
  sim::HartsimOptions options;
  if (const std::optional<int> status =
          sim::AnswerHartsimOptions(sim::ParseHartsimOptions(argc, argv, options))) {
    return *status;
  }

  // A trace that reaches a file-size limit stops with its message; the
  // simulator goes on.
  IgnoreFileSizeSignal();
  RealClock clock;
  // The trace file before the line: a file that cannot be written is said
  // before anything else happens.
  ProgramTrace frameTrace;
  if (!frameTrace.Open("hartsim", options.tracePath, trace::TraceSide::kInstrument, clock,
                       TraceStopNotice::kAtOnce)) {
    return kExitTraceFile;
  }

  // SIGINT and SIGTERM are blocked except inside ppoll, so a stop request
  // can never slip in between the check and the wait.
  sigset_t stopSignals, waitMask;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  if (options.hartip) return ServeHartIp(options, clock, frameTrace.get(), waitMask);

  Line line;
  std::string lineName = options.devicePath;
  if (options.devicePath.empty()) {
    if (!OpenPseudoTerminal(line, lineName)) {
      std::fprintf(stderr, "hartsim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
      return 1;
    }
  } else if (const std::string whyNot = OpenDevice(line, options.devicePath); !whyNot.empty()) {
    std::fprintf(stderr, "hartsim: cannot open %s: %s\n", options.devicePath.c_str(),
                 whyNot.c_str());
    return 1;
  }
  std::printf("%s\n", lineName.c_str());
  std::fflush(stdout);

  sim::InstrumentLoop loop;
  for (const sim::InstrumentConfig& config : options.instruments) loop.Add(config);
  sim::LineServer server(loop);
  server.SpoilRepliesTo(options.spoilCommand);
  if (frameTrace) {
    frameTrace.get()->LineOpened(lineName);
    server.Observe(frameTrace.get());
  }
  constexpr uint64_t kIdleWakeUs = 1'000'000;
  std::vector<uint8_t> out;
  uint8_t buffer[256];
  int status = 0;

  while (stopRequested == 0) {
    const uint64_t nowUs = clock.NowUs();
    // Replies and a bursting instrument's burst frames are written when due.
    const uint64_t dueUs = std::min(server.NextDueUs(), nowUs + kIdleWakeUs);
    const timespec timeout = TimeoutUntil(nowUs, dueUs);
    pollfd pfd{line.fd, POLLIN, 0};
    const int ready = ppoll(&pfd, 1, &timeout, &waitMask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "hartsim: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    if (ready > 0) {
      ssize_t n = -1;
      if ((pfd.revents & POLLIN) != 0) n = read(line.fd, buffer, sizeof buffer);
      if (n > 0) {
        server.Receive(buffer, static_cast<size_t>(n), clock.NowUs());
      } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
                 (pfd.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        // A device that hung up polls ready for ever and reads nothing: wait
        // a little instead of spinning on it. This sleep is also where a
        // stop signal gets through, since the poll above returned at once.
        const timespec pause{0, 100'000'000};
        ppoll(nullptr, 0, &pause, &waitMask);
      }
    }
    out.clear();
    server.TakeDue(clock.NowUs(), out);
    if (!out.empty() && write(line.fd, out.data(), out.size()) < 0 && errno != EAGAIN) {
      std::fprintf(stderr, "hartsim: write: %s\n", std::strerror(errno));
    }
    // A client that asked for exclusive use and was killed before it could
    // give it back leaves that mark on the terminal, which would lock out the
    // next client; clear it whenever no reply is under way.
    if (line.holdFd >= 0 && !options.keepExclusive && server.Idle()) {
      ioctl(line.holdFd, TIOCNXCL);
    }
  }

  if (line.holdFd >= 0) close(line.holdFd);
  if (line.fd >= 0) {
    if (line.restore) {
      hart::SetTermios(line.fd, line.found);
      hart::UnlockPort(line.fd);
    }
    close(line.fd);
  }
  return status;
}
