# HART_SANITIZE builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer; any report ends the program with an error.
option(HART_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(HART_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
