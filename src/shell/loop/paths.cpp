/*
 * Works out the application's folders from the environment and keeps those it creates private to
 * the user. Each lookup reads the environment anew and returns either a path or an error text,
 * which passes unchanged through join() up to the caller. Apart from runtime_dir(), the lookups
 * touch no disk, so a returned path need not exist. keep_app_folders_private() creates the
 * application's folders from these paths, and gathers problems instead of stopping at the first.
 */
#include "shell/loop/paths.hpp"

#include "common/atomic_file.hpp"
#include "common/os_error.hpp"
#include "common/seams.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace quorvane::shell {
namespace fs = std::filesystem;
namespace {
std::expected<fs::path, std::string> unknown() { return std::unexpected(std::string("unknown path")); }

// Takes the variable only when it holds an absolute path; unset, empty or relative values fall
// back to the home folder. With XDG_CACHE_HOME=cache and HOME=/home/u the result is
// /home/u/.cache. HOME is not needed when the variable serves.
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
  // An absolute rel would replace base altogether, so the identifier must not begin with a slash.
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

PathResolver::Result PathResolver::runtime_dir() const {
  if (const char* v = std::getenv("XDG_RUNTIME_DIR"); v && *v == '/') return fs::path(v);
  // The test build may put the shared folder elsewhere.
  const fs::path base = common::test_seam("RUNTIME_FALLBACK_BASE").value_or("/tmp");
  const fs::path dir = base / (identifier_ + "-" + std::to_string(::getuid()));
  // An existing folder is no failure here: a later start finds the one made earlier, and the
  // checks below decide whether it may serve.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected("cannot create the runtime folder " + dir.string() + ": " + common::os_error_text(errno));
  struct stat st{};
  // lstat, not stat: a symbolic link is seen as a link, so the next check refuses it even when it
  // points to a proper folder.
  if (::lstat(dir.c_str(), &st) != 0)
    return std::unexpected("cannot use the runtime folder " + dir.string() + ": " + common::os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("the runtime folder " + dir.string() + " is not a folder");
  if (st.st_uid != ::getuid())
    return std::unexpected("the runtime folder " + dir.string() + " belongs to another user");
  // One group or other bit is enough to refuse the folder: 0750 & 077 leaves 050, while 0700
  // leaves 0.
  if ((st.st_mode & 077) != 0)
    return std::unexpected("the runtime folder " + dir.string() + " is open to other users");
  return dir;
}

std::vector<std::string> keep_app_folders_private(const PathResolver& paths) {
  std::vector<std::string> problems;
  auto keep = [&](const fs::path& dir, bool create) {
    std::error_code ec;
    // An error while looking also counts as missing here, and leaves no report.
    if (!create && !fs::exists(dir, ec)) return;
    if (auto made = common::create_private_dirs(dir); !made) {
      problems.push_back("cannot create " + dir.string() + ": " + common::os_error_text(made.error()));
      return;
    }
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) {
      problems.push_back("cannot look at " + dir.string() + ": " + common::os_error_text(errno));
      return;
    }
    // Only a folder of this user with group or other bits goes on to chmod: 0755 & 077 leaves 055.
    // The other cases return without a report.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) == 0) return;
    if (::chmod(dir.c_str(), 0700) != 0)
      problems.push_back("cannot make " + dir.string() + " owner-only: " + common::os_error_text(errno));
  };
  for (auto dir : {paths.app_data_dir(), paths.app_cache_dir(), paths.app_config_dir()}) {
    if (!dir) continue;  // no home: nothing is kept there either
    keep(*dir, true);
  }
  // The web view keeps local storage, IndexedDB and its HTTP cache below these; it makes
  // them itself, under the program's umask, when it first runs.
  if (auto data = paths.app_local_data_dir()) keep(*data / "webview", false);
  if (auto cache = paths.app_cache_dir()) keep(*cache / "webview", false);
  return problems;
}

// Matches whole names only: "$HOME/notes" gives the unknown path error, so a caller has to pass
// the variable alone.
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

}  // namespace quorvane::shell
