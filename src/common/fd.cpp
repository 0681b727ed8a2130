/*
 * Closes owned descriptors and writes whole buffers, reporting failures as errno values.
 */
#include "common/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace quorvane::common {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Ownership is given up before closing, so a failed close is not tried again.
std::expected<void, int> UniqueFd::close() {
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> write_all(int fd, std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return std::unexpected(EIO);
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace quorvane::common
