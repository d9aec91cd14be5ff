#include "hartctl/app.h"

#include <memory>
#include <variant>
#include <vector>

#include "hartctl/subcommands.h"
#include "hartctl/vocabulary.h"
#include "platform/signals.h"

namespace hart::ctl {

Layout LayoutOf(const Options& options, const Environment& env) {
  return Layout{options.format, options.wide ? kEveryColumn : env.tableColumns};
}

void Say(Environment& env, const std::string& message) {
  env.err.Write("hartctl: " + EscapeText(message) + "\n");
  env.err.Flush();
}

int RunHartctl(const Options& options, Environment& env) {
  std::vector<std::unique_ptr<OpenPort>> ports;
  for (const PortName& name : options.ports) {
    if (Ending()) return kExitFailed;
    std::string why;
    std::unique_ptr<OpenPort> port = env.openPort(name, why);
    if (!port) {
      Say(env, why.empty() ? name.name + ": cannot be opened" : why);
      return kExitFailed;
    }
    // What a port's link warns of is said as every message is:
    // "hartctl: PORT: WARNING".
    port->SayWarningsTo([&env](const std::string& line) { Say(env, line); });
    ports.push_back(std::move(port));
  }
  // A command runs on the first port, on all of them, or on none.
  const Subcommand& command = *options.command;
  int status = kExitFailed;
  if (const auto* onPorts = std::get_if<RunOnPorts>(&command.run)) {
    status = (*onPorts)(options, ports, env);
  } else if (const auto* onPort = std::get_if<RunOnPort>(&command.run)) {
    status = (*onPort)(options, *ports.front(), env);
  } else {
    status = std::get<RunOnMachine>(command.run)(options, env);
  }
  // Every port is given back, the modem lines off, whatever happened.
  for (auto& port : ports) port->Close();
  // Records that could not be written (standard output, the trace) make
  // the command a failure, whatever it found.
  if (const std::string lost = env.out.Failure(); !lost.empty()) Say(env, lost);
  if (EndRequested() == kEndOnFailure) status = kExitFailed;
  return status;
}

}  // namespace hart::ctl
