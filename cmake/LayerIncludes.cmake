# Two rules for the includes of a layer's files, checked when the build is configured
# (cmake/Layers.cmake) and again by the build whenever a file of the layer changes:
#   cmake -DFOLDER=<layer folder> -DORDER=<folders> -DSTAMP=<file to touch> -P cmake/LayerIncludes.cmake
# - An include that names its file by a relative path ("../x.hpp", "common/../shell/x.hpp") or
#   by an absolute one reaches past the include folders that keep the layers apart, so none
#   is allowed in src/.
# - Inside a layer, its folders stand in the order the layer gives, lowest first (shell:
#   loop, access, desktop, bridge, services, updater); a file in one folder may include from
#   its own folder and those below it, never from a sibling above it. Every folder of a
#   layer that has folders is in its order. The files at the layer's top are its own
#   business and may include from any of its folders.
function(quorvane_check_layer_includes folder order)
  get_filename_component(layer ${folder} NAME)
  file(GLOB_RECURSE files ${folder}/*.cpp ${folder}/*.hpp ${folder}/*.h)
  set(found "")
  set(upwards "")
  set(unranked "")
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*\\.\\./|/)")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      string(APPEND found "\n  ${file}: ${line}")
    endforeach()
    file(RELATIVE_PATH inside ${folder} ${file})
    if(NOT inside MATCHES "/" OR NOT order)
      continue()
    endif()
    string(REGEX REPLACE "/.*" "" own ${inside})
    list(FIND order ${own} own_rank)
    if(own_rank LESS 0)
      string(APPEND unranked "\n  ${file}")
      continue()
    endif()
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"${layer}/[^/\"]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^\"]*\"${layer}/([^/\"]+)/.*$" "\\1" other "${line}")
      list(FIND order ${other} other_rank)
      if(other_rank GREATER own_rank)
        string(STRIP "${line}" line)
        string(APPEND upwards "\n  ${file}: ${line} (${own} stands below ${other})")
      endif()
    endforeach()
  endforeach()
  if(found)
    message(FATAL_ERROR "An include in src/ names its file by a relative or absolute path; "
      "name it from its layer's folder (\"shell/loop/app.hpp\"):${found}")
  endif()
  if(unranked)
    message(FATAL_ERROR "A folder of src/${layer}/ is not in its layer's FOLDERS (src/${layer}/CMakeLists.txt), "
      "so nothing says which of its siblings it may include:${unranked}")
  endif()
  if(upwards)
    string(REPLACE ";" ", " shown "${order}")
    message(FATAL_ERROR "An include in src/${layer}/ reaches a folder above its own (the order, "
      "lowest first: ${shown}); put what it needs where its lowest user can see it:${upwards}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND FOLDER)
  string(REPLACE "," ";" order "${ORDER}")
  quorvane_check_layer_includes(${FOLDER} "${order}")
  file(TOUCH ${STAMP})
endif()
