# HART_DPKG_BUILDFLAGS builds with the flags Debian builds its packages
# with: dpkg-buildflags' CPPFLAGS, CXXFLAGS and LDFLAGS with every hardening
# feature it knows (DEB_BUILD_MAINT_OPTIONS=hardening=+all, as debian/rules
# asks, unless the environment says otherwise). They come before
# CMAKE_CXX_FLAGS, so a flag given there has the last word: the hardened
# preset raises _FORTIFY_SOURCE to 3 and adds -fcf-protection that way.
# They are read anew at every configure.
option(HART_DPKG_BUILDFLAGS "Build with dpkg-buildflags' hardened flags" OFF)
if(HART_DPKG_BUILDFLAGS)
  find_program(HART_DPKG_BUILDFLAGS_PROGRAM dpkg-buildflags REQUIRED)
  if(NOT DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
    set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all")
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    # From the source tree, as in a package build: the file prefix map it
    # gives then maps the sources' paths to ".".
    execute_process(COMMAND ${HART_DPKG_BUILDFLAGS_PROGRAM} --get ${kind}
                    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE dpkg_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
                    COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  set(CMAKE_CXX_FLAGS "${dpkg_CPPFLAGS} ${dpkg_CXXFLAGS} ${CMAKE_CXX_FLAGS}")
  foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS "${dpkg_LDFLAGS} ${CMAKE_${kind}_LINKER_FLAGS}")
  endforeach()
  message(STATUS "dpkg-buildflags ($ENV{DEB_BUILD_MAINT_OPTIONS}): ${CMAKE_CXX_FLAGS}; "
                 "linker: ${dpkg_LDFLAGS}")
endif()
