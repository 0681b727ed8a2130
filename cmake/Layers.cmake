# The layers of src/, each a static library of its own:
#   common <- platform <- shell <- the modules (email, citius, desktop_sync) <- app
# A layer's include path holds only its own folder and those of the layers it names (and,
# through them, theirs): each layer has an include root build/layers/<name>/ that holds one
# link, <name> -> src/<name>. So `#include "email/x.hpp"` is found only by a layer that lists
# email, and an include upwards fails to compile. Includes by relative or absolute path
# would get around that, so they are refused (cmake/LayerIncludes.cmake); so is an include
# from one of the layer's folders to a sibling above it, in the order FOLDERS gives.
include(${CMAKE_CURRENT_LIST_DIR}/LayerIncludes.cmake)

# quorvane_layer(<name> [LAYERS <lower layers...>] [LIBS <third-party targets...>]
#                [FOLDERS <the layer's folders, lowest first...>] [EXCLUDE <regex...>])
# makes quorvane_<name> from every src/<name>/**.cpp except those whose path matches one of
# the EXCLUDE expressions. Globbed, so a file added or moved inside the folder needs no edit.
function(quorvane_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 L "" "" "LAYERS;LIBS;FOLDERS;EXCLUDE")
  set(folder ${CMAKE_SOURCE_DIR}/src/${name})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${folder}/*.cpp)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${folder}/*.hpp ${folder}/*.h)
  foreach(pattern IN LISTS L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${pattern}")
  endforeach()

  quorvane_check_layer_includes(${folder} "${L_FOLDERS}")
  # A list cannot pass through a command line as one argument; commas can.
  string(REPLACE ";" "," order "${L_FOLDERS}")
  set(root ${CMAKE_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${folder} ${root}/${name} SYMBOLIC)
  # The same check when a file of the layer changes; the layer's files compile after it.
  # A target of its own, which waits for nothing: a command inside the library would wait
  # for the lower layers to be linked, and so would the library's compiles.
  set(stamp ${root}/includes.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DFOLDER=${folder} -DORDER=${order} -DSTAMP=${stamp}
      -P ${CMAKE_SOURCE_DIR}/cmake/LayerIncludes.cmake
    DEPENDS ${sources} ${headers} ${CMAKE_SOURCE_DIR}/cmake/LayerIncludes.cmake
    COMMENT "Checking the includes of src/${name}" VERBATIM)
  add_custom_target(quorvane_${name}_includes DEPENDS ${stamp})

  add_library(quorvane_${name} STATIC ${sources})
  add_dependencies(quorvane_${name} quorvane_${name}_includes)
  target_include_directories(quorvane_${name} PUBLIC ${root})
  foreach(lower IN LISTS L_LAYERS)
    target_link_libraries(quorvane_${name} PUBLIC quorvane_${lower})
  endforeach()
  target_link_libraries(quorvane_${name} PUBLIC ${L_LIBS})
  # The precompiled headers (standard, JSON, log) and their flags are the same in every
  # layer, so the lowest layer's serves them all.
  quorvane_precompile(quorvane_${name} SHARED_WITH quorvane_common)
endfunction()
