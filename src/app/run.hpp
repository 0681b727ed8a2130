#pragma once
#include <string>
#include <vector>

namespace quorvane {
// Start-up: builds everything in its order and enters the event loop; never returns.
[[noreturn]] void run(std::vector<std::string> args);
}
