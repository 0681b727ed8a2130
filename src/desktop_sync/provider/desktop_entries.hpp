#pragma once
// Start at log-on and the file manager's side-pane entry of the sync root.
#include "common/os_error.hpp"
#include "desktop_sync/provider/environment.hpp"
#include "platform/desktop_entries.hpp"

#include <expected>
#include <filesystem>

namespace quorvane::desktop_sync {

// Never fails to its caller; failures are logged.
void set_autostart(const ProviderEnvironment& env, bool enable);
// The side-pane entry of the sync root; removed again by remove_explorer_namespace.
std::expected<void, common::IoError> write_explorer_namespace(platform::DesktopEntries& desktop,
                                                              const std::filesystem::path& root);
// Removes only an entry that still points at root: a newer root's entry stays.
std::expected<void, common::IoError> remove_explorer_namespace(platform::DesktopEntries& desktop,
                                                               const std::filesystem::path& root);

}  // namespace quorvane::desktop_sync
