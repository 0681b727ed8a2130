#include "platform/file_attr.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace platform {
std::expected<bool, int> is_readonly(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

std::expected<void, int> set_readonly(const std::filesystem::path& path, bool readonly) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  mode_t mode = st.st_mode & 07777;
  if (readonly) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else mode |= S_IWUSR;
  // Written back even when unchanged, as the attribute write always is.
  if (::chmod(path.c_str(), mode) != 0) return std::unexpected(errno);
  return {};
}
}  // namespace platform
