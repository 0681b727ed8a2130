#pragma once
// The write-back of one local file: announce (POST /desktop/v1/writes), send the bytes (PUT
// to the URL the announcement hands out), confirm (POST /desktop/v1/writes/confirm). The
// two entry points differ only in the check made before each step.
#include "desktop_sync/api.hpp"
#include "desktop_sync/mod.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace app_lib::desktop_sync {

// POST /desktop/v1/writes with an intent body; 403 is ServiceStatus.
std::expected<Intent, DesktopSyncError> post_write_intent(const FileServiceClient& client, std::string_view credential,
                                                          std::string body);
// POST /desktop/v1/writes/confirm with a confirmation body; 403 is ServiceStatus.
std::expected<WriteResult, DesktopSyncError> post_write_confirm(const FileServiceClient& client,
                                                                std::string_view credential, std::string body);

// Under the DesktopSync lock (held for the comparison only): the active session still has
// the captured session's credential. Poisoned lock InvalidData; otherwise SessionExpired.
std::expected<void, DesktopSyncError> same_session_guard(const DesktopSync& state, const Session& captured);

// The write, checked by same_session_guard before each step.
std::expected<WriteResult, DesktopSyncError> upload_write_checked(const FileServiceClient& client,
                                                                  std::string_view credential,
                                                                  const common::Uuid& operation,
                                                                  const WriteTarget& target, std::uint64_t size,
                                                                  const std::filesystem::path& path,
                                                                  const DesktopSync& state, const Session& captured);

// The write, checked before each step by a connection's active flag (clear: SessionExpired).
std::expected<WriteResult, DesktopSyncError> upload_write_connected(const FileServiceClient& client,
                                                                    std::string_view credential,
                                                                    const common::Uuid& operation,
                                                                    const WriteTarget& target, std::uint64_t size,
                                                                    const std::filesystem::path& path,
                                                                    const std::atomic<bool>& active);

}  // namespace app_lib::desktop_sync
