# The Debian package's version, the top entry of CHANGELOG, is the
# project's VERSION.
file(STRINGS ${CHANGELOG} top LIMIT_COUNT 1)
if(NOT top MATCHES "^hartmaster \\(([^)]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG} does not begin with a hartmaster entry: ${top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG} is at ${CMAKE_MATCH_1}, the project at ${VERSION}: "
                      "add a changelog entry (dch -v ${VERSION})")
endif()
