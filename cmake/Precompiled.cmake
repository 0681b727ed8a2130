# Precompiled headers: the standard and third-party headers that nearly every file parses.
# Only headers that are not ours go in, so a file still has to name what it uses for the
# build without them (QUORVANE_PCH=OFF) to pass.
option(QUORVANE_PCH "Precompile the common standard and third-party headers" ON)

set(QUORVANE_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp> <spdlog/spdlog.h>)

# quorvane_precompile(target [UNOPTIMISED] [SHARED_WITH first] [headers...]): SHARED_WITH
# takes the header another target of the same flags precompiled, rather than making one
# more. GCC 12 forgets, for code it takes
# from a precompiled header, that the code came from a system header, and then reports its
# optimiser's false alarms inside libstdc++ (-Warray-bounds, -Wrestrict) as ours. So with
# GCC only targets built without optimisation (the test bodies) get one; clang gets one
# everywhere.
function(quorvane_precompile target)
  cmake_parse_arguments(PARSE_ARGV 1 P "UNOPTIMISED" "SHARED_WITH" "")
  if(NOT QUORVANE_PCH)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT P_UNOPTIMISED)
    return()
  endif()
  if(P_SHARED_WITH AND NOT P_SHARED_WITH STREQUAL target)
    target_precompile_headers(${target} REUSE_FROM ${P_SHARED_WITH})
  else()
    target_precompile_headers(${target} PRIVATE ${QUORVANE_PCH_HEADERS} ${P_UNPARSED_ARGUMENTS})
  endif()
endfunction()
