/*
 * Tests for, moves and replaces local files, and gives a descriptor and a download the one reader
 * shape that read_up_to and read_exact take. New content is written beside the target and renamed
 * over it, so the target name shows the old bytes or the new, not a part.
 */
#include "desktop_sync/provider/io.hpp"

#include "common/atomic_file.hpp"
#include "desktop_sync/client/api.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane::desktop_sync {

bool exists_nofollow(const std::filesystem::path& path) {
  struct stat st {};
  // A FUSE mount whose process died answers ENOTCONN; any other failure counts as nothing there.
  return ::lstat(path.c_str(), &st) == 0 || errno == ENOTCONN;
}

bool exists_regular(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::expected<void, int> move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return std::unexpected(errno);
  auto data = common::read_file(from);
  if (!data) return std::unexpected(data.error());
  if (auto w = common::write_file_atomic(to, *data); !w) return w;
  // When this fails the target is already complete, so the error leaves the file in both places.
  if (::unlink(from.c_str()) != 0) return std::unexpected(errno);
  return {};
}

std::expected<void, DesktopSyncError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                   bool flush_folder) {
  const auto folder = target.parent_path();
  // A bare "a" has no folder and "a/" no file name: both are refused before anything is created.
  if (folder.empty() || target.filename().empty()) return std::unexpected(DesktopSyncError::invalid_data());
  auto temp = common::create_temp_file(folder);
  if (!temp) {
    if (temp.error() == EEXIST)
      return std::unexpected(DesktopSyncError::local_message(std::string(common::kTooManyTemporaryFiles)));
    return std::unexpected(DesktopSyncError::local_os(temp.error()));
  }
  auto& [fd, tmp] = *temp;
  // Takes a finished error, so errno is read before the close and the unlink here can change it.
  auto undo = [&](DesktopSyncError e) -> std::expected<void, DesktopSyncError> {
    fd.reset();
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = common::write_all(fd.get(), bytes); !w) return undo(DesktopSyncError::invalid_data());
  // Without this flush a power loss after the rename could leave the target's name on data that
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return undo(DesktopSyncError::local_os(errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return undo(DesktopSyncError::local_os(errno));
  fd.reset();
  // The temporary name is gone by now and the target holds the new bytes, so a failed folder flush
  // is reported with nothing to undo.
  if (flush_folder)
    if (auto s = common::sync_folder(folder); !s) return std::unexpected(DesktopSyncError::local_os(s.error()));
  return {};
}

DesktopSyncError end_of_stream() {
  return DesktopSyncError::local_provider(
      common::IoError::custom(common::IoError::Kind::UnexpectedEof, "failed to fill whole buffer"));
}

std::expected<std::size_t, DesktopSyncError> FdReader::operator()(std::span<char> out) const {
  for (;;) {
    ssize_t n = ::read(fd, out.data(), out.size());
    // A short count is passed on as it is; read_up_to asks again for the rest.
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(DesktopSyncError::local_os(errno));
  }
}

std::expected<std::size_t, DesktopSyncError> DownloadReader::operator()(std::span<char> out) const {
  auto n = body.read(out);
  if (!n) return std::unexpected(DesktopSyncError::local_provider(n.error()));
  return *n;
}

}  // namespace quorvane::desktop_sync
