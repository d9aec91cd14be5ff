// tagprobe: reads the tag of the HART instrument at polling address 0 on the
// first serial port, or on the device named by the one argument.
#include <cstdio>
#include <string>

#include "platform/signals.h"
#include "tagprobe/posix_port.h"
#include "tagprobe/tagprobe.h"

namespace {

constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: tagprobe [DEVICE]\n"
    "Reads the tag of the HART instrument at polling address 0 and prints it.\n"
    "\n"
    "  DEVICE     COMn for the n-th serial port (/dev/ttyS0 for COM1), or a device\n"
    "             path; COM1 when none is given\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "Exit status: 0 when the tag was read, 1 when it was not, 2 on a bad option.\n";

}  // namespace

int main(int argc, char** argv) {
  std::string port = "COM1";
  bool portGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::puts("tagprobe " TAGPROBE_VERSION);
      return 0;
    }
    if ((!arg.empty() && arg[0] == '-') || portGiven) {
      std::fprintf(stderr, "tagprobe: %s %s\n%s",
                   portGiven ? "unexpected argument" : "unknown option", arg.c_str(), kUsage);
      return kExitUsage;
    }
    port = arg;
    portGiven = true;
  }
  // Ctrl-C (an instrument that stays busy is asked again and again), a hang-up
  // or SIGTERM: the modem lines go off and the port is given back first.
  hart::AddSignalHook(&hart::ReleaseProbePortOnSignal);
  hart::PosixProbePort serial;
  hart::PosixProbeSleeper sleeper;
  hart::StdioProbeConsole console;
  hart::TagProbe probe(serial, sleeper, console);
  return probe.Run(port, port);
}
