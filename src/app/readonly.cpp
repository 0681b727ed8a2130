#include "app/readonly.hpp"

#include "app/dispatch.hpp"
#include "common/os_error.hpp"
#include "platform/file_attr.hpp"
#include "shell/access/resolved_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quorvane {
namespace fs = std::filesystem;

namespace {
// A path resolved as the shell's services resolve theirs: every link followed by the walk
// itself, which keeps the folder it ends in open. Error: the operating-system error's text
// (for a ".." after a missing entry or a file, the error the kernel would give).
std::expected<shell::ResolvedPath, std::string> resolved(std::string_view path) {
  std::string absolute(path);
  if (path.empty()) return std::unexpected(common::os_error_text(ENOENT));
  // Relative to the process's current folder, which the walk then resolves like the rest.
  if (path.front() != '/') {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) return std::unexpected(common::os_error_text(ec.value()));
    absolute = (here / fs::path(std::string(path))).string();
  }
  auto r = shell::resolve_path(absolute, shell::FinalLink::Follow);
  if (!r) {
    if (r.error().kind == shell::PathFault::Kind::System) return std::unexpected(r.error().text);
    return std::unexpected(common::os_error_text(r.error().code));
  }
  return std::move(*r);
}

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
  auto folder = resolved((*cache / "document_versions").string());
  if (!folder) return std::unexpected(folder.error());
  // The folder must exist: nothing is inside a folder that is not there.
  if (auto fd = folder->open(O_PATH | O_DIRECTORY); !fd) return std::unexpected(common::os_error_text(fd.error()));
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("strings passed to WinAPI cannot contain NULs"));
  auto target = resolved(path);
  if (!target) return std::unexpected(target.error());
  // Opened before it is judged, so that what is judged is what changes.
  auto fd = target->open(O_PATH);
  if (!fd) return std::unexpected(common::os_error_text(fd.error()));
  if (!contains(folder->path(), target->path())) return std::unexpected(std::string(kOutsideDocumentVersions));
  // Both paths are as the walks resolved them, so "…/", "…/." and "sub/.." name it too.
  if (target->path() == folder->path()) return std::unexpected(std::string(kDocumentVersionsItself));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(common::os_error_text(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(std::string(kNeitherFileNorFolder));
  // The mode changes through the descriptor: a link put where the file was since the
  // walk is not followed, and a name looked up again could lead anywhere.
  if (auto r = platform::set_readonly_at(fd->get(), readonly); !r) return std::unexpected(common::os_error_text(r.error()));
  return {};
}

CommandResult body::set_file_readonly(shell::CommandCall& call) {
  Args args(call.name, call.body);
  auto path = args.text("path");
  if (!path) return std::unexpected(path.error());
  auto readonly = args.boolean("readonly");
  if (!readonly) return std::unexpected(readonly.error());
  if (auto r = quorvane::set_file_readonly(call.app->paths(), *path, *readonly); !r) return std::unexpected(r.error());
  return common::Json(nullptr);
}

}  // namespace quorvane
