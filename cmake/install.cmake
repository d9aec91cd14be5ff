# What `cmake --install` puts under the prefix: the four programs and a
# manual page for each in section 1 (the two builds of the master share
# one page). The pages carry the project's version.
install(TARGETS hartmenu-a hartmenu-b tagprobe hartsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(HART_MAN_PAGES hartmenu tagprobe hartsim)
foreach(page ${HART_MAN_PAGES})
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
endforeach()
set(HART_MAN_DIR ${CMAKE_INSTALL_MANDIR}/man1)
foreach(build a b)
  install(FILES ${PROJECT_BINARY_DIR}/man/hartmenu.1 DESTINATION ${HART_MAN_DIR}
          RENAME hartmenu-${build}.1)
endforeach()
install(FILES ${PROJECT_BINARY_DIR}/man/tagprobe.1 ${PROJECT_BINARY_DIR}/man/hartsim.1
        DESTINATION ${HART_MAN_DIR})
