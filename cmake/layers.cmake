# Layers that hold by themselves. Every library sees its own headers and
# those of the libraries it links, and nothing else: an include that climbs
# a layer ("link/line/modem_port.h" in core/) is not found and fails the build.
#
# Each library gets an include root of its own in the build tree,
#   <build>/layers/<library>/<folder>/<header>.h
# a symbolic link to each of its headers in the source tree, so sources keep
# writing #include "core/frame.h" and stay where they are. The roots travel
# with target_link_libraries, so the libraries a library links are exactly
# the layers it may use.
#
#   hart_layer(<library>)   the headers of the library's folder
#
# A library owns every header of its folder and of the subfolders that hold
# no library of their own, new ones too (the folders are globbed again on
# every build): link/hartip/transport.h is hart_link's, ui/terminal/backend.h
# is hart_ui_terminal's (ui/terminal/ holds a library that sits on hart_ui).
# At the end of the configuration, hart_layers_check() refuses any target
# that still puts the whole source tree on its include path.

set(HART_LAYER_ROOTS ${PROJECT_BINARY_DIR}/layers)

function(hart_layer target)
  if(ARGN)
    message(FATAL_ERROR "hart_layer(${target} ${ARGN}): a library owns its whole folder; "
                        "a second library of a folder goes in a subfolder of its own")
  endif()
  get_target_property(folder ${target} SOURCE_DIR)
  set(root ${HART_LAYER_ROOTS}/${target})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${root}>)
  set_property(GLOBAL APPEND PROPERTY HART_LAYER_TARGETS ${target})
  set_property(GLOBAL PROPERTY HART_LAYER_FOLDER_${target} ${folder})
endfunction()

# Makes the include roots: called once, after every library is declared.
function(hart_layers_finish)
  get_property(targets GLOBAL PROPERTY HART_LAYER_TARGETS)
  set(folders "")
  foreach(target ${targets})
    get_property(folder GLOBAL PROPERTY HART_LAYER_FOLDER_${target})
    if(folder IN_LIST folders)
      message(FATAL_ERROR "${target}: ${folder} holds another library already; one library per folder")
    endif()
    list(APPEND folders ${folder})
  endforeach()
  foreach(target ${targets})
    get_property(folder GLOBAL PROPERTY HART_LAYER_FOLDER_${target})
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${folder} ${folder}/*.h)
    # Not those of a library in a subfolder: that is a layer of its own.
    foreach(other ${folders})
      string(FIND "${other}" "${folder}/" at)
      if(at EQUAL 0)
        file(RELATIVE_PATH sub ${folder} ${other})
        list(FILTER headers EXCLUDE REGEX "^${sub}/")
      endif()
    endforeach()
    file(RELATIVE_PATH name ${PROJECT_SOURCE_DIR} ${folder})
    set(root ${HART_LAYER_ROOTS}/${target})
    file(REMOVE_RECURSE ${root})
    foreach(header ${headers})
      get_filename_component(directory ${root}/${name}/${header} DIRECTORY)
      file(MAKE_DIRECTORY ${directory})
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
