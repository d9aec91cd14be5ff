// hartctl: HART field instruments from scripts, cron jobs and pipes.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "hartctl/app.h"
#include "hartctl/file_output.h"
#include "hartctl/options.h"
#include "hartctl/ports.h"
#include "link/line/serial_backend.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "trace/file/program_trace.h"
#include "trace/frame_trace.h"

namespace {

// Each HART-IP port is a socket: a watch of many instruments needs more
// descriptors than the usual soft limit.
void AllowEveryDescriptor() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// How wide the table may be: COLUMNS where it is set to a number (as ls
// takes it), else the terminal's width, else 80.
size_t TableColumns() {
  constexpr unsigned long kNarrowest = 20, kWidest = 10'000;
  unsigned long columns = 0;
  if (const char* text = std::getenv("COLUMNS");
      text != nullptr && hart::cli::ParseNumber(text, kNarrowest, kWidest, columns, 10)) {
    return columns;
  }
  winsize size{};
  if (isatty(STDOUT_FILENO) != 0 && ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 &&
      size.ws_col >= kNarrowest) {
    return size.ws_col;
  }
  return hart::ctl::kNoTerminalColumns;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hart;
  ctl::Options options;
  const cli::ParseResult parsed =
      ctl::ParseHartctlOptions(argc, argv, options, std::getenv(ctl::kPortVariable));
  if (const std::optional<int> status = ctl::AnswerHartctlOptions(parsed)) return *status;
  // The key of secure sessions, read once (and out of the environment).
  std::string keyProblem;
  if (!cli::LoadSecureSessions(options.secure, options.secureSessions, keyProblem)) {
    std::fprintf(stderr, "hartctl: %s\n", keyProblem.c_str());
    return cli::kExitUsage;
  }

  RealClock clock;
  // The trace file first: a file that cannot be written is said before any
  // port is touched.
  ProgramTrace frameTrace;
  // A trace that stops on the way (a full disk) loses what it was asked to
  // keep: it is said at once, and hartctl ends as on any other failure.
  if (!frameTrace.Open("hartctl", options.tracePath, trace::TraceSide::kMaster, clock,
                       TraceStopNotice::kAtOnceAndEnd)) {
    return kExitTraceFile;
  }
  // A signal asks for the end: the command unwinds, leaves fixed current
  // mode where it entered it, and gives every port back.
  EndOnRequest();
  AddSignalHook(&SerialEmergencyRelease);
  signal(SIGPIPE, SIG_IGN);
  AllowEveryDescriptor();

  ctl::FileOutput out(STDOUT_FILENO, "standard output"), err(STDERR_FILENO, "standard error");
  ctl::Environment env{out,
                       err,
                       isatty(STDERR_FILENO) != 0,
                       ctl::SystemPorts(clock, options, frameTrace.get(), frameTrace.get()),
                       [](Clock&) { return trace::WallClockUs(); },
                       TableColumns()};
  const int status = ctl::RunHartctl(options, env);
  // Ended by a signal (or the end of the pipe it writes into), it ends as
  // that signal would have; a failure of its own is in `status`.
  if (const int sig = EndRequested(); sig > 0) EndAsSignalled(sig);
  return status;
}
