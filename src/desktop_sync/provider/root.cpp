#include "desktop_sync/provider/root.hpp"

namespace app_lib::desktop_sync {

DesktopSyncError sync_root_error(const platform::SyncRootError& error) {
  if (error.message.empty()) return DesktopSyncError::local_os(error.code);
  return DesktopSyncError::local_provider(common::IoError::custom(common::io_kind_of_errno(error.code), error.message));
}

std::expected<std::size_t, DesktopSyncError> SyncFileReader::operator()(std::span<char> out) const {
  auto n = file.read(std::as_writable_bytes(out));
  if (!n) return std::unexpected(sync_root_error(n.error()));
  return *n;
}

}  // namespace app_lib::desktop_sync
