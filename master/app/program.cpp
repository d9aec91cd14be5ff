#include "master/app/program.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "link/line/serial_backend.h"
#include "link/line/serial_ports.h"
#include "master/master_session.h"
#include "master/shell.h"
#include "platform/clock.h"
#include "platform/signals.h"
#include "simulated_line/line.h"
#include "trace/file/program_trace.h"
#include "ui/terminal/backend.h"
#include "ui/text_ui.h"

namespace hart {

int SetUpPorts(const MasterOptions& options, const std::vector<std::string>& reported,
               PortMap& ports, Clock& clock, const PortWiring& wiring) {
  PortWiring wired = wiring;
  wired.clock = &clock;
  wired.hartIp.replyTimeoutMs = options.replyTimeoutMs;
  // --simulate puts it on COM1; --port sim names it as hartctl's does.
  wired.simulated = sim::DefaultSimulatedLoop(clock);
  if (options.simulate) {
    SetPortRow(ports, 0, PortName{PortName::Kind::kSimulated, kSimulatedLoopName, {}}, wired);
    return 1;
  }
  FillPorts(ports, DevicesToOffer(options, reported), wired);
  const size_t offered = options.ports.empty() ? reported.size() : options.ports.size();
  return static_cast<int>(offered);
}

int MasterMain(const MasterBuild& build, int argc, char** argv) {
  return MasterMain(build, argc, argv, [] { return ListSerialPorts(); });
}

int MasterMain(const MasterBuild& build, int argc, char** argv, PortLister listPorts) {
  const ParsedOptions parsed = ParseOptions(build, argc, argv);
  if (const std::optional<int> status = AnswerOptions(build, parsed)) return *status;

  RealClock clock;
  // The trace file first: a file that cannot be written is said before any
  // port is touched. The screen is the terminal's while the shell runs; a
  // trace that stops on the way is said once, on the plain terminal, when
  // the program ends.
  ProgramTrace frameTrace;
  if (!frameTrace.Open(build.name, parsed.options.tracePath, trace::TraceSide::kMaster, clock,
                       TraceStopNotice::kWhenProgramEnds)) {
    return kExitTraceFile;
  }
  PortMap ports;
  std::vector<std::string> reported;
  if (!parsed.options.simulate && parsed.options.ports.empty()) reported = listPorts();
  PortWiring wiring;
  wiring.trace = frameTrace.get();
  wiring.netTrace = frameTrace.get();
  // The key of secure sessions, read once, before the screen is taken.
  std::string keyProblem;
  if (!cli::LoadSecureSessions(parsed.options.secure, wiring.hartIp, keyProblem)) {
    std::fprintf(stderr, "%s: %s\n", build.name, keyProblem.c_str());
    return cli::kExitUsage;
  }
  const int offered = SetUpPorts(parsed.options, reported, ports, clock, wiring);
  // Said on the plain terminal, before the screen is taken over.
  if (offered == 0) {
    std::fprintf(stderr, "%s: %s\n", build.name, kNoPortMessage);
    return kExitNoPort;
  }

  // The screen and the keyboard are a terminal's; without one there is
  // nothing to show the menus on and no key would ever come.
  if (isatty(STDIN_FILENO) == 0 || isatty(STDOUT_FILENO) == 0) {
    std::fprintf(stderr, "%s: %s\n", build.name, kNoTerminalMessage);
    return kExitNoTerminal;
  }

  int status = 0;
  std::vector<std::string> endNotices;
  {
    // SIGINT, SIGTERM, SIGHUP, SIGQUIT and the end of the keyboard input
    // only request the end: the screens unwind, an instrument in fixed
    // current mode is taken out of it, the port is given back as Quit does,
    // and the terminal is restored, in that order.
    EndOnRequest();
    ui::TerminalBackend terminal(clock);
    // Should the orderly end not come, the handler itself switches the
    // modem lines off and gives the port back before the terminal is
    // restored.
    AddSignalHook(&SerialEmergencyRelease);
    IdleWorkBackend keys(terminal);
    ui::TextUi textUi(keys, clock);
    MasterSession session;
    ShellEnv env{textUi, clock, ports, offered, build, session};
    env.idle = &keys;
    env.endNotices = &endNotices;
    status = RunShell(env);
  }
  // The terminal is restored: what the screens could not say any more is
  // said now.
  for (const std::string& notice : endNotices) {
    std::fprintf(stderr, "%s: %s\n", build.name, notice.c_str());
  }
  // Asked to end, the program ends as the signal would have ended it, once
  // the trace holds what was still being received.
  const int endSignal = EndRequested();
  if (endSignal != 0 && frameTrace) frameTrace.get()->ReceiveEnded();
  frameTrace.SayIfStopped();
  if (endSignal != 0) EndAsSignalled(endSignal);
  return status;
}

}  // namespace hart
