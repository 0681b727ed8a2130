#pragma once
// The file read-only attribute on Linux: read-only means no write permission bit at all
// (owner, group, others); clearing it gives the owner write permission back. The other
// permission bits are kept.
#include <expected>
#include <filesystem>

namespace quorvane::platform {
// Error: errno.
std::expected<bool, int> is_readonly(const std::filesystem::path& path);
std::expected<void, int> set_readonly(const std::filesystem::path& path, bool readonly);
// The same for the file open as `fd` (an O_PATH descriptor will do): the mode of that very
// file changes, whatever its name leads to meanwhile. A link is refused (ELOOP).
std::expected<void, int> set_readonly_at(int fd, bool readonly);
}  // namespace quorvane::platform
