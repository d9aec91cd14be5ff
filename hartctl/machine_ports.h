// The serial ports this machine has, for `hartctl ports`: each device with
// its stable by-id name, its driver, the USB adapter behind it and whether
// this user may open it.
#pragma once

#include <functional>
#include <string>

#include "link/line/serial_ports.h"

namespace hart::ctl {

struct Options;
struct Environment;

// Why this process may not open `path` for reading and writing ("not in
// group dialout"); "" when it may.
std::string WhyCannotOpen(const std::string& path);

// The words for a device this process may not open (access(2) said EACCES
// or EPERM): `groupMayOpen` when the device's group has read and write
// access, `inGroup` when this process has that group, `listed` when the
// group database names the user in it (the process then lacks it only
// until the next login).
std::string NoAccessWords(bool groupMayOpen, const std::string& group, bool inGroup, bool listed);

// Where the ports are looked for: the system's /dev and sysfs, or a tree of
// a test's own laid out as they are.
struct MachinePorts {
  std::string devRoot = "/dev";
  std::string sysTtyRoot = kSysClassTty;
  UartProbe probe = ProbeUart;
  std::function<std::string(const std::string& path)> whyNotOpen = WhyCannotOpen;
};

// hartctl ports: one record per serial port; none is no failure.
int Ports(const Options& options, Environment& env);

}  // namespace hart::ctl
