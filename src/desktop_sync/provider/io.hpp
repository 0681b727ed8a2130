#pragma once
// Local disk helpers of the provider: presence tests, moves and atomic replacement of the
// files it keeps beside the sync root, and the one loop that reads a stream to a length.
#include "desktop_sync/client/error.hpp"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

namespace quorvane::desktop_sync {

// Whether anything is at path (a dead mount point counts: something is there).
bool exists_nofollow(const std::filesystem::path& path);
// Whether a regular file (not a link's target) is at path.
bool exists_regular(const std::filesystem::path& path);

// A rename; across file systems a copy that is flushed and moved into place, then the
// source removed, so the target is whole whenever it exists. An errno value on failure.
std::expected<void, int> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Replaces `target` with `bytes` through a new temporary file in its folder (".tmp" and 6
// random letters or digits), flushed before the move, and with flush_folder the folder
// after it. A failed write is InvalidData, any other failure LocalProvider; the temporary
// file never stays behind.
std::expected<void, DesktopSyncError> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                                   bool flush_folder);

// The error of a stream that ended before the length it had to give.
DesktopSyncError end_of_stream();

// Fills buffer from `read` (a callable taking a std::span<char> and answering
// std::expected<std::size_t, DesktopSyncError>, 0 at the end) until it is full or the
// stream ends: the count filled.
template <class Read>
std::expected<std::size_t, DesktopSyncError> read_up_to(std::span<char> buffer, Read&& read) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    auto n = read(buffer.subspan(done));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

// Reads exactly buffer.size() bytes; a stream that ends first is end_of_stream().
template <class Read>
std::expected<void, DesktopSyncError> read_exact(std::span<char> buffer, Read&& read) {
  auto n = read_up_to(buffer, read);
  if (!n) return std::unexpected(n.error());
  if (*n < buffer.size()) return std::unexpected(end_of_stream());
  return {};
}

// A reader of a file descriptor for the loops above (EINTR is asked again).
struct FdReader {
  int fd;
  std::expected<std::size_t, DesktopSyncError> operator()(std::span<char> out) const;
};

class DownloadStream;
// A reader of a download from the file service for the loops above.
struct DownloadReader {
  DownloadStream& body;
  std::expected<std::size_t, DesktopSyncError> operator()(std::span<char> out) const;
};

}  // namespace quorvane::desktop_sync
