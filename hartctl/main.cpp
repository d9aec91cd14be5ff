// hartctl: HART field instruments from scripts, cron jobs and pipes.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "hartctl/app.h"
#include "hartctl/options.h"
#include "hartctl/ports.h"
#include "link/serial_backend.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "program/program_trace.h"
#include "trace/frame_trace.h"

namespace {

// Standard output or error, written at once. A reader that went away (the
// end of a pipe) ends the program as SIGPIPE would, once the ports are
// given back.
class FileOutput final : public hart::ctl::Output {
 public:
  explicit FileOutput(int fd) : fd_(fd) {}
  void Write(std::string_view text) override {
    while (!text.empty() && !failed_) {
      const ssize_t n = write(fd_, text.data(), text.size());
      if (n > 0) {
        text.remove_prefix(static_cast<size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        failed_ = true;
        if (errno == EPIPE) hart::RequestEnd(SIGPIPE);
      }
    }
  }
  void Flush() override {}

 private:
  int fd_;
  bool failed_ = false;
};

// Each HART-IP port is a socket: a watch of many instruments needs more
// descriptors than the usual soft limit.
void AllowEveryDescriptor() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hart;
  ctl::Options options;
  const cli::ParseResult parsed = ctl::ParseHartctlOptions(argc, argv, options);
  if (const std::optional<int> status = ctl::AnswerHartctlOptions(parsed)) return *status;

  RealClock clock;
  // The trace file first: a file that cannot be written is said before any
  // port is touched.
  ProgramTrace frameTrace;
  if (!frameTrace.Open("hartctl", options.tracePath, trace::TraceSide::kMaster, clock,
                       TraceStopNotice::kAtOnce)) {
    return kExitTraceFile;
  }
  // A signal asks for the end: the command unwinds, leaves fixed current
  // mode where it entered it, and gives every port back.
  EndOnRequest();
  AddSignalHook(&SerialEmergencyRelease);
  signal(SIGPIPE, SIG_IGN);
  AllowEveryDescriptor();

  FileOutput out(STDOUT_FILENO), err(STDERR_FILENO);
  ctl::Environment env{out, err, isatty(STDERR_FILENO) != 0,
                       ctl::SystemPorts(clock, options, frameTrace.get(), frameTrace.get()),
                       [](Clock&) { return trace::WallClockUs(); }};
  const int status = ctl::RunHartctl(options, env);
  if (const int sig = EndRequested()) EndAsSignalled(sig);
  return status;
}
