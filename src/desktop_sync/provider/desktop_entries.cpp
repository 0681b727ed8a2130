/*
 * Adds or removes the program's start at log-on, and the side-pane bookmark of a sync root. A
 * failure with the start entry ends as a logged warning, while the bookmark functions hand theirs
 * back to the caller as an IoError.
 */
#include "desktop_sync/provider/desktop_entries.hpp"

#include "common/log.hpp"
#include "common/text/text.hpp"

#include <cerrno>
#include <string>

namespace quorvane::desktop_sync {
namespace {

auto log() { return common::logger("quorvane::desktop_sync::sync_root"); }

}  // namespace

void set_autostart(const ProviderEnvironment& env, bool enable) {
  auto warn = [](const std::string& cause) { log()->warn("Could not update desktop sync startup: {}", cause); };
  if (!env.desktop) return;
  if (!enable) {
    if (auto r = env.desktop->remove_autostart(); !r) warn(common::os_error_text(r.error()));
    return;
  }
  // Without a current_exe callback this is ENOENT, so enabling ends in a warning and an entry
  // already there is left as it was.
  auto exe = env.current_exe ? env.current_exe() : std::expected<std::filesystem::path, int>(std::unexpected(ENOENT));
  if (!exe) return warn(common::os_error_text(exe.error()));
  // The limit of the Run value this entry stands for: 260 units of command text.
  const std::string command = common::concat("\"", exe->string(), "\" --background");
  auto units = platform::utf16_units(command);
  if (!units) return warn(common::os_error_text(EILSEQ));
  // The two quotes, the space and --background add 15 units to the path: a path of 245 units gives
  // 260 and passes, one of 246 is refused.
  if (*units + 1 > 261) return warn("Startup command is too long");
  const std::string args[] = {"--background"};
  if (auto r = env.desktop->set_autostart(*exe, args); !r) warn(common::os_error_text(r.error()));
}

std::expected<void, common::IoError> write_explorer_namespace(platform::DesktopEntries& desktop,
                                                              const std::filesystem::path& root) {
  if (auto r = desktop.set_bookmark(root, kProductName); !r) return std::unexpected(common::IoError::os(r.error()));
  return {};
}

std::expected<void, common::IoError> remove_explorer_namespace(platform::DesktopEntries& desktop,
                                                               const std::filesystem::path& root) {
  if (auto r = desktop.remove_bookmark(root); !r) return std::unexpected(common::IoError::os(r.error()));
  return {};
}

}  // namespace quorvane::desktop_sync
