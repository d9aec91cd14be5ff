// The programs of the project as a test runs them: their names, where the
// build put them, and the arguments that make a command line they run with
// (hartctl needs a port and a command; the others nothing). A test that
// includes this defines HARTMENU_A_PATH, HARTMENU_B_PATH, TAGPROBE_PATH,
// HARTSIM_PATH, HARTCTL_PATH and HARTD_PATH (hart_test PROGRAMS ${HART_PROGRAMS}).
#pragma once

#include <string>
#include <vector>

namespace hart::test {

struct Program {
  const char* name;
  const char* path;
  // Put right after the program's path, before a test's own arguments.
  std::vector<const char*> leading = {};
  // A mistake on the command line is one line that points to --help, in
  // place of the line and the usage.
  bool oneLineMistakes = false;

  // The command line: the path, the leading arguments, then `args`.
  std::vector<std::string> With(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), leading.begin(), leading.end());
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

inline const Program kPrograms[] = {
    {"hartmenu-a", HARTMENU_A_PATH},
    {"hartmenu-b", HARTMENU_B_PATH},
    {"tagprobe", TAGPROBE_PATH},
    {"hartsim", HARTSIM_PATH},
    {"hartctl", HARTCTL_PATH, {"--port", "sim", "scan"}, true},
    {"hartd", HARTD_PATH, {"--port", "sim", "--http", "127.0.0.1:0"}},
};

}  // namespace hart::test
