// The two builds of the interactive master. They share every line of code
// and differ only in how they behave on the line (link/line/behaviour.h);
// each program picks its build when it is built.
#pragma once

#include "link/line/behaviour.h"

namespace hart {

struct MasterBuild {
  const char* name;           // the program's name, "hartmenu-a"
  const LineBehaviour& line;  // its timing and search preambles
};

// Checks for a quiet line before keying and waits longer for replies.
inline constexpr MasterBuild kBuildA{"hartmenu-a", kBuildALine};
// Keys at once and waits less.
inline constexpr MasterBuild kBuildB{"hartmenu-b", kBuildBLine};

}  // namespace hart
