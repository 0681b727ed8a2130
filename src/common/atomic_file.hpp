#pragma once
// Files that must never be seen half written: written to a new temporary file in the
// target's folder, flushed, moved over the target, and the folder flushed after the
// move, so that neither a reader nor a power loss sees anything but the old or the whole
// new content.
#include "common/fd.hpp"
#include "common/os_error.hpp"

#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

namespace quorvane::common {
// Writes data to a temporary file in the target's folder, flushes it, then moves it over
// the target, so readers see the old or the new content, never a part. The new file gets
// the permission bits `mode` (owner-only unless asked); missing folders above it are
// made owner-only. Error: errno.
std::expected<void, int> write_file_atomic(const std::filesystem::path& target, std::string_view data,
                                           unsigned mode = 0600);
// Creates the folder and every missing folder above it, each owner-only (0700); folders
// that exist are left as they are. Error: errno.
std::expected<void, int> create_private_dirs(const std::filesystem::path& dir);
// Reads a whole file. Error: errno (ENOENT when missing).
std::expected<std::string, int> read_file(const std::filesystem::path& path);
// Reads a whole regular file of at most max_bytes, for paths that outside input names:
// opened without waiting and checked before any read, so a FIFO or a device is refused
// rather than waited on or read. Errors: the OS error; "not a regular file" (InvalidInput;
// also a folder); "larger than N bytes" (InvalidData).
std::expected<std::string, IoError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// A new file named ".tmp" followed by 6 random letters or digits in folder, created for
// reading and writing, never an existing one. When 65536 names in a row are taken the
// error is EEXIST (kTooManyTemporaryFiles names its text).
inline constexpr std::string_view kTooManyTemporaryFiles = "too many temporary files exist";
std::expected<std::pair<UniqueFd, std::filesystem::path>, int> create_temp_file(const std::filesystem::path& folder);
// The same, in the folder open as `dir` (any descriptor of it, O_PATH too); the name
// returned is relative to it.
std::expected<std::pair<UniqueFd, std::string>, int> create_temp_file_at(int dir);
// Whether `name` has the form of the temporary files made above.
bool is_temp_file_name(std::string_view name);
// Flushes a folder's entries (after a rename, create or delete in it). Error: errno.
std::expected<void, int> sync_folder(const std::filesystem::path& folder);
}  // namespace quorvane::common
