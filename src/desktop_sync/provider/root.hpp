#pragma once
// The sync root as the provider uses it: the port's operations (platform/sync_root.hpp)
// with their failures already turned into desktop-sync errors.
#include "desktop_sync/error.hpp"
#include "platform/sync_root.hpp"

#include <cstddef>
#include <expected>
#include <span>

namespace app_lib::desktop_sync {

// A failure of the sync root as a desktop-sync error: LocalProvider carrying the errno
// value, or the sync root's own text with the kind of its code. (The counterpart of
// Cloud Files' HRESULT mapping.)
DesktopSyncError sync_root_error(const platform::SyncRootError& error);

// A reader of a sync-root file for the loops of io.hpp.
struct SyncFileReader {
  platform::SyncFile& file;
  std::expected<std::size_t, DesktopSyncError> operator()(std::span<char> out) const;
};

}  // namespace app_lib::desktop_sync
