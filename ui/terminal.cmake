# add_library(hart_ui_terminal ...): the ncurses backend.
