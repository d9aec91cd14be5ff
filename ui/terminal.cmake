# hart_ui_terminal: the backend that shows the screen on a Unix terminal
# through ncurses (wide-character build) and reads its keys.
find_package(PkgConfig REQUIRED)
pkg_check_modules(NCURSESW REQUIRED IMPORTED_TARGET GLOBAL ncursesw)

add_library(hart_ui_terminal
  ${CMAKE_CURRENT_LIST_DIR}/terminal_backend.cpp
  ${CMAKE_CURRENT_LIST_DIR}/terminal_mapping.cpp)
hart_layer(hart_ui_terminal HEADERS terminal_backend.h)
# The kit provides the screen, its code page 437 tables and the key helpers.
target_link_libraries(hart_ui_terminal PUBLIC hart_ui hart_platform PRIVATE PkgConfig::NCURSESW)
hart_warnings(hart_ui_terminal)
