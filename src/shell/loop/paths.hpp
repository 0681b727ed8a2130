#pragma once
// The shell's path resolver. On Linux the known folders follow the XDG base-directory
// rules (XDG_DATA_HOME, XDG_CACHE_HOME, XDG_CONFIG_HOME, XDG_RUNTIME_DIR, HOME), so tests
// point every root at a temporary folder through the environment.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell {

class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

  using Result = std::expected<std::filesystem::path, std::string>;
  Result home_dir() const;
  Result data_dir() const;    // XDG_DATA_HOME or ~/.local/share
  Result cache_dir() const;   // XDG_CACHE_HOME or ~/.cache
  Result config_dir() const;  // XDG_CONFIG_HOME or ~/.config
  Result app_cache_dir() const;       // cache/<identifier>
  Result app_data_dir() const;        // data/<identifier>
  Result app_local_data_dir() const;  // data/<identifier>
  Result app_config_dir() const;      // config/<identifier>
  Result app_log_dir() const;         // data/<identifier>/logs
  Result download_dir() const;
  Result document_dir() const;
  Result desktop_dir() const;
  // Folder for per-user sockets: XDG_RUNTIME_DIR, else /tmp/<identifier>-<uid>. The
  // fallback lies in a folder every user can write to, so it is created owner-only, and a
  // folder found there that another user owns, or that others may enter, is refused:
  // whoever holds it would receive the arguments of every launch.
  Result runtime_dir() const;

  // "$APPCACHE" and the other scope variables; error "unknown path" when it cannot be known.
  Result resolve_variable(std::string_view variable) const;

  const std::string& identifier() const { return identifier_; }

 private:
  std::string identifier_;
};

// The application's data, cache and config folders made owner-only (0700) before anything
// is written into them: created so when missing, and mended, with the web view's folders
// in them, when found open to others (a folder of another user is left alone). Run at
// every start, before the web view exists. Returns what could not be done, for the log.
std::vector<std::string> keep_app_folders_private(const PathResolver& paths);

}  // namespace quorvane::shell
