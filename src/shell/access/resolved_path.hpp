#pragma once
// A caller's path resolved once, component by component, from the root: every link is
// read and followed by this walk alone, and a ".." only ever climbs out of a folder the
// walk has opened, back to the very folder it came from, so the text that a scope check
// sees and the entry a service acts on are one and the same. Services act through the
// descriptor of the folder the walk ended in, never by looking the text up again.
#include "common/fd.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::shell {

// How the final component of a path is taken: followed when it is a symbolic link (reads,
// writes, opening), or kept as the entry itself (remove, rename).
enum class FinalLink { Follow, Keep };

// The longest path text a caller may give; the system refuses longer ones anyway.
inline constexpr std::size_t kMaxCallPathBytes = 4096;

// Why a path was not resolved. Refused: the path's own form (empty, relative, NUL-holding,
// overlong, or a ".." after a missing entry or a file), which a scoped service answers with
// its refusal. System: the system failed the walk (too many open files, no permission to
// look, a loop of links, a folder moved away while it was walked): a cause of its own,
// never a scope's refusal.
struct PathFault {
  enum class Kind { Refused, System };
  Kind kind = Kind::Refused;
  int code = 0;      // errno: the system's, or what the kernel answers for the refused form
  std::string text;  // the bare reason
};

class ResolvedPath {
 public:
  // Absolute, without "." or ".." or repeated separators, with every link the walk met
  // replaced by what it points at (the final one too, unless kept).
  const std::filesystem::path& path() const { return path_; }
  // The final component ("" for "/").
  const std::string& name() const { return name_; }
  // The folder holding the final entry, as the walk opened it (an O_PATH descriptor);
  // -1 when a folder above the entry is missing.
  int parent() const { return parent_.get(); }
  // The path ended in "/" (or "/."): it names a folder, whatever is there.
  bool dir_only() const { return dir_only_; }

  // Opens the final entry in its folder, never through a link. A path that names a
  // folder opens only a folder (ENOTDIR otherwise) and creates no file (EISDIR), as the
  // kernel answers such a path. Error: errno (ENOENT when a folder above it is missing).
  std::expected<common::UniqueFd, int> open(int flags, mode_t mode = 0) const;
  // The final entry's own status (a link as a link). Error: errno; ENOTDIR for an entry
  // that is not a folder when the path names a folder.
  std::expected<struct stat, int> entry_status() const;
  // Creates the missing folders down to the path, each owner-only, from the deepest folder
  // the walk found; a link put in their place meanwhile is not followed. Error: errno.
  std::expected<void, int> create_folders() const;
  // A name of the final entry that reaches it through its folder's descriptor, for calls
  // that take only a path; valid while this object lives.
  std::filesystem::path through_parent() const;

 private:
  friend std::expected<ResolvedPath, PathFault> resolve_path(std::string_view raw, FinalLink final_link);
  std::filesystem::path path_;
  std::string name_;
  bool dir_only_ = false;
  common::UniqueFd parent_;
  common::UniqueFd base_;          // the deepest folder of the path that exists
  std::vector<std::string> rest_;  // the components of the path below base_
};

// The checks of a path's text alone, done first by resolve_path: the bare reason for an
// empty, relative, NUL-holding or overlong path.
std::expected<void, std::string> check_path_text(std::string_view raw);

// Resolves a caller's absolute path. Error: see PathFault.
std::expected<ResolvedPath, PathFault> resolve_path(std::string_view raw, FinalLink final_link);

}  // namespace quorvane::shell
