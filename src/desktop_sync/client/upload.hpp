#pragma once
// The write-back of one local file: announce (POST /desktop/v1/writes), send the bytes (PUT
// to the URL the announcement hands out), confirm (POST /desktop/v1/writes/confirm). The
// caller names the check made before each step (whether its session still holds).
#include "desktop_sync/client/api.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

namespace quorvane::desktop_sync {

// POST /desktop/v1/writes with an intent body; 403 is ServiceStatus.
std::expected<Intent, DesktopSyncError> post_write_intent(const FileServiceClient& client, std::string_view credential,
                                                          std::string body);
// POST /desktop/v1/writes/confirm with a confirmation body; 403 is ServiceStatus.
std::expected<WriteResult, DesktopSyncError> post_write_confirm(const FileServiceClient& client,
                                                                std::string_view credential, std::string body);

// Run before each step of a write; an error ends the write with it.
using UploadCheck = std::function<std::expected<void, DesktopSyncError>()>;

// The write, checked by `check` before each step.
std::expected<WriteResult, DesktopSyncError> upload_write(const FileServiceClient& client, std::string_view credential,
                                                          const common::Uuid& operation, const WriteTarget& target,
                                                          std::uint64_t size, const std::filesystem::path& path,
                                                          const UploadCheck& check);

// The write, checked before each step by a connection's active flag (clear: SessionExpired).
std::expected<WriteResult, DesktopSyncError> upload_write_connected(const FileServiceClient& client,
                                                                    std::string_view credential,
                                                                    const common::Uuid& operation,
                                                                    const WriteTarget& target, std::uint64_t size,
                                                                    const std::filesystem::path& path,
                                                                    const std::atomic<bool>& active);

}  // namespace quorvane::desktop_sync
