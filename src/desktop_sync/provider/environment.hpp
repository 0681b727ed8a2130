#pragma once
// What the sync-root side reaches of the system, and the clocks of writing back: the lowest
// layer of the provider, which every other one is handed.
#include "platform/credentials.hpp"
#include "platform/desktop_entries.hpp"
#include "platform/opener.hpp"
#include "platform/sync_root/sync_root.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace quorvane::shell {
class PathResolver;
}

namespace quorvane::desktop_sync {

inline constexpr std::string_view kProductName = "Quorvane";
inline constexpr std::string_view kSessionService = "tech.tessary.quorvane.desktop-sync";
inline constexpr std::string_view kSessionUser = "active";

// The clocks of writing local changes back. The defaults are the program's; tests shorten them.
struct WriteTimings {
  // The writer gathers change notices this long, then runs one local write pass.
  std::chrono::milliseconds cycle{2000};
  // A new or edited file is journaled once its stamp has stayed the same this long.
  std::chrono::milliseconds settle{2000};
  // A failed write waits (2 << n) of these after its (n+1)-th failure in a row (n at most 5).
  std::chrono::milliseconds retry_unit{1000};
  // A pending move older than this is settled by the session pass.
  std::chrono::milliseconds move_due{2000};
  // How long a release waits for the writer thread to finish what it is doing.
  std::chrono::milliseconds writer_stop{5000};
};

// What the sync-root side reaches of the system. The program uses
// default_provider_environment; tests give their own backends.
struct ProviderEnvironment {
  std::filesystem::path cache_dir;  // the application cache folder
  std::filesystem::path data_dir;   // the application data folder
  platform::SyncRootPlatform* roots = nullptr;
  platform::CredentialStore* credentials = nullptr;
  platform::DesktopEntries* desktop = nullptr;
  platform::Opener* opener = nullptr;  // opens synced items with the desktop's handlers
  // The running program, for the start-at-log-on entry.
  std::function<std::expected<std::filesystem::path, int>()> current_exe;
  WriteTimings write_timings;
};
// The FUSE sync root, the Secret Service and the XDG entries of this user; an error text
// when a folder cannot be resolved.
std::expected<ProviderEnvironment, std::string> default_provider_environment(const shell::PathResolver& paths);

}  // namespace quorvane::desktop_sync
