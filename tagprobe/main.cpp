// tagprobe: reads the tag of the HART instrument at polling address 0 on the
// first serial port, or on the device named by the one argument.
//
//   tagprobe [--trace FILE] [DEVICE]
//
// --trace writes every frame sent and received to FILE (pcapng, HART-IP).
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>

#include "hart_version.h"
#include "platform/signals.h"
#include "tagprobe/posix_port.h"
#include "tagprobe/tagprobe.h"
#include "tagprobe/traced_port.h"
#include "trace/frame_trace.h"

namespace {

constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: tagprobe [--trace FILE] [DEVICE]\n"
    "Reads the tag of the HART instrument at polling address 0 and prints it.\n"
    "\n"
    "  DEVICE        COMn for the n-th serial port (/dev/ttyS0 for COM1), or a device\n"
    "                path; COM1 when none is given\n"
    "  --trace FILE  write every frame sent and received to FILE, a pcapng file of\n"
    "                HART-IP packets that Wireshark and tshark read (FILE is replaced)\n"
    "  --help        show this text\n"
    "  --version     show the version\n"
    "\n"
    "Exit status: 0 when the tag was read, 1 when it was not, 2 on a bad option.\n";

uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port = "COM1";
  bool portGiven = false;
  std::string tracePath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("tagprobe %s\n", hart::kVersion);
      return 0;
    }
    if (arg == "--trace" || arg.rfind("--trace=", 0) == 0) {
      tracePath = arg == "--trace" ? (i + 1 < argc ? argv[++i] : "") : arg.substr(8);
      if (tracePath.empty()) {
        std::fprintf(stderr, "tagprobe: --trace needs a file name\n%s", kUsage);
        return kExitUsage;
      }
      continue;
    }
    if ((!arg.empty() && arg[0] == '-') || portGiven) {
      std::fprintf(stderr, "tagprobe: %s %s\n%s",
                   portGiven ? "unexpected argument" : "unknown option", arg.c_str(), kUsage);
      return kExitUsage;
    }
    port = arg;
    portGiven = true;
  }

  // The trace file before the port: a file that cannot be written is said
  // before anything else happens.
  std::unique_ptr<hart::trace::FrameTrace> trace;
  if (!tracePath.empty()) {
    std::string whyNot;
    trace = hart::trace::FrameTrace::Create(tracePath, hart::trace::TraceSide::kMaster,
                                            std::string("tagprobe ") + hart::kVersion,
                                            hart::trace::WallClockUs() - MonotonicUs(), whyNot);
    if (!trace) {
      std::fprintf(stderr, "tagprobe: cannot write the trace: %s\n", whyNot.c_str());
      return 1;
    }
    trace->OnStop([](const std::string& message) {
      std::fprintf(stderr, "tagprobe: %s\n", message.c_str());
    });
  }

  // Ctrl-C (an instrument that stays busy is asked again and again), a hang-up
  // or SIGTERM: the modem lines go off and the port is given back first.
  hart::AddSignalHook(&hart::ReleaseProbePortOnSignal);
  hart::PosixProbePort serial;
  std::unique_ptr<hart::TracedProbePort> traced;
  if (trace) traced = std::make_unique<hart::TracedProbePort>(serial, *trace, MonotonicUs);
  hart::PosixProbeSleeper sleeper;
  hart::StdioProbeConsole console;
  hart::TagProbe probe(traced ? static_cast<hart::ProbePort&>(*traced) : serial, sleeper, console);
  return probe.Run(port, port);
}
