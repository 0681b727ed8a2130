/*
 * Creates folders, temporary files and whole-file replacements on POSIX calls, and reads files
 * back. A replacement runs in a fixed order: temporary file, permission bits, data, flush, close,
 * rename, folder flush. A failure before the rename has taken effect removes the temporary file
 * and leaves the target alone, while a failed folder flush is reported after the target was
 * replaced.
 */
#include "common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace quorvane::common {
// Works upwards by recursion until it meets a folder that exists, then creates the missing ones on
// the way back down. stat follows symbolic links, so a link to a folder counts as a folder; an
// existing non-folder gives ENOTDIR.
std::expected<void, int> create_private_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(ENOTDIR);
  }
  if (errno != ENOENT) return std::unexpected(errno);
  // The root is its own parent, so the comparison ends the recursion there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = create_private_dirs(dir.parent_path()); !up) return up;
  }
  // EEXIST is accepted because another process may create the folder after the stat above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  return {};
}

namespace {
constexpr std::string_view kTempPrefix = ".tmp";
constexpr std::string_view kTempAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTempRandomChars = 6;

std::string random_temp_name(std::mt19937_64& rng) {
  // Both bounds are inclusive, hence the minus one.
  std::uniform_int_distribution<std::size_t> pick(0, kTempAlphabet.size() - 1);
  std::string name(kTempPrefix);
  for (std::size_t i = 0; i < kTempRandomChars; ++i) name += kTempAlphabet[pick(rng)];
  return name;
}

// Tries random names until `create` makes one that did not exist.
template <class Create>
std::expected<std::pair<UniqueFd, std::string>, int> create_temp_named(Create create) {
  std::random_device rd;
  std::mt19937_64 rng((static_cast<std::uint64_t>(rd()) << 32) ^ rd());
  for (int attempt = 0; attempt < 65536; ++attempt) {
    std::string name = random_temp_name(rng);
    int fd = create(name);
    if (fd >= 0) return std::pair{UniqueFd(fd), std::move(name)};
    if (errno != EEXIST) return std::unexpected(errno);
  }
  return std::unexpected(EEXIST);
}
}  // namespace

// The length must be 4 + 6 = 10: ".tmpAb3xYz" matches, ".tmpAb3-Yz" does not.
bool is_temp_file_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kTempRandomChars || !name.starts_with(kTempPrefix)) return false;
  return name.substr(kTempPrefix.size()).find_first_not_of(kTempAlphabet) == std::string_view::npos;
}

std::expected<std::pair<UniqueFd, std::filesystem::path>, int> create_temp_file(const std::filesystem::path& folder) {
  auto made = create_temp_named([&](const std::string& name) {
    // O_EXCL makes the open fail with EEXIST when the name is taken, which is what drives the
    // retry.
    return ::open((folder / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  });
  if (!made) return std::unexpected(made.error());
  return std::pair{std::move(made->first), folder / made->second};
}

std::expected<std::pair<UniqueFd, std::string>, int> create_temp_file_at(int dir) {
  return create_temp_named([&](const std::string& name) {
    return ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  });
}

std::expected<void, int> sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  if (::fsync(fd.get()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, int> write_file_atomic(const std::filesystem::path& target, std::string_view data, unsigned mode) {
  const auto folder = target.parent_path();
  (void)create_private_dirs(folder);
  // Using the target's own folder keeps the rename within one file system, where it can replace
  // the target in one step.
  auto temp = create_temp_file(folder);
  if (!temp) return std::unexpected(temp.error());
  auto& [fd, tmp] = *temp;
  // Takes the error by value, so the close and unlink here cannot overwrite the errno being
  // reported.
  auto fail = [&](int e) -> std::expected<void, int> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  };
  // The file starts as 0600; fchmod ignores the umask, so the requested bits are set exactly.
  if (mode != 0600 && ::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return fail(errno);
  if (auto w = write_all(fd.get(), data); !w) return fail(w.error());
  // Must precede the rename, or a power loss could leave the target's name on incomplete data.
  if (::fsync(fd.get()) != 0) return fail(errno);
  if (auto c = fd.close(); !c) return fail(c.error());
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  // The rename is only durable once the folder is.
  return sync_folder(folder);
}

std::expected<std::string, int> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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

std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Non-blocking: the open of a FIFO would wait for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return std::unexpected(IoError::last_os());
  struct stat st{};
  // Checks the opened descriptor rather than the path, so the file examined is the one read.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::last_os());
  if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "not a regular file"));
  const std::string too_large = "larger than " + std::to_string(max_bytes) + " bytes";
  // The limit itself is allowed: with max_bytes 10, a file of 10 bytes passes and one of 11 is
  // refused. Checking first also bounds the reserve below.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(IoError::custom(IoError::Kind::InvalidData, too_large));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::last_os());
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      return std::unexpected(IoError::custom(IoError::Kind::InvalidData, too_large));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}
}  // namespace quorvane::common
