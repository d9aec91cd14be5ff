/*
 * Lists the machine's serial ports as records and explains why this process may not open one of
 * them. Ports asks the environment's hook for the reason, by default WhyCannotOpen, which tests
 * access first and looks at file mode and groups only when permission was refused. NoAccessWords
 * then chooses the wording from those facts alone, without asking the system.
 */
#include "hartctl/machine_ports.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "hartctl/app.h"
#include "hartctl/vocabulary.h"

namespace hart::ctl {
namespace {

bool HasGroup(gid_t group) {
  if (getegid() == group) return true;
  // A size of 0 asks getgroups only for the count. Should the second call fail with -1, the loop
  // does not run and the answer is false.
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<size_t>(i)] == group) return true;
  }
  return false;
}

// The group database names this user among the members of `group`.
bool Listed(const group& g) {
  const passwd* user = getpwuid(geteuid());
  if (user == nullptr || g.gr_mem == nullptr) return false;
  for (char** member = g.gr_mem; *member != nullptr; ++member) {
    if (std::strcmp(*member, user->pw_name) == 0) return true;
  }
  return false;
}

Value TextOrNone(const std::string& text) { return text.empty() ? Value{} : Value{text}; }

}  // namespace

std::string NoAccessWords(bool groupMayOpen, const std::string& group, bool inGroup, bool listed) {
  if (!groupMayOpen || inGroup) return std::strerror(EACCES);
  if (listed) return "in group " + group + " from the next login";
  return "not in group " + group;
}

std::string WhyCannotOpen(const std::string& path) {
  if (access(path.c_str(), R_OK | W_OK) == 0) return "";
  // errno is copied at once because later library calls may overwrite it.
  const int error = errno;
  if (error != EACCES && error != EPERM) return std::strerror(error);
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return std::strerror(errno);
  // Both group bits are needed, since the port is opened for reading and writing: mode 0660
  // passes, 0640 does not.
  const bool groupMayOpen = (status.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
  const group* g = getgrgid(status.st_gid);
  // A group without an entry in the database is named by its number, and nobody can then be listed
  // in it.
  const std::string name = g != nullptr ? g->gr_name : std::to_string(status.st_gid);
  return NoAccessWords(groupMayOpen, name, HasGroup(status.st_gid), g != nullptr && Listed(*g));
}

int Ports(const Options& options, Environment& env) {
  const MachinePorts& machine = env.machinePorts;
  RecordWriter writer(LayoutOf(options, env), PortsSchema(), env.out);
  for (const std::string& path :
       ListSerialPorts(machine.devRoot, machine.sysTtyRoot, machine.probe)) {
    const SerialPortFacts facts =
        DescribeSerialPort(path, machine.sysTtyRoot, machine.devRoot + "/serial/by-id");
    Record r(PortsSchema());
    r.Set("device", facts.device);
    r.Set("by_id", TextOrNone(facts.byId));
    r.Set("driver", TextOrNone(facts.driver));
    r.Set("vendor_id", TextOrNone(facts.vendorId));
    r.Set("product_id", TextOrNone(facts.productId));
    r.Set("manufacturer", TextOrNone(facts.manufacturer));
    r.Set("product", TextOrNone(facts.product));
    r.Set("serial", TextOrNone(facts.serial));
    // The reason is asked for once and fills both fields, so can_open is true exactly when why_not
    // is empty.
    const std::string whyNot = machine.whyNotOpen(path);
    r.Set("can_open", whyNot.empty());
    r.Set("why_not", TextOrNone(whyNot));
    writer.Write(r);
  }
  // No port is no failure: the header says what would be listed.
  writer.Finish(RecordWriter::kTableHeader);
  return kExitOk;
}

}  // namespace hart::ctl
