#pragma once
// Levelled logging facade. Each module logs under its own target name. Records go to
// standard error only when QUORVANE_LOG names a level (trace, debug, info, warn, error);
// otherwise they are dropped.
#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace quorvane::common {
std::shared_ptr<spdlog::logger> logger(std::string_view target);
}
