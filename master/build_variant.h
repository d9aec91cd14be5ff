// The two builds of the interactive master. They share every line of code
// and differ only in the timing of the send/receive cycle and in the
// preambles of the search request; each program picks its variant when it
// is built.
#pragma once

#include <cstdint>

#include "link/transact.h"

namespace hart {

struct MasterBuild {
  const char* name;              // the program's name, "hartmenu-a"
  const TransactTiming& timing;  // waits of the send/receive cycle
  uint8_t searchPreambles;       // preambles of the command 0 search request
};

// Checks for a quiet line before keying and waits longer for replies.
inline constexpr MasterBuild kBuildA{"hartmenu-a", kBuildATiming, 20};
// Keys at once and waits less.
inline constexpr MasterBuild kBuildB{"hartmenu-b", kBuildBTiming, 5};

}  // namespace hart
