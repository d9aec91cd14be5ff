# Warnings on the project's own targets. HART_WARNINGS_AS_ERRORS makes them
# errors: the presets, ./check and CI turn it on; a plain user build leaves
# it off, so a new compiler's new warning does not stop it.
option(HART_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)
function(hart_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Wformat=2 -Wimplicit-fallthrough)
  if(HART_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
