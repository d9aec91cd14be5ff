# hart_ui: the 80x25 text UI kit (windows, text, keys, menus, entry fields)
# and the headless backend that tests and scripted runs drive it through. It
# knows nothing of HART.
add_library(hart_ui
  ${CMAKE_CURRENT_LIST_DIR}/screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/keys.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_ui.cpp
  ${CMAKE_CURRENT_LIST_DIR}/menu.cpp
  ${CMAKE_CURRENT_LIST_DIR}/entry_field.cpp
  ${CMAKE_CURRENT_LIST_DIR}/headless_backend.cpp)
hart_layer(hart_ui)
target_link_libraries(hart_ui PUBLIC hart_platform)
hart_warnings(hart_ui)
