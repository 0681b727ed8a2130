/*
 * Ties an upload to the session it began under: the guard is handed to upload_write as a callback,
 * so each call of it compares the captured credential with the one active then.
 */
#include "desktop_sync/checked_upload.hpp"

namespace quorvane::desktop_sync {

std::expected<void, DesktopSyncError> same_session_guard(const DesktopSync& state, const Session& captured) {
  auto guard = state.inner->lock();
  if (!guard) return std::unexpected(DesktopSyncError::invalid_data());
  // A reference into the locked state, valid while guard lives; the comparison must stay in this
  // scope.
  const auto& active = (*guard)->active;
  if (!active || active->first.credential != captured.credential)
    return std::unexpected(DesktopSyncError::session_expired());
  return {};
}

std::expected<WriteResult, DesktopSyncError> upload_write_checked(const FileServiceClient& client,
                                                                  std::string_view credential,
                                                                  const common::Uuid& operation,
                                                                  const WriteTarget& target, std::uint64_t size,
                                                                  const std::filesystem::path& path,
                                                                  const DesktopSync& state, const Session& captured) {
  // The lambda keeps references, so state and captured must outlive every call of it.
  return upload_write(client, credential, operation, target, size, path,
                      [&] { return same_session_guard(state, captured); });
}

}  // namespace quorvane::desktop_sync
