// tagprobe: reads the tag of the HART instrument at polling address 0 on the
// first serial port, or on the port named by the one argument (or --port):
// a serial device, or a HART-IP server (hartip://HOST[:PORT][/CARD/CHANNEL],
// hartip+udp://...).
//
//   tagprobe [--trace FILE] [--reply-timeout MS] [PORT | --port PORT]
//
// --trace writes every frame sent and received to FILE (pcapng, HART-IP).
#include <memory>
#include <optional>
#include <string>

#include "link/ports/factory.h"
#include "options/link/options.h"
#include "options/option_table.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "tagprobe/link/transport_port.h"
#include "tagprobe/posix/port.h"
#include "tagprobe/tagprobe.h"
#include "tagprobe/traced_port.h"
#include "trace/file/program_trace.h"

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
  std::string argument;
  std::string optionPort;
  std::string tracePath;
  uint32_t replyTimeoutMs = hart::HartIpOptions{}.replyTimeoutMs;
  hart::cli::OptionTable table(
      "tagprobe", "Reads the tag of the HART instrument at polling address 0 and prints it.\n");
  table.Positional("PORT",
                   "COMn for the n-th serial port (/dev/ttyS0 for COM1), a device\n"
                   "path, or a HART-IP server: hartip://HOST[:PORT] over TCP,\n"
                   "hartip+udp://HOST[:PORT] over UDP, /CARD/CHANNEL after it for a\n"
                   "channel of an I/O system; COM1 when none is given",
                   [&argument](const std::string& name) {
                     argument = name;
                     return true;
                   });
  table.Value("--port", "PORT", "the port, as the argument names it",
              [&optionPort](const std::string& name) {
                optionPort = name;
                return true;
              });
  hart::cli::AddReplyTimeoutOption(table, replyTimeoutMs);
  hart::cli::SecureSessionOptions secure;
  hart::cli::AddSecureSessionOptions(table, secure);
  table.Value("--trace", "FILE",
              "write every frame sent and received to FILE, a pcapng file of\n"
              "HART-IP packets that Wireshark and tshark read (FILE is replaced)",
              [&tracePath](const std::string& file) {
                tracePath = file;
                return true;
              });
  table.Synopsis("[--trace FILE] [--reply-timeout MS] [PORT | --port PORT]");
  table.Epilogue(
      "Exit status: 0 when the tag was read and printed, 1 when it was not, 2 on a bad\n"
      "option.\n");
  if (const std::optional<int> status = table.Answered(table.Parse(argc, argv))) return *status;
  if (!argument.empty() && !optionPort.empty()) {
    return table.UsageError("name the port once: as the argument or after --port");
  }
  const std::string port =
      !optionPort.empty() ? optionPort : (!argument.empty() ? argument : std::string("COM1"));
  hart::PortName name;
  std::string why;
  if (!hart::ReadPortName(port, name, why)) {
    return table.UsageError("bad value for PORT: " + hart::cli::Quoted(port) + ": " + why);
  }

  hart::RealClock clock;
  // The trace file before the port: a file that cannot be written is said
  // before anything else happens.
  hart::ProgramTrace trace;
  if (!trace.Open("tagprobe", tracePath, hart::trace::TraceSide::kMaster, clock,
                  hart::TraceStopNotice::kAtOnce)) {
    return hart::kExitTraceFile;
  }
  ClockSleeper sleeper(clock);
  hart::StdioProbeConsole console;

  if (name.kind == hart::PortName::Kind::kHartIp) {
    // Over the network the requests go through the link's HART-IP client,
    // its messages to the trace.
    hart::PortWiring wiring;
    wiring.clock = &clock;
    wiring.netTrace = trace.get();
    if (!hart::cli::LoadSecureSessions(secure, wiring.hartIp, why)) {
      std::fprintf(stderr, "tagprobe: %s\n", why.c_str());
      return hart::cli::kExitUsage;
    }
    wiring.hartIp.replyTimeoutMs = replyTimeoutMs;
    hart::TransportProbePort network(hart::OpenPort(name, wiring, why));
    hart::TagProbe probe(network, sleeper, console);
    return probe.Run(port, port);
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
  hart::TagProbe probe(traced ? static_cast<hart::ProbePort&>(*traced) : serial, sleeper, console);
  return probe.Run(port, port);
}
