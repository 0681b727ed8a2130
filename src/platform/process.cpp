/*
 * Finds the running program's own file by reading the link that Linux keeps at /proc/self/exe.
 */
#include "platform/process.hpp"

#include <cerrno>
#include <system_error>

namespace quorvane::platform {
std::expected<std::filesystem::path, int> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.value());
  return p;
}
}  // namespace quorvane::platform
