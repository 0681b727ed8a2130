#include "shell/access/resolved_path.hpp"

#include "common/os_error.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

namespace quorvane::shell {
namespace fs = std::filesystem;

namespace {
// As the kernel allows: more links than this on one path is a loop.
constexpr int kMaxLinks = 40;

// What names one folder for as long as the walk holds it: a name may come to mean
// another folder, its device and inode number do not.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const Identity&) const = default;
};

PathFault refused(int code, std::string text) { return PathFault{PathFault::Kind::Refused, code, std::move(text)}; }
PathFault system_fault(int code) { return PathFault{PathFault::Kind::System, code, common::os_error_text(code)}; }
PathFault moved_away() {
  return PathFault{PathFault::Kind::System, ENOENT, "a folder of the path was moved while the path was resolved"};
}

std::expected<Identity, PathFault> identity_of(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_fault(errno));
  return Identity{st.st_dev, st.st_ino};
}

// A text whose last component is empty, "." or "..": it names a folder.
bool names_folder(std::string_view text) {
  return text.ends_with('/') || text == "." || text == ".." || text.ends_with("/.") || text.ends_with("/..");
}

void split_into(std::string_view text, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    const auto slash = text.find('/');
    std::string_view part = text.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  if (front) out.insert(out.begin(), parts.begin(), parts.end());
  else out.insert(out.end(), parts.begin(), parts.end());
}

std::expected<common::UniqueFd, PathFault> open_root() {
  common::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(system_fault(errno));
  return root;
}

// One component at a time from the root, each folder opened before the next name is
// looked up in it, so that no name is read twice with different meanings.
struct Walk {
  FinalLink final_link = FinalLink::Follow;
  Identity root_id;
  common::UniqueFd dir;  // the folder `comps` names, up to `below`
  std::vector<std::string> comps;
  // The identities of the root and of each folder of `comps` the walk opened: a ".." goes
  // back to the folder before, and to no other.
  std::vector<Identity> chain;
  std::size_t below = 0;  // components after the deepest folder that exists
  bool missing = false;   // the first of them is missing (rather than a file)
  bool dir_only = false;
  int links = 0;
  std::deque<std::string> todo;

  std::expected<void, PathFault> take_next();
  std::expected<void, PathFault> go_up();
  void add_below(std::string c);
  std::expected<void, PathFault> follow_link(const std::string& c);
  std::expected<void, PathFault> enter_folder(std::string c);
  std::expected<common::UniqueFd, PathFault> open_parent() const;
};

std::expected<Walk, PathFault> start_walk(std::string_view raw, FinalLink final_link) {
  auto root = open_root();
  if (!root) return std::unexpected(root.error());
  auto root_id = identity_of(root->get());
  if (!root_id) return std::unexpected(root_id.error());
  Walk walk;
  walk.final_link = final_link;
  walk.root_id = *root_id;
  walk.dir = std::move(*root);
  walk.chain.assign(1, *root_id);
  walk.dir_only = names_folder(raw);
  split_into(raw, walk.todo, false);
  return walk;
}

std::expected<void, PathFault> Walk::take_next() {
  std::string c = std::move(todo.front());
  todo.pop_front();
  if (c == "..") return go_up();
  if (below > 0) {  // nothing exists below a missing entry or a file
    comps.push_back(std::move(c));
    ++below;
    return {};
  }
  struct stat st{};
  if (::fstatat(dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(system_fault(errno));
    add_below(std::move(c));
    missing = true;
    return {};
  }
  if (S_ISLNK(st.st_mode)) {
    if (todo.empty() && final_link == FinalLink::Keep) {
      add_below(std::move(c));
      return {};
    }
    return follow_link(c);
  }
  if (S_ISDIR(st.st_mode)) return enter_folder(std::move(c));
  add_below(std::move(c));
  return {};
}

std::expected<void, PathFault> Walk::go_up() {
  // Only a folder the walk has opened has a known parent: below a missing entry or a
  // file the text alone would decide, and the kernel would decide otherwise later.
  if (below > 0) return std::unexpected(refused(missing ? ENOENT : ENOTDIR, "\"..\" after a missing entry or a file"));
  if (comps.empty()) return {};  // the root's parent is the root
  common::UniqueFd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!up) return std::unexpected(system_fault(errno));
  // The folder above is the one the walk came through, unless the folder it holds has
  // been moved elsewhere meanwhile: then the text no longer names where it is.
  auto id = identity_of(up.get());
  if (!id) return std::unexpected(id.error());
  if (*id != chain[chain.size() - 2]) return std::unexpected(moved_away());
  dir = std::move(up);
  comps.pop_back();
  chain.pop_back();
  return {};
}

// The first component that is not a folder the walk can open.
void Walk::add_below(std::string c) {
  comps.push_back(std::move(c));
  below = 1;
}

std::expected<void, PathFault> Walk::follow_link(const std::string& c) {
  if (++links > kMaxLinks) return std::unexpected(system_fault(ELOOP));
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(dir.get(), c.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(system_fault(errno));
  if (n == 0 || static_cast<std::size_t>(n) >= target.size())
    return std::unexpected(system_fault(n == 0 ? ENOENT : ENAMETOOLONG));
  target.resize(static_cast<std::size_t>(n));
  // A final link whose text names a folder makes the path name one.
  if (todo.empty() && names_folder(target)) dir_only = true;
  // A link's text is read as a path: the magic links of /proc lead nowhere else.
  if (target.front() == '/') {
    auto again = open_root();
    if (!again) return std::unexpected(again.error());
    dir = std::move(*again);
    comps.clear();
    chain.assign(1, root_id);
  }
  split_into(target, todo, true);
  return {};
}

std::expected<void, PathFault> Walk::enter_folder(std::string c) {
  common::UniqueFd next(::openat(dir.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!next) return std::unexpected(system_fault(errno));  // replaced since it was looked at
  auto id = identity_of(next.get());
  if (!id) return std::unexpected(id.error());
  dir = std::move(next);
  comps.push_back(std::move(c));
  chain.push_back(*id);
  return {};
}

// The folder that holds the path's last entry, when the walk knows it.
std::expected<common::UniqueFd, PathFault> Walk::open_parent() const {
  common::UniqueFd parent;
  if (below == 1) {
    parent.reset(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!parent) return std::unexpected(system_fault(errno));
  } else if (below == 0 && !comps.empty()) {
    // The path is a folder the walk opened: its folder is the one the walk came through.
    parent.reset(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return std::unexpected(system_fault(errno));
    auto id = identity_of(parent.get());
    if (!id) return std::unexpected(id.error());
    if (*id != chain[chain.size() - 2]) return std::unexpected(moved_away());
  }
  return parent;
}
}  // namespace

std::expected<void, std::string> check_path_text(std::string_view raw) {
  if (raw.empty()) return std::unexpected(std::string("empty path"));
  if (raw.find('\0') != std::string_view::npos) return std::unexpected(std::string("path holds a NUL character"));
  if (raw.front() != '/') return std::unexpected(std::string("path is not absolute"));
  if (raw.size() > kMaxCallPathBytes) return std::unexpected(std::string("path is too long"));
  return {};
}

std::expected<ResolvedPath, PathFault> resolve_path(std::string_view raw, FinalLink final_link) {
  if (auto text = check_path_text(raw); !text) {
    const int code = raw.empty() ? ENOENT : raw.size() > kMaxCallPathBytes ? ENAMETOOLONG : EINVAL;
    return std::unexpected(refused(code, text.error()));
  }

  auto walk = start_walk(raw, final_link);
  if (!walk) return std::unexpected(walk.error());
  while (!walk->todo.empty()) {
    if (auto step = walk->take_next(); !step) return std::unexpected(step.error());
  }

  ResolvedPath out;
  out.path_ = "/";
  for (const auto& c : walk->comps) out.path_ /= c;
  out.rest_.assign(walk->comps.end() - static_cast<std::ptrdiff_t>(walk->below), walk->comps.end());
  if (!walk->comps.empty()) out.name_ = walk->comps.back();
  out.dir_only_ = walk->dir_only;
  auto parent = walk->open_parent();
  if (!parent) return std::unexpected(parent.error());
  out.parent_ = std::move(*parent);
  out.base_ = std::move(walk->dir);
  return out;
}

std::expected<common::UniqueFd, int> ResolvedPath::open(int flags, mode_t mode) const {
  if (dir_only_) {
    if (flags & O_CREAT) return std::unexpected(EISDIR);
    flags |= O_DIRECTORY;
  }
  if (name_.empty()) {  // the root itself
    common::UniqueFd fd(::openat(base_.get(), ".", flags | O_CLOEXEC, mode));
    if (!fd) return std::unexpected(errno);
    return fd;
  }
  if (!parent_) return std::unexpected(ENOENT);
  common::UniqueFd fd(::openat(parent_.get(), name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) return std::unexpected(errno);
  return fd;
}

std::expected<struct stat, int> ResolvedPath::entry_status() const {
  struct stat st{};
  if (name_.empty()) {
    if (::fstat(base_.get(), &st) != 0) return std::unexpected(errno);
    return st;
  }
  if (!parent_) return std::unexpected(ENOENT);
  if (::fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  if (dir_only_ && !S_ISDIR(st.st_mode)) return std::unexpected(ENOTDIR);
  return st;
}

std::expected<void, int> ResolvedPath::create_folders() const {
  common::UniqueFd cur(::fcntl(base_.get(), F_DUPFD_CLOEXEC, 0));
  if (!cur) return std::unexpected(errno);
  for (const auto& c : rest_) {
    if (::mkdirat(cur.get(), c.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
    common::UniqueFd next(::openat(cur.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(errno);
    cur = std::move(next);
  }
  return {};
}

fs::path ResolvedPath::through_parent() const {
  if (!parent_) return path_;
  return fs::path("/proc/self/fd") / std::to_string(parent_.get()) / name_;
}

}  // namespace quorvane::shell
