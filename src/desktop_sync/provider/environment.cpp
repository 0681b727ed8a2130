/*
 * Resolves the cache, data and config folders, stopping at the first that fails, and fills an
 * environment with plain pointers to its backends, so copies of it share them and own none.
 */
#include "desktop_sync/provider/environment.hpp"

#include "platform/sync_root/fuse_sync_root.hpp"
#include "platform/process.hpp"
#include "shell/loop/paths.hpp"

namespace quorvane::desktop_sync {

std::expected<ProviderEnvironment, std::string> default_provider_environment(const shell::PathResolver& paths) {
  auto cache = paths.app_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  auto data = paths.app_data_dir();
  if (!data) return std::unexpected(data.error());
  auto config = paths.config_dir();
  if (!config) return std::unexpected(config.error());
  static platform::FuseSyncRootPlatform roots;
  // Built once, from the paths of the first call that gets this far; later calls reuse it. It is
  // never deleted, so it outlasts the destruction of other statics at exit.
  static platform::XdgDesktopEntries* desktop =
      new platform::XdgDesktopEntries(*config, paths.identifier(), std::string(kProductName), *cache / "desktop-sync");
  static platform::XdgOpener opener;
  ProviderEnvironment env;
  env.cache_dir = *cache;
  env.data_dir = *data;
  env.roots = &roots;
  env.credentials = &platform::credential_store();
  env.desktop = desktop;
  env.opener = &opener;
  env.current_exe = [] { return platform::current_exe(); };
  return env;
}

}  // namespace quorvane::desktop_sync
