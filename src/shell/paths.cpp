/*
 * Works out the user's and the program's folders from environment variables, which are read again
 * on every call. The base folders come from an XDG variable or from HOME, and the program's own
 * folders add identifier_ to them. A missing home travels up as the error "unknown path". Nothing
 * here creates a folder or checks that it exists.
 */
#include "shell/paths.hpp"

#include <unistd.h>

#include <cstdlib>

namespace shell {
namespace fs = std::filesystem;
namespace {
std::expected<fs::path, std::string> unknown() { return std::unexpected(std::string("unknown path")); }

// An unset, empty or relative variable falls back to rel under the home folder: with HOME=/home/u
// and no XDG_DATA_HOME, data_dir() gives /home/u/.local/share. HOME is read only in that case, so
// an absolute XDG value works without it.
std::expected<fs::path, std::string> from_env_or_home(const char* var, const char* rel,
                                                      const PathResolver& r) {
  if (const char* v = std::getenv(var); v && *v == '/') return fs::path(v);
  auto home = r.home_dir();
  if (!home) return home;
  return *home / rel;
}
// std::expected of this standard library has no transform().
std::expected<fs::path, std::string> join(std::expected<fs::path, std::string> base, const fs::path& rel) {
  if (!base) return base;
  // rel must be relative: operator/ drops the base when its right side is absolute.
  return *base / rel;
}
}  // namespace

PathResolver::Result PathResolver::home_dir() const {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return fs::path(h);
  return unknown();
}
PathResolver::Result PathResolver::data_dir() const { return from_env_or_home("XDG_DATA_HOME", ".local/share", *this); }
PathResolver::Result PathResolver::cache_dir() const { return from_env_or_home("XDG_CACHE_HOME", ".cache", *this); }
PathResolver::Result PathResolver::config_dir() const { return from_env_or_home("XDG_CONFIG_HOME", ".config", *this); }

PathResolver::Result PathResolver::app_cache_dir() const {
  return join(cache_dir(), identifier_);
}
PathResolver::Result PathResolver::app_data_dir() const {
  return join(data_dir(), identifier_);
}
PathResolver::Result PathResolver::app_local_data_dir() const { return app_data_dir(); }
PathResolver::Result PathResolver::app_config_dir() const {
  return join(config_dir(), identifier_);
}
// Logs lie inside the data folder, so they follow XDG_DATA_HOME as well.
PathResolver::Result PathResolver::app_log_dir() const {
  return join(app_data_dir(), "logs");
}
PathResolver::Result PathResolver::download_dir() const {
  return join(home_dir(), "Downloads");
}
PathResolver::Result PathResolver::document_dir() const {
  return join(home_dir(), "Documents");
}
PathResolver::Result PathResolver::desktop_dir() const {
  return join(home_dir(), "Desktop");
}

// Cannot fail, unlike the others. The XDG folder is returned as it is, without identifier_; the
// fallback adds the user id, so that users get different paths, such as /tmp/<identifier>-1000.
fs::path PathResolver::runtime_dir() const {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/') return fs::path(v);
  return fs::path("/tmp") / (identifier_ + "-" + std::to_string(::getuid()));
}

// Matches the whole text, case included: "$HOME/x" is unknown, so a caller must split off the
// variable first.
PathResolver::Result PathResolver::resolve_variable(std::string_view v) const {
  if (v == "$APPCACHE") return app_cache_dir();
  if (v == "$APPCONFIG") return app_config_dir();
  if (v == "$APPDATA") return app_data_dir();
  if (v == "$APPLOCALDATA") return app_local_data_dir();
  if (v == "$APPLOG") return app_log_dir();
  if (v == "$HOME") return home_dir();
  if (v == "$DOWNLOAD") return download_dir();
  if (v == "$DOCUMENT") return document_dir();
  if (v == "$DESKTOP") return desktop_dir();
  return unknown();
}

}  // namespace shell
