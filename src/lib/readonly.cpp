/*
 * Sets or clears a file's read-only state, but only for paths that resolve into the
 * document_versions folder of the app cache. The command body decodes the arguments and hands them
 * to the free function of the same name, which resolves both folder and target before it compares
 * them.
 */
#include "lib/readonly.hpp"

#include "common/os_error.hpp"
#include "lib/dispatch.hpp"
#include "platform/file_attr.hpp"

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace app_lib {
namespace fs = std::filesystem;

namespace {
// The final, absolute path with every link followed.
std::expected<fs::path, std::string> canonical(const std::string& path) {
  // realpath fails for a path that does not exist, so a missing folder or target ends here with
  // the system's error text.
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::unexpected(common::os_error_text(errno));
  return fs::path(buf);
}

// Compares whole components, not characters: for the folder /c/document_versions,
// /c/document_versions/a passes and /c/document_versions2/a does not. The folder itself passes
// too.
bool contains(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (p == path.end() || *f != *p) return false;
  }
  return true;
}
}  // namespace

std::expected<void, std::string> set_file_readonly(const shell::PathResolver& paths, std::string_view path,
                                                   bool readonly) {
  auto cache = paths.app_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  auto folder = canonical((*cache / "document_versions").string());
  if (!folder) return std::unexpected(folder.error());
  // The path reaches realpath as a C string, which ends at the first NUL, so a shorter path would
  // be the one resolved.
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("strings passed to WinAPI cannot contain NULs"));
  auto target = canonical(std::string(path));
  if (!target) return std::unexpected(target.error());
  if (!contains(*folder, *target)) return std::unexpected(std::string(kOutsideDocumentVersions));
  if (auto r = platform::set_readonly(*target, readonly); !r) return std::unexpected(common::os_error_text(r.error()));
  return {};
}

CommandResult body::set_file_readonly(shell::CommandCall& call) {
  Args args(call.name, call.body);
  auto path = args.text("path");
  if (!path) return std::unexpected(path.error());
  auto readonly = args.boolean("readonly");
  if (!readonly) return std::unexpected(readonly.error());
  if (auto r = app_lib::set_file_readonly(call.app->paths(), *path, *readonly); !r) return std::unexpected(r.error());
  return common::Json(nullptr);
}

}  // namespace app_lib
