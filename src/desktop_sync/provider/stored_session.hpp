#pragma once
// The session kept in the credential store between runs of the program.
#include "desktop_sync/client/error.hpp"
#include "desktop_sync/client/session.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "platform/credentials.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace quorvane::desktop_sync {

// The stored text read back: an object with the four keys (others skipped) or an array
// of the four values; nothing but white space after it.
std::optional<Session> parse_stored_session(std::string_view text);
std::expected<platform::CredentialEntry, DesktopSyncError> open_session_entry(platform::CredentialStore& store);
std::expected<std::optional<Session>, DesktopSyncError> load_stored_session(platform::CredentialStore& store);
// Switches start at log-on off first, then deletes the entry (none is fine).
std::expected<void, DesktopSyncError> forget_stored_session(const ProviderEnvironment& env);

}  // namespace quorvane::desktop_sync
