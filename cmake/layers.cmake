# Layers that hold by themselves. Every library sees its own headers and
# those of the libraries it links, and nothing else: an include that climbs
# a layer ("link/modem_port.h" in core/) is not found and fails the build.
#
# Each library gets an include root of its own in the build tree,
#   <build>/layers/<library>/<folder>/<header>.h
# a symbolic link to each of its headers in the source tree, so sources keep
# writing #include "core/frame.h" and stay where they are. The roots travel
# with target_link_libraries, so the libraries a library links are exactly
# the layers it may use.
#
#   hart_layer(<library>)                   the headers of the library's folder
#   hart_layer(<library> HEADERS a.h b.h)   only these (the folder holds more
#                                           than one library)
#
# A library without HEADERS owns every header of its folder that no other
# library there names, new ones too (the folder is globbed again on every
# build). At the end of the configuration, hart_layers_check() refuses any
# target that still puts the whole source tree on its include path.

set(HART_LAYER_ROOTS ${PROJECT_BINARY_DIR}/layers)

function(hart_layer target)
  cmake_parse_arguments(L "" "" "HEADERS" ${ARGN})
  get_target_property(folder ${target} SOURCE_DIR)
  set(root ${HART_LAYER_ROOTS}/${target})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  set_property(GLOBAL APPEND PROPERTY HART_LAYER_TARGETS ${target})
  set_property(GLOBAL PROPERTY HART_LAYER_FOLDER_${target} ${folder})
  if(L_HEADERS)
    set_property(GLOBAL PROPERTY HART_LAYER_HEADERS_${target} ${L_HEADERS})
    set_property(GLOBAL APPEND PROPERTY HART_LAYER_CLAIMED_${folder} ${L_HEADERS})
  endif()
endfunction()

# Makes the include roots: called once, after every library is declared.
function(hart_layers_finish)
  get_property(targets GLOBAL PROPERTY HART_LAYER_TARGETS)
  foreach(target ${targets})
    get_property(folder GLOBAL PROPERTY HART_LAYER_FOLDER_${target})
    get_property(headers GLOBAL PROPERTY HART_LAYER_HEADERS_${target})
    if(NOT headers)
      file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.h)
      get_property(claimed GLOBAL PROPERTY HART_LAYER_CLAIMED_${folder})
      if(claimed)
        list(REMOVE_ITEM headers ${claimed})
      endif()
    endif()
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${folder})
    set(root ${HART_LAYER_ROOTS}/${target})
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root}/${name})
    foreach(header ${headers})
      if(NOT EXISTS ${folder}/${header})
        message(FATAL_ERROR "${target}: no header ${name}/${header}")
      endif()
      file(CREATE_LINK ${folder}/${header} ${root}/${name}/${header} SYMBOLIC)
    endforeach()
  endforeach()
  hart_layers_check(${PROJECT_SOURCE_DIR})
endfunction()

# No target of the project may see the whole source tree: that would let
# any include climb.
function(hart_layers_check directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(dirs ${target} ${property})
      if(dirs AND "${PROJECT_SOURCE_DIR}" IN_LIST dirs)
        message(FATAL_ERROR "${target} has the whole source tree on its include path; "
                            "give it hart_layer(${target}) instead (cmake/layers.cmake)")
      endif()
    endforeach()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    hart_layers_check(${subdirectory})
  endforeach()
endfunction()
