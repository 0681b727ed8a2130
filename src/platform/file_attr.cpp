#include "platform/file_attr.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

namespace quorvane::platform {
namespace {
mode_t with_readonly(mode_t mode, bool readonly) {
  mode &= 07777;
  if (readonly) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  else mode |= S_IWUSR;
  return mode;
}
}  // namespace

std::expected<bool, int> is_readonly(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

std::expected<void, int> set_readonly(const std::filesystem::path& path, bool readonly) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
  // Written back even when unchanged, as the attribute write always is.
  if (::chmod(path.c_str(), with_readonly(st.st_mode, readonly)) != 0) return std::unexpected(errno);
  return {};
}


std::expected<void, int> set_readonly_at(int fd, bool readonly) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  if (S_ISLNK(st.st_mode)) return std::unexpected(ELOOP);
  // fchmod refuses an O_PATH descriptor; its entry in /proc names the same open file.
  // Written back even when unchanged, as the attribute write always is.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(self.c_str(), with_readonly(st.st_mode, readonly)) != 0) return std::unexpected(errno);
  return {};
}
}  // namespace quorvane::platform
