/*
 * Turns the sync root's errno-style failures into desktop-sync errors, and singles out the two
 * codes that are ordinary answers for a caller: ENOENT when looking for an entry and EEXIST when
 * moving to a name.
 */
#include "desktop_sync/provider/root.hpp"

#include <cerrno>

namespace quorvane::desktop_sync {

// Without a message the errno value is carried on as it is; with one, the text is kept and the
// code only selects the error kind.
DesktopSyncError sync_root_error(const platform::SyncRootError& error) {
  if (error.message.empty()) return DesktopSyncError::local_os(error.code);
  return DesktopSyncError::local_provider(common::IoError::custom(common::io_kind_of_errno(error.code), error.message));
}

ProviderResult<std::optional<platform::EntryInfo>> ProviderRoot::stat_if_present(const std::filesystem::path& path,
                                                                                 bool follow) {
  auto info = root_->stat(path, follow);
  if (info) return std::optional<platform::EntryInfo>(std::move(*info));
  // Only ENOENT means absent; ENOTDIR, for instance, stays an error.
  if (info.error().code == ENOENT) return std::optional<platform::EntryInfo>{};
  return std::unexpected(sync_root_error(info.error()));
}

ProviderResult<ProviderFile> ProviderRoot::open(const std::filesystem::path& path, platform::OpenMode mode) {
  auto file = root_->open(path, mode);
  if (!file) return std::unexpected(sync_root_error(file.error()));
  return ProviderFile(std::move(*file));
}

ProviderResult<bool> ProviderRoot::move_if_free(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto moved = root_->move(from, to, platform::MoveMode::NoReplace);
  if (moved) return true;
  if (moved.error().code == EEXIST) return false;
  return std::unexpected(sync_root_error(moved.error()));
}

}  // namespace quorvane::desktop_sync
