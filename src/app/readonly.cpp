#include "app/readonly.hpp"

#include "app/dispatch.hpp"
#include "common/json.hpp"
#include "common/os_error.hpp"
#include "platform/file_attr.hpp"
#include "shell/access/acl.hpp"
#include "shell/access/resolved_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

namespace quorvane {
namespace fs = std::filesystem;

namespace {
// A caller's path made absolute: relative to the process's current folder. Error: the
// operating-system error's text.
std::expected<std::string, std::string> absolute_text(std::string_view path) {
  if (path.empty()) return std::unexpected(common::os_error_text(ENOENT));
  if (path.front() == '/') return std::string(path);
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  if (ec) return std::unexpected(common::os_error_text(ec.value()));
  return (here / fs::path(std::string(path))).string();
}

// A path resolved as the shell's services resolve theirs: every link followed by the walk
// itself, which keeps the folder it ends in open. Error: the system's failure of the walk,
// or nullopt for a path the walk refuses by its form (a ".." after a missing entry or a
// file), which is answered as any path outside the folder is.
std::expected<shell::ResolvedPath, std::optional<std::string>> resolved(const std::string& absolute) {
  auto r = shell::resolve_path(absolute, shell::FinalLink::Follow);
  if (!r) {
    if (r.error().kind == shell::PathFault::Kind::System) return std::unexpected(r.error().text);
    return std::unexpected(std::nullopt);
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
                                                   bool readonly, const std::function<bool()>& may_change) {
  const std::string outside(kOutsideDocumentVersions);
  auto cache = paths.app_cache_dir();
  if (!cache) return std::unexpected(cache.error());
  const fs::path versions = *cache / "document_versions";
  auto folder = resolved(versions.string());
  if (!folder) return std::unexpected(folder.error().value_or(common::os_error_text(ENOENT)));
  // The folder must exist: nothing is inside a folder that is not there.
  if (auto fd = folder->open(O_PATH | O_DIRECTORY); !fd) return std::unexpected(common::os_error_text(fd.error()));
  if (path.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("strings passed to WinAPI cannot contain NULs"));
  auto absolute = absolute_text(path);
  if (!absolute) return std::unexpected(absolute.error());
  // A path whose text leaves the folder is refused before anything of it is looked up, with
  // the one answer whatever is there: its walk could wait on a stalled file system, and its
  // failure would tell the page what exists outside.
  shell::acl::TextRoots roots;
  if (auto added = shell::acl::add_text_roots(roots, versions); !added) return std::unexpected(added.error().text);
  if (!shell::acl::text_stays_within(roots, *absolute)) return std::unexpected(outside);
  auto target = resolved(*absolute);
  if (!target) return std::unexpected(target.error().value_or(outside));
  // Judged where the walk led, before anything of the entry is asked: a link inside that
  // leads out answers as any other path outside, whether or not its target exists.
  if (!contains(folder->path(), target->path())) return std::unexpected(outside);
  // Opened before it is judged further, so that what is judged is what changes.
  auto fd = target->open(O_PATH);
  if (!fd) return std::unexpected(common::os_error_text(fd.error()));
  // Both paths are as the walks resolved them, so "…/", "…/." and "sub/.." name it too.
  if (target->path() == folder->path()) return std::unexpected(std::string(kDocumentVersionsItself));
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(common::os_error_text(errno));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return std::unexpected(std::string(kNeitherFileNorFolder));
  if (!may_change()) return {};  // the walk bound answered meanwhile: nothing changes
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
  const shell::Reply reply = call.reply;
  if (auto r = quorvane::set_file_readonly(call.app->paths(), *path, *readonly, [&reply] { return reply.hold(); }); !r)
    return std::unexpected(r.error());
  return common::Json(nullptr);
}

}  // namespace quorvane
