// The ways to the instruments that --port names, opened through the link's
// port factory: each a transport that carries the frames and owns its line.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/line_observer.h"
#include "core/message_observer.h"
#include "hartctl/options.h"
#include "hartctl/vocabulary.h"

namespace hart {
class Clock;
}  // namespace hart

namespace hart::ctl {

// Opens what a --port names.
using PortOpener =
    std::function<std::unique_ptr<OpenPort>(const PortName& port, std::string& whyNot)>;

// The program's ports: serial devices, the built-in simulated loop and
// HART-IP servers, all waiting through one fiber loop on `clock`; the
// frames of the modem lines and the HART-IP messages are shown to the trace
// when there is one.
PortOpener SystemPorts(Clock& clock, const Options& options, LineObserver* lineTrace,
                       MessageObserver* netTrace);

}  // namespace hart::ctl
