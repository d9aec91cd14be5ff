// The programs of the project as a test runs them: their names and where
// the build put them. A test that includes this defines HARTMENU_A_PATH,
// HARTMENU_B_PATH, TAGPROBE_PATH and HARTSIM_PATH (target_compile_definitions).
#pragma once

namespace hart::test {

struct Program {
  const char* name;
  const char* path;
};

inline constexpr Program kPrograms[] = {
    {"hartmenu-a", HARTMENU_A_PATH},
    {"hartmenu-b", HARTMENU_B_PATH},
    {"tagprobe", TAGPROBE_PATH},
    {"hartsim", HARTSIM_PATH},
};

}  // namespace hart::test
