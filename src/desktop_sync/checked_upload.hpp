#pragma once
// The write-back of a recovery, checked before each step against the session that is
// active now: a sign-out or a new session part-way stops the write.
#include "desktop_sync/client/upload.hpp"
#include "desktop_sync/state.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>

namespace quorvane::desktop_sync {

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

}  // namespace quorvane::desktop_sync
