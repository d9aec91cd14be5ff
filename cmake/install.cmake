# What `cmake --install` puts under the prefix: the programs, a manual
# page for each in section 1 (the two builds of the master share one page
# source) and hartctl's completion for bash, where bash-completion looks. The pages carry the project's version. A new program is one more
# name in HART_PROGRAMS and, with a page man/<name>.1.in, in HART_MAN_PAGES.
set(HART_PROGRAMS hartmenu-a hartmenu-b tagprobe hartsim hartctl hartd)
set(HART_MAN_PAGES hartmenu tagprobe hartsim hartctl hartd)

install(TARGETS ${HART_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
set(HART_MAN_DIR ${CMAKE_INSTALL_MANDIR}/man1)
foreach(page ${HART_MAN_PAGES})
  configure_file(${PROJECT_SOURCE_DIR}/man/${page}.1.in ${PROJECT_BINARY_DIR}/man/${page}.1 @ONLY)
  if(page STREQUAL "hartmenu")
    foreach(build a b)
      install(FILES ${PROJECT_BINARY_DIR}/man/hartmenu.1 DESTINATION ${HART_MAN_DIR}
              RENAME hartmenu-${build}.1)
    endforeach()
  else()
    install(FILES ${PROJECT_BINARY_DIR}/man/${page}.1 DESTINATION ${HART_MAN_DIR})
  endif()
endforeach()

set(HART_BASH_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/completion/hartctl DESTINATION ${HART_BASH_COMPLETION_DIR})
