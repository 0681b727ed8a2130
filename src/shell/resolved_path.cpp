#include "shell/resolved_path.hpp"

#include "common/os_error.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

namespace shell {
namespace fs = std::filesystem;

namespace {
// As the kernel allows: more links than this on one path is a loop.
constexpr int kMaxLinks = 40;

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

std::expected<common::UniqueFd, std::string> open_root() {
  common::UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return std::unexpected(common::os_error_text(errno));
  return root;
}
}  // namespace

std::expected<void, std::string> check_path_text(std::string_view raw) {
  if (raw.empty()) return std::unexpected(std::string("empty path"));
  if (raw.find('\0') != std::string_view::npos) return std::unexpected(std::string("path holds a NUL character"));
  if (raw.front() != '/') return std::unexpected(std::string("path is not absolute"));
  if (raw.size() > kMaxCallPathBytes) return std::unexpected(std::string("path is too long"));
  return {};
}

std::expected<ResolvedPath, std::string> resolve_path(std::string_view raw, FinalLink final_link) {
  if (auto text = check_path_text(raw); !text) return std::unexpected(text.error());

  auto root = open_root();
  if (!root) return std::unexpected(root.error());
  common::UniqueFd dir = std::move(*root);  // the folder `comps` names, up to `below`
  std::vector<std::string> comps;
  std::size_t below = 0;  // components after the deepest folder that exists
  int links = 0;
  std::deque<std::string> todo;
  split_into(raw, todo, false);

  while (!todo.empty()) {
    std::string c = std::move(todo.front());
    todo.pop_front();
    if (c == "..") {
      // Only a folder the walk has opened has a known parent: below a missing entry or a
      // file the text alone would decide, and the kernel would decide otherwise later.
      if (below > 0) return std::unexpected(std::string("\"..\" after a missing entry or a file"));
      if (comps.empty()) continue;  // the root's parent is the root
      common::UniqueFd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) return std::unexpected(common::os_error_text(errno));
      dir = std::move(up);
      comps.pop_back();
      continue;
    }
    if (below > 0) {  // nothing exists below a missing entry or a file
      comps.push_back(std::move(c));
      ++below;
      continue;
    }
    struct stat st{};
    if (::fstatat(dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return std::unexpected(common::os_error_text(errno));
      comps.push_back(std::move(c));
      below = 1;
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      if (todo.empty() && final_link == FinalLink::Keep) {
        comps.push_back(std::move(c));
        below = 1;
        continue;
      }
      if (++links > kMaxLinks) return std::unexpected(common::os_error_text(ELOOP));
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dir.get(), c.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(common::os_error_text(errno));
      if (n == 0 || static_cast<std::size_t>(n) >= target.size())
        return std::unexpected(common::os_error_text(n == 0 ? ENOENT : ENAMETOOLONG));
      target.resize(static_cast<std::size_t>(n));
      // A link's text is read as a path: the magic links of /proc lead nowhere else.
      if (target.front() == '/') {
        auto again = open_root();
        if (!again) return std::unexpected(again.error());
        dir = std::move(*again);
        comps.clear();
      }
      split_into(target, todo, true);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      common::UniqueFd next(::openat(dir.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return std::unexpected(common::os_error_text(errno));  // replaced since it was looked at
      dir = std::move(next);
      comps.push_back(std::move(c));
      continue;
    }
    comps.push_back(std::move(c));
    below = 1;
  }

  ResolvedPath out;
  out.path_ = "/";
  for (const auto& c : comps) out.path_ /= c;
  out.rest_.assign(comps.end() - static_cast<std::ptrdiff_t>(below), comps.end());
  if (!comps.empty()) out.name_ = comps.back();
  if (below == 1) {
    out.parent_.reset(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  } else if (below == 0 && !comps.empty()) {
    // The path is a folder the walk opened: its folder is the one it lies in now.
    out.parent_.reset(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (below <= 1 && !comps.empty() && !out.parent_) return std::unexpected(common::os_error_text(errno));
  out.base_ = std::move(dir);
  return out;
}

std::expected<common::UniqueFd, int> ResolvedPath::open(int flags, mode_t mode) const {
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

}  // namespace shell
