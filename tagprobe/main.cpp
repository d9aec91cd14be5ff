// tagprobe: reads the tag of the HART instrument at polling address 0 on the
// first serial port, or on the device named by the one argument.
//
//   tagprobe [--trace FILE] [PORT]
//
// --trace writes every frame sent and received to FILE (pcapng, HART-IP).
#include <time.h>

#include <cstdio>
#include <memory>
#include <string>

#include "hart_version.h"
#include "tagprobe/posix_port.h"
#include "tagprobe/tagprobe.h"
#include "tagprobe/traced_port.h"
#include "trace/frame_trace.h"

namespace {

uint64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace

int main(int argc, char** argv) {
  std::string port;
  std::string tracePath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--trace" || arg.rfind("--trace=", 0) == 0) {
      tracePath = arg == "--trace" ? (i + 1 < argc ? argv[++i] : "") : arg.substr(8);
      if (tracePath.empty()) {
        std::fputs("tagprobe: --trace needs a file name\n", stderr);
        return 2;
      }
    } else if (port.empty()) {
      port = arg;
    }
  }
  if (port.empty()) port = "COM1";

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

  hart::PosixProbePort serial;
  std::unique_ptr<hart::TracedProbePort> traced;
  if (trace) traced = std::make_unique<hart::TracedProbePort>(serial, *trace, MonotonicUs);
  hart::PosixProbeSleeper sleeper;
  hart::StdioProbeConsole console;
  hart::TagProbe probe(traced ? static_cast<hart::ProbePort&>(*traced) : serial, sleeper, console);
  return probe.Run(port, port);
}
