# The benchmarks (bench/): programs run by hand that measure exchanges and
# screens in real time. The presets and ./check build them; a user's or a
# packager's build leaves them out.
option(HART_BUILD_BENCHMARKS "Build the benchmarks" OFF)
if(HART_BUILD_BENCHMARKS)
  add_subdirectory(bench)
endif()
