# The one version of every program, as the project() call sets it, handed to
# the code in a generated header: #include "hart_version.h", hart::kVersion.
configure_file(${CMAKE_CURRENT_LIST_DIR}/hart_version.h.in
               ${PROJECT_BINARY_DIR}/generated/hart_version.h @ONLY)
add_library(hart_version INTERFACE)
target_include_directories(hart_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
