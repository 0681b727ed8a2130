# Precompiled headers: the standard and third-party headers that nearly every file parses.
# Only headers that are not ours go in, so a file still has to name what it uses for the
# build without them (QUORVANE_PCH=OFF) to pass.
option(QUORVANE_PCH "Precompile the common standard and third-party headers" ON)

set(QUORVANE_PCH_HEADERS
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <thread> <utility> <vector>
  <nlohmann/json.hpp> <spdlog/spdlog.h>)

function(quorvane_precompile target)
  if(QUORVANE_PCH)
    target_precompile_headers(${target} PRIVATE ${QUORVANE_PCH_HEADERS} ${ARGN})
  endif()
endfunction()
