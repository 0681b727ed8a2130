# An include that names its file by a relative path ("../x.hpp", "common/../shell/x.hpp") or
# by an absolute one reaches past the include folders that keep the layers apart, so none is
# allowed in src/. cmake/Layers.cmake checks every layer when the build is configured, and
# the build checks a layer again whenever one of its files changes:
#   cmake -DFOLDER=<layer folder> -DSTAMP=<file to touch> -P cmake/LayerIncludes.cmake
function(quorvane_check_layer_includes folder)
  file(GLOB_RECURSE files ${folder}/*.cpp ${folder}/*.hpp ${folder}/*.h)
  set(found "")
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*\\.\\./|/)")
    foreach(line IN LISTS lines)
      string(STRIP "${line}" line)
      string(APPEND found "\n  ${file}: ${line}")
    endforeach()
  endforeach()
  if(found)
    message(FATAL_ERROR "An include in src/ names its file by a relative or absolute path; "
      "name it from its layer's folder (\"shell/loop/app.hpp\"):${found}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND FOLDER)
  quorvane_check_layer_includes(${FOLDER})
  file(TOUCH ${STAMP})
endif()
