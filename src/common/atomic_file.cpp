#include "common/atomic_file.hpp"

#include "common/fd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <random>
#include <sstream>

namespace common {
std::expected<void, int> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ENOTDIR);
  }
  if (errno != ENOENT) return std::unexpected(errno);
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = create_private_dirs(dir.parent_path()); !up) return up;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  return {};
}

std::expected<void, int> write_file_atomic(const std::filesystem::path& target, std::string_view data, unsigned mode) {
  (void)create_private_dirs(target.parent_path());
  std::random_device rd;
  auto tmp = target.parent_path() / ("." + target.filename().string() + ".tmp" + std::to_string(rd()));
  common::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(errno);
  if (mode != 0600 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
    int e = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  if (auto w = write_all(fd.get(), data); !w) {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(w.error());
  }
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  if (auto c = fd.close(); !c) {
    ::unlink(tmp.c_str());
    return std::unexpected(c.error());
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  return {};
}

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}
}  // namespace common
