#pragma once
#include <expected>
#include <filesystem>
#include <string_view>

namespace common {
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
}  // namespace common
