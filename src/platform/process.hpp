#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::platform {
// The full path of the running program file. Error: errno.
std::expected<std::filesystem::path, int> current_exe();
}  // namespace quorvane::platform
