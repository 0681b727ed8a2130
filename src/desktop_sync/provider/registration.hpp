#pragma once
// Registering the sync root of a session, connecting it (callbacks, side-pane entry, the
// writer thread) and releasing it again; the release a SyncRootConnection runs.
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/session.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "desktop_sync/provider/sync_root_connection.hpp"

#include <expected>
#include <filesystem>

namespace quorvane::desktop_sync {

std::expected<SyncRootConnection, DesktopSyncError> connect_session(const Session& session,
                                                                   const ProviderEnvironment& env);
std::expected<SyncRootConnection, DesktopSyncError> register_sync_root(const Session& session,
                                                                      const std::filesystem::path& session_data_dir,
                                                                      const std::filesystem::path& recovery_dir,
                                                                      bool start, const ProviderEnvironment& env);
void disconnect_sync_root(SyncRootConnection& connection);
std::expected<void, DesktopSyncError> cleanup_stored_sync_root(const Session& session, const ProviderEnvironment& env);

}  // namespace quorvane::desktop_sync
