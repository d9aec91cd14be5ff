// tagprobe: reads the tag of the HART instrument at polling address 0 on the
// first serial port, or on the device named by the one argument.
#include <string>

#include "tagprobe/posix_port.h"
#include "tagprobe/tagprobe.h"

int main(int argc, char** argv) {
  const std::string port = argc > 1 ? argv[1] : "COM1";
  hart::PosixProbePort serial;
  hart::PosixProbeSleeper sleeper;
  hart::StdioProbeConsole console;
  hart::TagProbe probe(serial, sleeper, console);
  return probe.Run(port, port);
}
