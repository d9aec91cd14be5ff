# Installs the build at BUILD_DIR under PREFIX and checks what arrived there.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${out}${err}")
endif()

foreach(program hartmenu-a hartmenu-b tagprobe hartsim)
  set(binary ${PREFIX}/${BINDIR}/${program})
  if(NOT EXISTS ${binary})
    message(FATAL_ERROR "not installed: ${binary}")
  endif()
  set(page ${PREFIX}/${MANDIR}/man1/${program}.1)
  if(NOT EXISTS ${page})
    message(FATAL_ERROR "no manual page: ${page}")
  endif()
  # groff -ww: every warning; a page must render without one.
  execute_process(COMMAND groff -ww -man -Tutf8 ${page}
                  RESULT_VARIABLE status OUTPUT_VARIABLE rendered ERROR_VARIABLE warnings)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff on ${page}: ${warnings}")
  endif()
  if(NOT rendered MATCHES "${program}")
    message(FATAL_ERROR "${page} does not name ${program}")
  endif()
  if(NOT rendered MATCHES "hartmaster ${VERSION}")
    message(FATAL_ERROR "${page} does not carry the version ${VERSION}")
  endif()
endforeach()

# Every program that answers --version answers with the project's version.
foreach(program hartmenu-a hartmenu-b hartsim tagprobe)
  execute_process(COMMAND ${PREFIX}/${BINDIR}/${program} --version
                  RESULT_VARIABLE status OUTPUT_VARIABLE version)
  if(NOT status EQUAL 0 OR NOT version STREQUAL "${program} ${VERSION}\n")
    message(FATAL_ERROR "${program} --version said '${version}' (status ${status})")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
