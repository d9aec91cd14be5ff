// tagprobe: reads the tag of the HART instrument at polling address 0 on the
// first serial port, or on the device named by the one argument.
//
//   tagprobe [--trace FILE] [DEVICE]
//
// --trace writes every frame sent and received to FILE (pcapng, HART-IP).
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/signals.h"
#include "program/option_table.h"
#include "program/program_trace.h"
#include "tagprobe/posix_port.h"
#include "tagprobe/tagprobe.h"
#include "tagprobe/traced_port.h"

namespace {

// The tag reader's fixed pauses, on the platform's clock.
class ClockSleeper final : public hart::ProbeSleeper {
 public:
  explicit ClockSleeper(hart::Clock& clock) : clock_(clock) {}
  void SleepMs(uint32_t pauseMs) override { clock_.SleepMs(pauseMs); }

 private:
  hart::Clock& clock_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string port = "COM1";
  std::string tracePath;
  hart::cli::OptionTable table(
      "tagprobe", "Reads the tag of the HART instrument at polling address 0 and prints it.\n");
  table.Positional("DEVICE",
                   "COMn for the n-th serial port (/dev/ttyS0 for COM1), or a device\n"
                   "path; COM1 when none is given",
                   [&port](const std::string& name) {
                     port = name;
                     return true;
                   });
  table.Value("--trace", "FILE",
              "write every frame sent and received to FILE, a pcapng file of\n"
              "HART-IP packets that Wireshark and tshark read (FILE is replaced)",
              [&tracePath](const std::string& file) {
                tracePath = file;
                return true;
              });
  table.Epilogue(
      "Exit status: 0 when the tag was read and printed, 1 when it was not, 2 on a bad\n"
      "option.\n");
  if (const std::optional<int> status = table.Answered(table.Parse(argc, argv))) return *status;

  hart::RealClock clock;
  // The trace file before the port: a file that cannot be written is said
  // before anything else happens.
  hart::ProgramTrace trace;
  if (!trace.Open("tagprobe", tracePath, hart::trace::TraceSide::kMaster, clock,
                  hart::TraceStopNotice::kAtOnce)) {
    return hart::kExitTraceFile;
  }

  // Ctrl-C (an instrument that stays busy is asked again and again), a hang-up
  // or SIGTERM: the modem lines go off and the port is given back first.
  hart::AddSignalHook(&hart::ReleaseProbePortOnSignal);
  hart::PosixProbePort serial;
  std::unique_ptr<hart::TracedProbePort> traced;
  if (trace) {
    traced = std::make_unique<hart::TracedProbePort>(serial, *trace.get(),
                                                     [&clock] { return clock.NowUs(); });
  }
  ClockSleeper sleeper(clock);
  hart::StdioProbeConsole console;
  hart::TagProbe probe(traced ? static_cast<hart::ProbePort&>(*traced) : serial, sleeper, console);
  return probe.Run(port, port);
}
