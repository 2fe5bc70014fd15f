# The direction of the layering, stated by the build. Each room (a folder below src/, or kernels/)
# has a view in the build tree, rooms/<room>/, holding one link named <room> to its folder. A target
# of ours gets the views of its own room and of the rooms below it, and no other include folder of
# ours, so an include of a higher room's header does not compile. From the bottom:
#
#   platform                                 (its library also holds the kernels' objects)
#   package, then scene; timeline (sees platform only); then documents
#   kernels                                  (sees platform only)
#   gpu, renderer, denoise, textures         (the Renderer spreads over them: one level)
#   navigation, animation
#   app, ui, update
#
# The one exception is the declaration of a class that lower rooms define members of or take (the
# PlayerApp in app/player_app.h): the headers of higher rooms that it needs are linked into a view of
# their own, which only the source files that name the class get. scripts/check-layers reads the
# compile commands and checks that the rooms form these floors.
#
# Links go the same way: each library links only the libraries below it (src/CMakeLists.txt), so a
# program lists them top down and the linker searches each once; with LLVM's linker a reference from
# a library to one listed before it (a call up) fails the link.

# An interface target room_<name> whose view shows the folder source_dir as <name>/.
function(halvane_room name source_dir)
  set(view ${CMAKE_BINARY_DIR}/rooms/${name})
  if(NOT IS_SYMLINK ${view}/${name})
    file(MAKE_DIRECTORY ${view})
    file(CREATE_LINK ${source_dir} ${view}/${name} SYMBOLIC)
  endif()
  add_library(room_${name} INTERFACE)
  target_include_directories(room_${name} INTERFACE ${view})
endfunction()

# The header (a path below src/) and every header below src/ that it includes, in turn.
function(halvane_header_closure out header)
  set(seen)
  set(todo ${header})
  while(todo)
    list(POP_FRONT todo current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    file(STRINGS ${CMAKE_SOURCE_DIR}/src/${current} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" included "${line}")
      if(EXISTS ${CMAKE_SOURCE_DIR}/src/${included})
        list(APPEND todo ${included})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# A view `name` that shows, of the header and what it includes, the headers that lie in the rooms
# given after it; its folder is left in the variable `name`. The build configures again when one of
# those headers changes.
function(halvane_declaration_view name header)
  halvane_header_closure(closure ${header})
  set(view ${CMAKE_BINARY_DIR}/rooms/${name})
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view})
  foreach(file IN LISTS closure)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${file})
    string(REGEX MATCH "^[^/]+" room ${file})
    if(room IN_LIST ARGN)
      get_filename_component(folder ${view}/${file} DIRECTORY)
      file(MAKE_DIRECTORY ${folder})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${file} ${view}/${file} SYMBOLIC)
    endif()
  endforeach()
  set(${name} ${view} PARENT_SCOPE)
endfunction()

# Gives the view to the sources among ARGN that name the class.
function(halvane_declaration_users view class)
  foreach(source IN LISTS ARGN)
    file(STRINGS ${source} named REGEX "${class}" LIMIT_COUNT 1)
    if(named)
      set_property(SOURCE ${source} APPEND PROPERTY INCLUDE_DIRECTORIES ${view})
    endif()
  endforeach()
endfunction()

# Makes a call up from a library to one listed before it fail the target's link (LLVM's linker; the
# GNU linker, which searches each library once, fails on it anyway).
function(halvane_one_pass_link target)
  if(HALVANE_HAVE_LLD)
    target_link_options(${target} PRIVATE LINKER:--warn-backrefs LINKER:--fatal-warnings)
  endif()
endfunction()
