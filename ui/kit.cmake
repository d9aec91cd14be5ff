# add_library(hart_ui ...): the kit and the headless backend.
