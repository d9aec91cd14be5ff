#include "hartctl/app.h"

#include <memory>
#include <vector>

#include "hartctl/commands.h"
#include "hartctl/listen.h"
#include "hartctl/text.h"
#include "hartctl/watch.h"
#include "platform/signals.h"

namespace hart::ctl {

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
    ports.push_back(std::move(port));
  }
  int status = kExitFailed;
  OpenPort& first = *ports.front();
  switch (options.command) {
    case Command::kScan:
      status = Scan(options, first, env);
      break;
    case Command::kInfo:
      status = Info(options, first, env);
      break;
    case Command::kRead:
      status = Read(options, first, env);
      break;
    case Command::kWatch:
      status = Watch(options, ports, env);
      break;
    case Command::kCmd:
      status = Cmd(options, first, env);
      break;
    case Command::kIo:
      status = Io(options, first, env);
      break;
    case Command::kListen:
      status = Listen(options, first, env);
      break;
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
